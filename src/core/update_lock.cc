#include "core/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file_write.h"
#include "host/service_notify.h"

namespace qm {
namespace {

Result<UniqueFd> openLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != ELOOP && errno != EACCES) return fail(fileError("open", path, errno));
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) return fd;
    // Someone else's file or link under the name: root may remove it from
    // the sticky directory, and makes its own.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fileError("remove", path, errno));
  }
  return fail(path + " is not root's lock file");
}

}  // namespace

Result<UniqueFd> takeUpdateLock(const std::string& path, std::chrono::milliseconds wait) {
  UniqueFd fd = QM_TRY(openLockFile(path));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(fileError("lock", path, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("another update of the agent holds " + path);
    }
    watchdogProgress();  // waiting is progress too
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fd;
}

}  // namespace qm
