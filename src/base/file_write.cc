#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/path.h"
#include "base/unique_fd.h"

namespace qm {
namespace {

// A name no one else uses: pid, a counter and the clock; O_EXCL catches the rest.
std::string temporaryName(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string base(name.substr(0, 64));
  return "." + base + ".qm-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(static_cast<unsigned long long>(now) % 1000000007ULL);
}

Status writeAll(int fd, std::string_view content, std::string_view shownPath) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", shownPath, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status writeAtParent(const std::string& path, std::string_view content, mode_t mode, bool keepExisting) {
  std::string dir = parentDir(path);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return fail(fileError("open", path, errno));
  return writeFileAtomicAt(dirFd.get(), baseName(path), content, mode, keepExisting, path);
}

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

Status writeFileAtomicAt(int dirFd, std::string_view name, std::string_view content, mode_t mode,
                         bool keepExisting, std::string_view shownPath) {
  std::string target(name);
  struct stat existing{};
  bool haveExisting = ::fstatat(dirFd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (haveExisting && S_ISDIR(existing.st_mode)) return fail(fileError("open", shownPath, EISDIR));
  bool keep = keepExisting && haveExisting && S_ISREG(existing.st_mode);

  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = temporaryName(target);
    raw = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return fail(fileError("open", shownPath, errno));
  UniqueFd fd(raw);
  auto discard = [&](Error e) -> Status {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(std::move(e));
  };

  if (Status s = writeAll(fd.get(), content, shownPath); !s) return discard(s.error());
  if (keep && ::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
    return discard(fileError("chown", shownPath, errno));
  }
  mode_t finalMode = keep ? (existing.st_mode & 07777) : mode;
  if (::fchmod(fd.get(), finalMode) != 0) return discard(fileError("chmod", shownPath, errno));
  if (::fsync(fd.get()) != 0) return discard(fileError("sync", shownPath, errno));
  if (::close(fd.release()) != 0) return discard(fileError("close", shownPath, errno));
  if (::renameat(dirFd, tmp.c_str(), dirFd, target.c_str()) != 0) {
    return discard(fileError("rename", shownPath, errno));
  }
  // Make the rename itself durable; a failure here no longer risks the content.
  ::fsync(dirFd);
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  return writeAtParent(path, content, mode, false);
}

Status writeFileKeepingAttributes(const std::string& path, std::string_view content, mode_t newFileMode) {
  return writeAtParent(path, content, newFileMode, true);
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(fileError("mkdir", path, ENOENT));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", path, ENOTDIR));
  }
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") QM_TRY(makeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", path, err));
  }
  // mkdir's mode passes through the umask; the caller asked for this one.
  if (::chmod(path.c_str(), mode) != 0) return fail(fileError("chmod", path, errno));
  return {};
}

Result<std::string> readFileText(const std::string& path, std::size_t limit, bool noFollow) {
  int flags = O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail("read " + path + ": file too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qm
