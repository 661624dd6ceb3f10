/*
 * Reaches and replaces files through directory descriptors instead of whole paths, so a symbolic
 * link below the root is refused rather than followed. ConfinedDir splits a relative path into
 * elements and opens each directory from its parent's descriptor; ReplacementFile writes a
 * temporary file in an open directory and renames it into place. The order there is create,
 * writeAll, close, commit, as in writeFileReplacing. makeDirectoryPath stands apart: it works on
 * plain paths and follows links.
 */
#include "accounts/confined_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "host/random.h"

namespace qm {

Status closeFd(UniqueFd& fd, std::string_view path) {
  // The descriptor is given up before the close, so the owner's destructor cannot close the same
  // number again, even when this close reports an error. An fd that is already empty counts as
  // success.
  int raw = fd.release();
  if (raw >= 0 && ::close(raw) != 0) return fail(systemError("close", path, errno));
  return {};
}

Error systemError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + systemReason(err).message());
}

namespace {

// Why an element could not be opened as a directory without following links.
Error notADirectory(int parent, const std::string& name, const std::string& full, int err) {
  // err is passed in because fstatat may overwrite errno. This look just picks the wording: for a
  // real directory, or an element that is gone, the open's own error is reported.
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error(full + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Error(full + " is not a directory");
  }
  return systemError("open", full, err);
}

Result<std::vector<std::string>> elementsOf(std::string_view rel, const std::string& base) {
  std::vector<std::string> out;
  for (std::string& element : splitOn(rel, '/')) {
    if (element.empty() || element == ".") continue;
    // Refused even where it would stay inside, as in "a/../b". Empty elements and "." are dropped,
    // so "/a//./b" becomes a, b and a leading slash still means the base.
    if (element == "..") return fail(base + "/" + std::string(rel) + " leaves " + base);
    out.push_back(std::move(element));
  }
  return out;
}

}  // namespace

Result<ConfinedDir> ConfinedDir::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(path + " is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return fail(path + " is not a directory");
    }
    return fail(systemError("open", path, err));
  }
  return ConfinedDir(path, UniqueFd(fd));
}

std::string ConfinedDir::full(std::string_view rel) const {
  std::string out = path_;
  for (const std::string& element : splitOn(rel, '/')) {
    if (element.empty() || element == ".") continue;
    if (!out.ends_with('/')) out += '/';
    out += element;
  }
  return out;
}

Result<ConfinedDir::Opened> ConfinedDir::walk(std::string_view rel, bool create, mode_t mode) const {
  std::vector<std::string> elements = QM_TRY(elementsOf(rel, path_));
  // A duplicate, since current closes its descriptor as the walk moves on and fd_ must stay open
  // for later calls. An empty rel yields this one: the root itself, not created.
  Opened current{UniqueFd(::dup(fd_.get())), false};
  if (current.fd.get() < 0) return fail(systemError("open", path_, errno));
  std::string reached = path_;
  for (const std::string& element : elements) {
    reached += "/" + element;
    bool created = false;
    if (create) {
      if (::mkdirat(current.fd.get(), element.c_str(), mode) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return fail(systemError("mkdir", reached, errno));
      }
    }
    // EEXIST from mkdirat does not say what is there, so this open decides: a link or plain file
    // in the element's place fails here. created describes the last element alone: with a present
    // and b new, "a/b" gives true.
    int next = ::openat(current.fd.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(notADirectory(current.fd.get(), element, reached, errno));
    current = Opened{UniqueFd(next), created};
  }
  return current;
}

Result<ConfinedDir::Opened> ConfinedDir::makeDirs(std::string_view rel, mode_t mode) const {
  return walk(rel, true, mode);
}

Result<bool> ConfinedDir::exists(std::string_view rel) const {
  std::vector<std::string> elements = QM_TRY(elementsOf(rel, path_));
  if (elements.empty()) return true;
  UniqueFd current(::dup(fd_.get()));
  if (current.get() < 0) return fail(systemError("open", path_, errno));
  std::string reached = path_;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    reached += "/" + elements[i];
    int next = ::openat(current.get(), elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A missing directory on the way means nothing is there.
      if (errno == ENOENT) return false;
      return fail(notADirectory(current.get(), elements[i], reached, errno));
    }
    current = UniqueFd(next);
  }
  struct stat st {};
  // The last element is examined, not opened, so a device or a dangling link counts as present.
  if (::fstatat(current.get(), elements.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(systemError("lstat", full(rel), errno));
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : dir_(other.dir_),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      tempName_(std::move(other.tempName_)),
      mode_(other.mode_),
      fd_(std::move(other.fd_)),
      pending_(other.pending_) {
  // Otherwise the moved-from object's destructor would unlink the temporary file its new owner is
  // still writing.
  other.pending_ = false;
}

ReplacementFile::~ReplacementFile() {
  // dir_ is borrowed, not owned: the caller's directory descriptor must stay open until this
  // object is gone.
  if (pending_) ::unlinkat(dir_, tempName_.c_str(), 0);
}

Result<ReplacementFile> ReplacementFile::create(int dir, std::string dirPath, std::string name, mode_t mode) {
  ReplacementFile f;
  f.dir_ = dir;
  f.path_ = dirPath.ends_with('/') ? dirPath + name : dirPath + "/" + name;
  f.mode_ = mode;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A hidden name that no "*.conf" pattern or jail lookup would pick up.
    std::string temp = "." + name + ".tmp-" + randomToken(6);
    // O_EXCL makes the create fail on anything already at that name, a link included; then a new
    // random name is tried, up to eight attempts. Other errors end the loop at once. name is moved
    // from on success alone, as each attempt builds on it.
    int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      f.name_ = std::move(name);
      f.tempName_ = std::move(temp);
      f.fd_ = UniqueFd(fd);
      f.pending_ = true;
      return f;
    }
    if (errno != EEXIST) return fail(systemError("open", f.path_, errno));
  }
  return fail(systemError("open", f.path_, EEXIST));
}

Status ReplacementFile::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path_, errno));
    }
    // write may take less than asked: if 4096 of 10000 bytes go out, the loop goes on with the
    // remaining 5904.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status ReplacementFile::commit() {
  // Set by path now that the descriptor is closed; the creation mode was cut
  // by the file-creation mask.
  (void)::fchmodat(dir_, tempName_.c_str(), mode_, 0);
  // The rename swaps the directory entry in one step: a reader opens either the old file or the
  // new one, and a link at name_ is itself replaced, not its target. On failure pending_ stays
  // true and the destructor removes the temporary file.
  if (::renameat(dir_, tempName_.c_str(), dir_, name_.c_str()) != 0) {
    return fail(systemError("rename", path_, errno));
  }
  pending_ = false;
  return {};
}

Status writeFileReplacing(const std::string& dirPath, const std::string& name, std::string_view content, mode_t mode) {
  int dir = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(systemError("open", dirPath, errno));
  // Declared before file, so it is destroyed after it and the temporary file can still be unlinked
  // when a later step fails.
  UniqueFd dirFd(dir);
  ReplacementFile file = QM_TRY(ReplacementFile::create(dirFd.get(), dirPath, name, mode));
  QM_TRY(file.writeAll(content));
  QM_TRY(file.close());
  return file.commit();
}

}  // namespace qm

namespace qm {

Error systemReason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(reason);
}

Status makeDirectoryPath(const std::string& path, mode_t mode) {
  if (path.empty()) return fail("mkdir : no such file or directory");
  std::string reached;
  for (const std::string& element : splitOn(path, '/')) {
    if (element.empty()) {
      if (reached.empty()) reached = "/";
      continue;
    }
    if (!reached.empty() && !reached.ends_with('/')) reached += '/';
    reached += element;
    // EEXIST is accepted for a plain file too. In mid-path that makes the next mkdir fail; at the
    // end the stat below catches it.
    if (::mkdir(reached.c_str(), mode) == 0 || errno == EEXIST) continue;
    return fail(systemError("mkdir", reached, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(systemError("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace qm
