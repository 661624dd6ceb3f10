#include "deploy/deploy_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/text.h"
#include "base/time_text.h"
#include "sites/site_dirs.h"

namespace qm {

std::string deployLogRecord(std::string_view timestamp, std::string_view stage, std::string_view text) {
  std::string record = "[" + std::string(timestamp) + "] " + std::string(stage) + "\n";
  record += trimSpace(text).empty() ? std::string("(no output)") : std::string(text);
  record += "\n\n";
  return record;
}

void appendDeployLog(const std::string& appDir, std::string_view stage, std::string_view text) {
  auto dir = openSiteDir(appDir);
  if (!dir) return;
  // Never waits: a build can leave a pipe under the log's name, which
  // openFile refuses instead of blocking until someone reads it.
  auto fd = dir->openFile(kDeployLogName, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0640);
  if (!fd) return;
  // A hard link the site user made to some other file would be written
  // through; only a log of its own is appended to.
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  std::string record = deployLogRecord(rfc3339Local(std::time(nullptr)), stage, text);
  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qm
