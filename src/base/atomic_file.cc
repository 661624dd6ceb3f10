/*
 * Replaces files by way of a temporary file in the same directory, working relative to an open
 * directory descriptor. An AtomicFile goes through create, write, finish and rename; the free
 * functions at the end run that sequence for a whole content. In both classes pending_ marks that
 * a hidden or temporary name may still need settling, and moving an object hands that duty on.
 * commitKeepingPrevious adds a hard link to the old file before the rename and passes it to the
 * caller as a PreviousFile.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_write.h"
#include "base/path.h"
#include "base/random_name.h"

namespace qm {

PreviousFile::PreviousFile(PreviousFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      keptName_(std::move(other.keptName_)),
      shownPath_(std::move(other.shownPath_)),
      pending_(std::exchange(other.pending_, false)) {}

PreviousFile& PreviousFile::operator=(PreviousFile&& other) noexcept {
  if (this != &other) {
    // Drops the file this object still keeps; overwriting the names first would leave it on disk
    // for good.
    release();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    keptName_ = std::move(other.keptName_);
    shownPath_ = std::move(other.shownPath_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

PreviousFile::~PreviousFile() { release(); }

Status PreviousFile::restore() {
  if (!pending_) return {};
  // Cleared before the attempt, so a restore is tried once and the destructor does nothing
  // afterwards, even when it failed.
  pending_ = false;
  // No kept name means there was no file before, so undoing is removing the new one; one already
  // gone counts as done.
  if (keptName_.empty()) {
    if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(fileError("remove", shownPath_, errno));
    }
  } else if (::renameat(dir_.get(), keptName_.c_str(), dir_.get(), name_.c_str()) != 0) {
    // Saved because the unlinkat that follows may change errno.
    int err = errno;
    ::unlinkat(dir_.get(), keptName_.c_str(), 0);
    return fail(fileError("restore", shownPath_, err));
  }
  ::fsync(dir_.get());
  return {};
}

void PreviousFile::release() {
  if (!pending_) return;
  pending_ = false;
  if (!keptName_.empty()) ::unlinkat(dir_.get(), keptName_.c_str(), 0);
}

Result<AtomicFile> AtomicFile::create(int dirFd, std::string_view name, const FileAttributes& attributes,
                                      std::string shownPath, std::string_view temporaryName) {
  // The name must be a single component, so that the temporary file and the target share one
  // directory and the rename cannot cross file systems.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(fileError("open", shownPath, EINVAL));
  }
  AtomicFile f;
  f.dir_ = dirFd;
  f.name_ = std::string(name);
  f.shownPath_ = std::move(shownPath);
  f.attributes_ = attributes;

  struct stat existing {};
  // Looks at a link itself, not its target, so a link never counts as the regular file whose
  // attributes are kept.
  if (::fstatat(dirFd, f.name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // Refused early, unless a fixed candidate is asked for: then the rename
    // reports it, as for any other target it cannot replace.
    if (S_ISDIR(existing.st_mode) && temporaryName.empty()) return fail(fileError("open", f.shownPath_, EISDIR));
    if (attributes.keepExisting && S_ISREG(existing.st_mode)) {
      // A second name may be someone else's file, whose owner and mode are
      // not this file's to take (as ConfinedDir refuses it).
      if (existing.st_nlink > 1) return fail(Error(f.shownPath_ + " has more than one hard link", EMLINK));
      // These take the place of the caller's values and are applied in finish. An old mode of
      // 04755 becomes 0755.
      f.attributes_.uid = existing.st_uid;
      f.attributes_.gid = existing.st_gid;
      // Permission bits only: a set-id bit is never passed on.
      f.attributes_.mode = existing.st_mode & 0777;
    }
  } else if (errno != ENOENT) {
    return fail(fileError("lstat", f.shownPath_, errno));
  }

  // A directory with the fixed name gets past the EISDIR test here, and the exclusive open below
  // then fails with EEXIST.
  if (!temporaryName.empty()) {
    f.fixedTemporary_ = true;
    f.tempName_ = std::string(temporaryName);
    // A leftover of any kind, a link included, is replaced, never written through.
    if (::unlinkat(dirFd, f.tempName_.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
      return fail(fileError("remove", parentDir(f.shownPath_) + "/" + f.tempName_, errno));
    }
  }
  // Only a name collision is retried, with a fresh random name each time and nine tries at most. A
  // fixed name gets one try.
  for (int attempt = 0;; ++attempt) {
    if (temporaryName.empty()) f.tempName_ = temporaryNameFor(f.name_, "tmp");
    // Mode 0600 keeps the content private until finish sets the real owner and mode.
    int fd = ::openat(dirFd, f.tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f.fd_.reset(fd);
      // Set only once the open has succeeded, so the destructor cannot remove a file this object
      // did not create.
      f.pending_ = true;
      return f;
    }
    if (errno != EEXIST || attempt == 8 || !temporaryName.empty()) {
      // A hidden random name means nothing to a reader: name the target.
      return fail(fileError("open", temporaryName.empty() ? f.shownPath_ : parentDir(f.shownPath_) + "/" + f.tempName_,
                            errno));
    }
  }
}

Result<AtomicFile> AtomicFile::create(const ConfinedDir& dir, std::string_view name,
                                      const FileAttributes& attributes) {
  return create(dir.fd(), name, attributes, dir.full(name));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      tempName_(std::move(other.tempName_)),
      shownPath_(std::move(other.shownPath_)),
      attributes_(other.attributes_),
      fd_(std::move(other.fd_)),
      pending_(std::exchange(other.pending_, false)),
      finished_(other.finished_),
      fixedTemporary_(other.fixedTemporary_) {}

AtomicFile::~AtomicFile() {
  // Uses the borrowed dir_, which therefore must still be open here.
  if (pending_) ::unlinkat(dir_, tempName_.c_str(), 0);
}

// write may take only part of the data: if 4096 of 10000 bytes go out, the loop goes on with the
// remaining 5904. An interrupted call is repeated.
Status AtomicFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", shownPath_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status AtomicFile::finish() {
  // Lets a caller finish early and still call commit later.
  if (finished_) return {};
  // Reached by a moved-from object, or by a second call after close failed, since the descriptor
  // has been given up by then.
  if (!pending_ || fd_.get() < 0) return fail(fileError("write", shownPath_, EBADF));
  if (attributes_.uid || attributes_.gid) {
    // An id of -1 tells fchown to leave that one unchanged, so owner or group can be set alone.
    if (::fchown(fd_.get(), attributes_.uid.value_or(static_cast<uid_t>(-1)),
                 attributes_.gid.value_or(static_cast<gid_t>(-1))) != 0) {
      return fail(fileError("chown", shownPath_, errno));
    }
  }
  // After chown, which may drop set-id bits: the mode is set whole here.
  if (::fchmod(fd_.get(), attributes_.mode) != 0) return fail(fileError("chmod", shownPath_, errno));
  // Must come before the rename, or a crash could leave the target name on content that never
  // reached the disk.
  if (::fsync(fd_.get()) != 0) return fail(fileError("sync", shownPath_, errno));
  // release gives up the descriptor first, so it is not closed a second time by fd_.
  if (::close(fd_.release()) != 0) return fail(fileError("close", shownPath_, errno));
  finished_ = true;
  return {};
}

Status AtomicFile::renameIntoPlace() {
  if (::renameat(dir_, tempName_.c_str(), dir_, name_.c_str()) != 0) {
    // A fixed candidate is named in messages; name the target too.
    std::string what = fixedTemporary_ ? shownPath_ + " " + parentDir(shownPath_) + "/" + name_ : shownPath_;
    return fail(fileError("rename", what, errno));
  }
  // The temporary name is gone now, so the destructor has nothing to remove.
  pending_ = false;
  // Makes the rename itself durable; the content is safe either way.
  ::fsync(dir_);
  return {};
}

Status AtomicFile::commit() {
  QM_TRY(finish());
  return renameIntoPlace();
}

Result<PreviousFile> AtomicFile::commitKeepingPrevious() {
  QM_TRY(finish());
  PreviousFile previous;
  // A duplicate, because dir_ belongs to the caller and may be closed while the PreviousFile lives
  // on, as happens when replaceKeepingPrevious returns.
  previous.dir_.reset(::fcntl(dir_, F_DUPFD_CLOEXEC, 0));
  if (previous.dir_.get() < 0) return fail(fileError("open", parentDir(shownPath_), errno));
  previous.name_ = name_;
  previous.shownPath_ = shownPath_;
  // A second name for the file being replaced, so that the rename below
  // leaves it in place and a restore is one rename back, whatever its size.
  for (int attempt = 0;; ++attempt) {
    std::string kept = temporaryNameFor(name_, "prev");
    if (::linkat(dir_, name_.c_str(), dir_, kept.c_str(), 0) == 0) {
      previous.keptName_ = std::move(kept);
      break;
    }
    // There is no file to keep: keptName_ stays empty, which restore reads as "remove the new
    // file".
    if (errno == ENOENT) break;
    if (errno != EEXIST || attempt == 8) return fail(fileError("keep previous", shownPath_, errno));
  }
  if (Status renamed = renameIntoPlace(); !renamed) {
    // The old file still has its own name, so only the extra one is removed. This has to be done
    // by hand, as previous is not pending yet.
    if (!previous.keptName_.empty()) ::unlinkat(dir_, previous.keptName_.c_str(), 0);
    previous.keptName_.clear();
    return fail(renamed.error());
  }
  previous.pending_ = true;
  return previous;
}

Status writeFileAt(int dirFd, std::string_view name, std::string_view content, const FileAttributes& attributes,
                   std::string shownPath) {
  // If a later step fails, the destructor of file removes the temporary file and the target stays
  // as it was.
  AtomicFile file = QM_TRY(AtomicFile::create(dirFd, name, attributes, std::move(shownPath)));
  QM_TRY(file.write(content));
  return file.commit();
}

Status writeFileAt(const ConfinedDir& dir, std::string_view name, std::string_view content,
                   const FileAttributes& attributes) {
  return writeFileAt(dir.fd(), name, content, attributes, dir.full(name));
}

namespace {

// The descriptor ties all later steps to one directory, even if the path comes to name another
// meanwhile.
Result<UniqueFd> openParentOf(const std::string& path) {
  std::string dir = parentDir(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  return fd;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view content, const FileAttributes& attributes) {
  UniqueFd dir = QM_TRY(openParentOf(path));
  return writeFileAt(dir.get(), baseName(path), content, attributes, path);
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  return writeFileAtomic(path, content, FileAttributes{.mode = mode});
}

Result<PreviousFile> replaceKeepingPrevious(const std::string& path, std::string_view content,
                                            const FileAttributes& attributes) {
  // Declared before file and so destroyed after it, because the destructor of file may still need
  // this descriptor.
  UniqueFd dir = QM_TRY(openParentOf(path));
  AtomicFile file = QM_TRY(AtomicFile::create(dir.get(), baseName(path), attributes, path));
  QM_TRY(file.write(content));
  return file.commitKeepingPrevious();
}

}  // namespace qm
