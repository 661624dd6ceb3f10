#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/file_write.h"
#include "base/path.h"
#include "sites/managed_runtime.h"
#include "sites/runtime_names.h"
#include "sites/site_identity.h"
#include "sites/starter_pages.h"

namespace qm {
namespace {

// A page larger than this was not written by the agent; it is not read whole.
constexpr std::size_t kStarterPageReadLimit = 4 * 1024 * 1024;

enum class Entry { kMissing, kRegular, kOther, kUnknown };

Entry lookupEntry(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Entry::kMissing : Entry::kUnknown;
  return S_ISREG(st.st_mode) ? Entry::kRegular : Entry::kOther;
}

struct StarterFile {
  std::string_view name;
  std::string content;
  std::string_view errorPrefix;
};

bool starterFileFor(std::string_view domain, std::string_view normalRuntime, StarterFile& out) {
  if (normalRuntime == kRuntimeDocker) {
    out = {kDockerStarterName, dockerStarterFile(), "write docker starter"};
  } else if (normalRuntime == kRuntimeNodejs) {
    out = {kNodeStarterName, nodeStarterServer(), "write node starter"};
  } else if (normalRuntime == kRuntimeGunicorn) {
    out = {kPythonStarterName, gunicornStarterApp(domain), "write gunicorn starter"};
  } else if (normalRuntime == kRuntimeFastapi) {
    out = {kPythonStarterName, fastapiStarterApp(domain), "write fastapi starter"};
  } else {
    return false;
  }
  return true;
}

}  // namespace

Status ensureStarterFiles(std::string_view domain, std::string_view normalRuntime, std::string_view publicDir) {
  std::string publicRoot = cleanPath(publicDir);
  QM_TRY_CTX(makeDirs(publicRoot, 0755), "create public root");

  std::string index = publicRoot + "/index.html";
  switch (lookupEntry(index)) {
    case Entry::kMissing:
      QM_TRY_CTX(writeFileAtomic(index, comingSoonHTML(domain, normalRuntime), 0644), "write starter index");
      break;
    case Entry::kRegular:
    case Entry::kOther:
      QM_TRY(refreshComingSoonRuntime(domain, normalRuntime, publicRoot));
      break;
    case Entry::kUnknown:
      break;
  }

  StarterFile starter;
  if (!starterFileFor(domain, normalRuntime, starter)) return {};
  std::string path = parentDir(publicRoot) + "/" + std::string(starter.name);
  if (lookupEntry(path) != Entry::kMissing) return {};
  QM_TRY_CTX(writeFileAtomic(path, starter.content, 0644), starter.errorPrefix);
  return {};
}

Status refreshComingSoonRuntime(std::string_view domain, std::string_view runtime, std::string_view publicDir) {
  std::string index = cleanPath(publicDir) + "/index.html";
  struct stat st{};
  if (::lstat(index.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failWrap("read starter index", fileError("lstat", index, errno));
  }
  // Links, directories and huge files are the owner's business: never followed or rewritten.
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kStarterPageReadLimit) return {};
  Result<std::string> content = readFileText(index, kStarterPageReadLimit, true);
  if (!content) {
    if (content.error().message().ends_with("file too large")) return {};
    return failWrap("read starter index", content.error());
  }
  if (!isQuillMereStarterPage(*content)) return {};
  QM_TRY_CTX(writeFileKeepingAttributes(index, comingSoonHTML(domain, runtime), 0644), "refresh starter runtime");
  return {};
}

}  // namespace qm
