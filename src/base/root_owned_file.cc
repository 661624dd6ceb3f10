/*
 * Walks an absolute path down from "/", holding one directory descriptor at a time and opening
 * each element relative to the directory just checked. Owner and mode come from fstat on the open
 * descriptor, so they describe the very object that is used next, even if a name is replaced
 * meanwhile. The caller receives the checked file's descriptor and owns it.
 */
#include "base/root_owned_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"

namespace qm {
namespace {

Error refusal(const std::string& path, std::string_view why) { return Error(path + " " + std::string(why), EPERM); }

// With O_NOFOLLOW a link fails as ELOOP, or as ENOTDIR where a directory
// was asked for: look at what stands there.
Error openError(int dir, const std::string& name, const std::string& path, int err) {
  struct stat st{};
  // This second look by name only chooses the wording; the open has already failed.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Error(path + " is a symbolic link", ELOOP);
  }
  return fileError("open", path, err);
}

Status checkOwner(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) return fail(refusal(path, "is not owned by root"));
  return {};
}

}  // namespace

bool isTrustedDirectory(const struct stat& st) {
  if (st.st_uid != 0) return false;
  // In a sticky directory, users other than root cannot rename or remove entries that root owns,
  // so write access for others is tolerated there.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

Result<UniqueFd> openRootOwnedFile(const std::string& path) {
  // A clean path has no empty, "." or ".." element, so the split below yields at least one usable
  // name.
  if (!path.starts_with('/') || cleanAnyPath(path) != path || path == "/") {
    return fail("not a clean absolute file path: " + path);
  }
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(fileError("open", "/", errno));
  std::string shown = "/";
  std::vector<std::string> parts = splitOn(path.substr(1), '/');
  for (std::size_t i = 0;; ++i) {
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return fail(fileError("stat", shown, errno));
    QM_TRY(checkOwner(shown, st));
    if (!isTrustedDirectory(st)) return fail(refusal(shown, "is writable by group or others"));

    shown = (shown == "/" ? "" : shown) + "/" + parts[i];
    // The break comes after the checks, so the file's own directory is covered too: for "/etc/x"
    // both "/" and "/etc" are checked.
    if (i + 1 == parts.size()) break;
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(openError(dir.get(), parts[i], shown, errno));
    // Move assignment closes the parent's descriptor.
    dir = std::move(next);
  }

  // O_NONBLOCK: a FIFO under the name must not hang the agent; it is refused below.
  UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail(openError(dir.get(), parts.back(), shown, errno));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail(fileError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail(refusal(shown, "is not a regular file"));
  QM_TRY(checkOwner(shown, st));
  // The sticky exception applies to directories only.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(refusal(shown, "is writable by group or others"));
  int flags = ::fcntl(file.get(), F_GETFL);
  // The flag was needed only for the open; failing to clear it is not treated as an error.
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace qm
