#include "base/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/file_write.h"
#include "base/path.h"
#include "base/random_name.h"
#include "base/text.h"

namespace qm {
namespace {

// Set once openat2 turned out to be missing (kernels before 5.6, or a
// sandbox that filters it); the walk below does the same work then.
std::atomic<bool> openat2Missing{false};

constexpr int kMaxTreeDepth = 256;

std::string joinElements(const std::vector<std::string>& elements, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out;
}

// Why resolving elements beneath dir failed with err, named by the element
// that caused it: a link or a non-directory on the way.
Error resolveError(int dir, const std::string& base, const std::vector<std::string>& elements, std::string_view op,
                   int err) {
  if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
    UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    std::string reached = base;
    for (std::size_t i = 0; i < elements.size() && current.get() >= 0; ++i) {
      reached += (reached.ends_with('/') ? "" : "/") + elements[i];
      struct stat st {};
      if (::fstatat(current.get(), elements[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (S_ISLNK(st.st_mode)) return Error(reached + " is a symbolic link", ELOOP);
      if (!S_ISDIR(st.st_mode)) {
        if (i + 1 < elements.size()) return fileError(op, reached + "/" + elements[i + 1], ENOTDIR);
        break;
      }
      current.reset(::openat(current.get(), elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
  }
  std::string full = base;
  for (const std::string& e : elements) full += (full.ends_with('/') ? "" : "/") + e;
  return fileError(op, full, err == EXDEV ? ELOOP : err);
}

// Opens elements beneath dir, following no link at all; -errno on failure.
int openBeneath(int dir, const std::vector<std::string>& elements, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (elements.empty()) {
    int fd = ::openat(dir, ".", flags, mode);
    return fd >= 0 ? fd : -errno;
  }
  if (!openat2Missing.load(std::memory_order_relaxed)) {
    std::string rel = joinElements(elements, elements.size());
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -errno;
    openat2Missing.store(true, std::memory_order_relaxed);
  }
  UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return -errno;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    int next = ::openat(current.get(), elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    current.reset(next);
  }
  int fd = ::openat(current.get(), elements.back().c_str(), flags, mode);
  return fd >= 0 ? fd : -errno;
}

// A second name for a regular file could have been made by whoever can
// write the tree, for a file that is not theirs: root never writes through
// it nor changes its owner or mode.
bool sharedInode(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

Error sharedInodeError(const std::string& shown) { return Error(shown + " has more than one hard link", EMLINK); }

// name inside dir pinned by an O_PATH descriptor (a link is the link
// itself): what is checked is what is then changed.
Result<UniqueFd> pinEntry(int dir, const std::string& name, const std::string& shown, struct stat* st) {
  UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(fileError("open", shown, errno));
  if (::fstat(fd.get(), st) != 0) return fail(fileError("stat", shown, errno));
  return fd;
}

Status chownPinned(int fd, const std::string& shown, uid_t uid, gid_t gid) {
  if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) return fail(fileError("chown", shown, errno));
  return {};
}

// chmod on an O_PATH descriptor goes through its /proc entry, as the C
// library's own no-follow chmod does.
Status chmodPinned(int fd, const std::string& shown, mode_t mode) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(proc.c_str(), mode) != 0) return fail(fileError("chmod", shown, errno));
  return {};
}

// The bits a non-directory may keep: chown drops set-group-ID only when
// group-execute is on, so a tenant's set-group-ID file of its own group
// would otherwise outlive the hand-over as a program of the new group.
constexpr mode_t kFileBits = 0777;

// After a chown of a pinned non-directory: whatever set-id bit the kernel
// left in place goes too.
Status dropSetIdBits(int fd, const std::string& shown, mode_t current) {
  if (S_ISDIR(current) || S_ISLNK(current) || (current & ~kFileBits & 07777) == 0) return {};
  return chmodPinned(fd, shown, current & kFileBits);
}

}  // namespace

namespace detail {
void forceOpenat2Missing(bool missing) { openat2Missing.store(missing); }
}  // namespace detail

Result<std::vector<std::string>> confinedElements(std::string_view rel) {
  if (rel.starts_with('/')) return fail(Error("path " + std::string(rel) + " is not relative", EINVAL));
  if (rel.find('\0') != std::string_view::npos) return fail(Error("path holds a NUL byte", EINVAL));
  std::vector<std::string> out;
  for (std::string& element : splitOn(rel, '/')) {
    if (element.empty() || element == ".") continue;
    if (element == "..") return fail(Error("path " + std::string(rel) + " climbs out of its directory", EXDEV));
    out.push_back(std::move(element));
  }
  return out;
}

Result<std::string> readConfinedFile(const ConfinedDir& dir, std::string_view rel, std::size_t limit) {
  UniqueFd fd = QM_TRY(dir.openFile(rel, O_RDONLY | O_NONBLOCK));
  return readFdText(fd.get(), limit, dir.full(rel));
}

mode_t publicTreeMode(mode_t current) {
  mode_t perms = current & (S_ISDIR(current) ? 07777 : kFileBits);
  bool executable = S_ISDIR(current) || (current & 0111) != 0;
  perms |= 0600;                        // u+rw
  perms |= 0040;                        // g+r
  if (executable) perms |= 0100 | 0010;  // u+X, g+X
  perms &= ~static_cast<mode_t>(0007);  // o-rwx
  // New files below keep the directory's group (www-data), so the web
  // server reads what the site's own processes create.
  if (S_ISDIR(current)) perms |= S_ISGID;
  return perms;
}

Result<ConfinedDir> ConfinedDir::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(Error(path + " is a symbolic link", ELOOP));
      if (!S_ISDIR(st.st_mode)) return fail(Error(path + " is not a directory", ENOTDIR));
    }
    return fail(fileError("open", path, err));
  }
  return ConfinedDir(path, UniqueFd(fd));
}

ConfinedDir ConfinedDir::adopt(UniqueFd fd, std::string path) { return ConfinedDir(std::move(path), std::move(fd)); }

std::string ConfinedDir::full(std::string_view rel) const {
  std::string out = path_;
  for (const std::string& element : splitOn(rel, '/')) {
    if (element.empty() || element == ".") continue;
    if (!out.ends_with('/')) out += '/';
    out += element;
  }
  return out;
}

Result<ConfinedDir> ConfinedDir::openDir(std::string_view rel) const {
  std::vector<std::string> elements = QM_TRY(confinedElements(rel));
  int fd = openBeneath(fd_.get(), elements, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return fail(resolveError(fd_.get(), path_, elements, "open", -fd));
  return ConfinedDir(full(rel), UniqueFd(fd));
}

Result<ConfinedDir> ConfinedDir::makeDirs(std::string_view rel, mode_t mode, bool* created) const {
  return makeDirsWith(rel, mode, created);
}

Result<ConfinedDir> ConfinedDir::makeDirsLikeParent(std::string_view rel) const {
  return makeDirsWith(rel, std::nullopt, nullptr);
}

Result<ConfinedDir> ConfinedDir::makeDirsWith(std::string_view rel, std::optional<mode_t> fixedMode,
                                              bool* created) const {
  std::vector<std::string> elements = QM_TRY(confinedElements(rel));
  if (created != nullptr) *created = false;
  UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return fail(fileError("open", path_, errno));
  std::string reached = path_;
  for (const std::string& element : elements) {
    reached += (reached.ends_with('/') ? "" : "/") + element;
    bool made = false;
    struct stat enclosing {};
    if (!fixedMode && ::fstat(current.get(), &enclosing) != 0) return fail(fileError("stat", parentDir(reached), errno));
    const mode_t mode = fixedMode ? *fixedMode : (enclosing.st_mode & 02777);
    int next = ::openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), element.c_str(), mode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return fail(fileError("mkdir", reached, errno));
      }
      next = ::openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      return fail(resolveError(current.get(), parentDir(reached), {element}, "mkdir", err));
    }
    current.reset(next);
    if (made && !fixedMode && ::fchown(current.get(), enclosing.st_uid, enclosing.st_gid) != 0) {
      return fail(fileError("chown", reached, errno));
    }
    // mkdir's mode passes through the file-creation mask; the caller asked for this one.
    if (made && ::fchmod(current.get(), mode) != 0) return fail(fileError("chmod", reached, errno));
    if (created != nullptr) *created = made;
  }
  return ConfinedDir(reached, std::move(current));
}

Result<UniqueFd> ConfinedDir::openFile(std::string_view rel, int flags, mode_t mode) const {
  std::vector<std::string> elements = QM_TRY(confinedElements(rel));
  if (elements.empty()) return fail(fileError("open", path_, EISDIR));
  const bool writing = (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY;
  // Truncation waits until the file is known to have no second name.
  const bool truncate = writing && (flags & O_TRUNC) != 0;
  if (truncate) flags &= ~O_TRUNC;
  // A pipe opened for writing waits for a reader, one for reading for a
  // writer: whoever planted it would hold the agent. (openat2 takes no other
  // flag with O_PATH.)
  if ((flags & O_PATH) == 0) flags |= O_NONBLOCK;
  int fd = openBeneath(fd_.get(), elements, flags, mode);
  if (fd < 0) {
    // A pipe without a reader.
    if (-fd == ENXIO && writing) return fail(Error(full(rel) + " is not a regular file", EINVAL));
    return fail(resolveError(fd_.get(), path_, elements, "open", -fd));
  }
  UniqueFd opened(fd);
  if (writing) {
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return fail(fileError("stat", full(rel), errno));
    if (!S_ISREG(st.st_mode)) return fail(Error(full(rel) + " is not a regular file", EINVAL));
    if (sharedInode(st)) return fail(sharedInodeError(full(rel)));
    if (truncate && S_ISREG(st.st_mode) && ::ftruncate(opened.get(), 0) != 0) {
      return fail(fileError("truncate", full(rel), errno));
    }
  }
  return opened;
}

Result<ConfinedDir::Parent> ConfinedDir::parentOf(std::string_view rel) const {
  std::vector<std::string> elements = QM_TRY(confinedElements(rel));
  if (elements.empty()) return fail(Error("path " + path_ + " names the directory itself", EINVAL));
  std::string name = elements.back();
  elements.pop_back();
  int fd = openBeneath(fd_.get(), elements, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return fail(resolveError(fd_.get(), path_, elements, "open", -fd));
  return Parent{UniqueFd(fd), std::move(name)};
}

Result<std::optional<struct stat>> ConfinedDir::lstat(std::string_view rel) const {
  std::vector<std::string> elements = QM_TRY(confinedElements(rel));
  struct stat st {};
  if (elements.empty()) {
    if (::fstat(fd_.get(), &st) != 0) return fail(fileError("stat", path_, errno));
    return std::optional<struct stat>(st);
  }
  Result<Parent> parent = parentOf(rel);
  if (!parent) {
    // A missing directory, or a file, on the way means nothing is there.
    int err = parent.error().sysErrno();
    if (err == ENOENT || err == ENOTDIR) return std::optional<struct stat>();
    return fail(parent.error());
  }
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return fail(fileError("lstat", full(rel), errno));
  }
  return std::optional<struct stat>(st);
}

Result<bool> ConfinedDir::exists(std::string_view rel) const {
  std::optional<struct stat> st = QM_TRY(lstat(rel));
  return st.has_value();
}

Status ConfinedDir::chown(std::string_view rel, uid_t uid, gid_t gid) const {
  Parent parent = QM_TRY(parentOf(rel));
  struct stat st {};
  UniqueFd entry = QM_TRY(pinEntry(parent.dir.get(), parent.name, full(rel), &st));
  if (sharedInode(st)) return fail(sharedInodeError(full(rel)));
  QM_TRY(chownPinned(entry.get(), full(rel), uid, gid));
  return dropSetIdBits(entry.get(), full(rel), st.st_mode);
}

Status ConfinedDir::chmod(std::string_view rel, mode_t mode) const {
  Parent parent = QM_TRY(parentOf(rel));
  struct stat st {};
  UniqueFd entry = QM_TRY(pinEntry(parent.dir.get(), parent.name, full(rel), &st));
  // A link has no mode of its own; its target is never reached.
  if (S_ISLNK(st.st_mode)) return fail(Error(full(rel) + " is a symbolic link", ELOOP));
  if (sharedInode(st)) return fail(sharedInodeError(full(rel)));
  return chmodPinned(entry.get(), full(rel), S_ISDIR(st.st_mode) ? mode : mode & kFileBits);
}

Status ConfinedDir::mknod(std::string_view rel, mode_t mode, dev_t dev) const {
  Parent parent = QM_TRY(parentOf(rel));
  if (::mknodat(parent.dir.get(), parent.name.c_str(), mode, dev) != 0) {
    return fail(fileError("mknod", full(rel), errno));
  }
  if (::fchmodat(parent.dir.get(), parent.name.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(fileError("chmod", full(rel), errno));
  }
  return {};
}

Status ConfinedDir::remove(std::string_view rel) const {
  Parent parent = QM_TRY(parentOf(rel));
  // As a plain remove: a file or link first, then an empty directory;
  // rmdir's error wins unless the target is not a directory.
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) == 0) return {};
  int unlinkErr = errno;
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), AT_REMOVEDIR) == 0) return {};
  int rmdirErr = errno;
  return fail(fileError("remove", full(rel), rmdirErr != ENOTDIR ? rmdirErr : unlinkErr));
}

Status ConfinedDir::replaceSymlink(std::string_view rel, const std::string& target) const {
  Parent parent = QM_TRY(parentOf(rel));
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = temporaryNameFor(parent.name, "link");
    if (::symlinkat(target.c_str(), parent.dir.get(), temp.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 8) return fail(fileError("symlink", full(rel), errno));
  }
  if (::renameat(parent.dir.get(), temp.c_str(), parent.dir.get(), parent.name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(parent.dir.get(), temp.c_str(), 0);
    return fail(fileError("rename", full(rel), err));
  }
  ::fsync(parent.dir.get());
  return {};
}

namespace {

Status changeEntry(int dir, const std::string& name, const std::string& shown, const ConfinedDir::TreeChange& change,
                   int depth);

// An open directory: its own owner and mode through the descriptor, then
// each entry below it.
Status changeOpenDir(int fd, const std::string& shown, mode_t current, const ConfinedDir::TreeChange& change,
                     int depth) {
  if ((change.uid || change.gid) &&
      ::fchown(fd, change.uid.value_or(static_cast<uid_t>(-1)), change.gid.value_or(static_cast<gid_t>(-1))) != 0) {
    return fail(fileError("chown", shown, errno));
  }
  if (change.modeFor != nullptr && ::fchmod(fd, change.modeFor(current)) != 0) {
    return fail(fileError("chmod", shown, errno));
  }
  int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return fail(fileError("open", shown, errno));
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    return fail(fileError("open", shown, errno));
  }
  Status result;
  errno = 0;
  while (struct dirent* entry = ::readdir(list)) {
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    result = changeEntry(fd, child, shown + "/" + child, change, depth + 1);
    if (!result) break;
    errno = 0;
  }
  if (result && errno != 0) result = fail(fileError("read directory", shown, errno));
  ::closedir(list);
  return result;
}

// One entry (name inside dir) and, for a directory, everything below it.
Status changeEntry(int dir, const std::string& name, const std::string& shown, const ConfinedDir::TreeChange& change,
                   int depth) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since the directory was read: nothing left to change.
    if (errno == ENOENT) return {};
    return fail(fileError("lstat", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxTreeDepth) return fail(Error("walk " + shown + ": directory tree too deep", ELOOP));
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(fileError("open", shown, errno));
    UniqueFd sub(fd);
    return changeOpenDir(sub.get(), shown, st.st_mode, change, depth);
  }
  Result<UniqueFd> pinned = pinEntry(dir, name, shown, &st);
  if (!pinned) {
    // Gone since the directory was read.
    if (pinned.error().sysErrno() == ENOENT) return {};
    return fail(pinned.error());
  }
  // Swapped for a directory since the look: left as it is.
  if (S_ISDIR(st.st_mode)) return {};
  // A file with a second name may be someone else's: left as it is.
  if (sharedInode(st)) return {};
  if (change.uid || change.gid) {
    QM_TRY(chownPinned(pinned->get(), shown, change.uid.value_or(static_cast<uid_t>(-1)),
                       change.gid.value_or(static_cast<gid_t>(-1))));
  }
  if (S_ISLNK(st.st_mode)) return {};
  const bool ownerOnly = change.ownerOnly != nullptr && change.ownerOnly(name);
  if (change.modeFor == nullptr && !ownerOnly) return dropSetIdBits(pinned->get(), shown, st.st_mode);
  mode_t mode = (change.modeFor != nullptr ? change.modeFor(st.st_mode) : st.st_mode) & kFileBits;
  if (ownerOnly) mode &= 0700;
  return chmodPinned(pinned->get(), shown, mode);
}

}  // namespace

Status ConfinedDir::changeTree(std::string_view rel, const TreeChange& change) const {
  std::vector<std::string> elements = QM_TRY(confinedElements(rel));
  if (!elements.empty()) {
    Parent parent = QM_TRY(parentOf(rel));
    return changeEntry(parent.dir.get(), parent.name, full(rel), change, 0);
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(fileError("stat", path_, errno));
  return changeOpenDir(fd_.get(), path_, st.st_mode, change, 0);
}

namespace {

// The names in an open directory, "." and ".." left out, in no particular order.
Result<std::vector<std::string>> namesIn(int fd, const std::string& shown) {
  int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return fail(fileError("open", shown, errno));
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(listFd);
    return fail(fileError("open", shown, err));
  }
  // The duplicate shares the position; a directory read before starts over.
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(fileError("read directory", shown, err));
  return names;
}

// Removes name inside dir and, for a directory, everything below it. Names
// are read first and removed after, so the listing never sees its own work.
Status removeEntry(int dir, const std::string& name, const std::string& shown, int depth) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(fileError("lstat", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxTreeDepth) return fail(Error("remove " + shown + ": directory tree too deep", ELOOP));
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() >= 0) {
      std::vector<std::string> names = QM_TRY(namesIn(sub.get(), shown));
      for (const std::string& child : names) QM_TRY(removeEntry(sub.get(), child, shown + "/" + child, depth + 1));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      return fail(fileError("remove", shown, errno));
    }
    // Swapped for a link or a file since the look: removed as that below.
    if (errno == ENOENT) return {};
    if (errno != ELOOP && errno != ENOTDIR) return fail(fileError("open", shown, errno));
  }
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return fail(fileError("remove", shown, errno));
}

}  // namespace

Status ConfinedDir::removeTree(std::string_view rel) const {
  Result<Parent> parent = parentOf(rel);
  if (!parent) {
    // A missing directory, or a file, on the way: nothing is there to remove.
    int err = parent.error().sysErrno();
    if (err == ENOENT || err == ENOTDIR) return {};
    return fail(parent.error());
  }
  return removeEntry(parent->dir.get(), parent->name, full(rel), 0);
}

Result<std::vector<ConfinedDir::Entry>> ConfinedDir::list(std::string_view rel) const {
  std::vector<std::string> elements = QM_TRY(confinedElements(rel));
  int fd = openBeneath(fd_.get(), elements, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return fail(resolveError(fd_.get(), path_, elements, "open", -fd));
  UniqueFd dir(fd);
  std::string shown = full(rel);
  std::vector<std::string> names = QM_TRY(namesIn(dir.get(), shown));
  std::sort(names.begin(), names.end());
  std::vector<Entry> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the directory was read.
      if (errno == ENOENT) continue;
      return fail(fileError("lstat", shown + "/" + name, errno));
    }
    out.push_back(Entry{std::move(name), st.st_mode & S_IFMT});
  }
  return out;
}

}  // namespace qm
