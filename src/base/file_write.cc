/*
 * Creates directory trees and reads whole regular files, turning a failed system call into an
 * Error that keeps its errno value. The path reader opens a descriptor and hands it to the
 * descriptor reader, which does the file-type check and the size limit for both. Directories are
 * made from the top down by recursion.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/unique_fd.h"

namespace qm {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err), err);
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(fileError("mkdir", path, ENOENT));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", path, ENOTDIR));
  }
  std::string parent = parentDir(path);
  // Stops at "/", "." or a path that is its own parent, so the recursion ends; for "/a/b/c" with
  // only "/a" present, "/a/b" is made first.
  if (parent != path && parent != "." && parent != "/") QM_TRY(makeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first because the stat below can overwrite errno.
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", path, err));
  }
  // mkdir's mode passes through the umask; the caller asked for this one.
  if (::chmod(path.c_str(), mode) != 0) return fail(fileError("chmod", path, errno));
  return {};
}

Result<std::string> readFdText(int fd, std::size_t limit, std::string_view shownPath) {
  std::string shown(shownPath);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(fileError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail("read " + shown + ": not a regular file");
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", shown, errno));
    }
    if (n == 0) break;
    // Counts the bytes really read, before appending, so a file that grows after fstat is still
    // held to limit; exactly limit bytes pass.
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail(Error("read " + shown + ": file too large", EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> readFileText(const std::string& path, std::size_t limit, bool noFollow) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO; the regular-file check then refuses
  // it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  return readFdText(fd.get(), limit, path);
}

}  // namespace qm
