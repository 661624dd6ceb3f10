// File operations under one directory that never follow a symbolic link
// below it. A jail's contents sit where a site user may once have had write
// access, so every path is walked from the jail root one element at a time,
// and files are replaced through a rename: neither a planted link nor a
// running program in a file's place is ever written through.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qm {

// Closes fd now and reports the result (a write error can surface here).
Status closeFd(UniqueFd& fd, std::string_view path);

// "op path: reason" with the system's wording, lower-case.
Error systemError(std::string_view op, std::string_view path, int err);

// A directory all further paths are relative to. The directory itself must
// not be a symbolic link.
class ConfinedDir {
 public:
  static Result<ConfinedDir> open(const std::string& path);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // path() joined with a relative path, for messages and external programs.
  std::string full(std::string_view rel) const;

  // Creates every missing element of rel with mode (less the file-creation
  // mask); existing directories keep their mode. Elements that are links or
  // not directories are refused. Returns the last directory, open, and
  // whether it was created now.
  struct Opened {
    UniqueFd fd;
    bool created = false;
  };
  Result<Opened> makeDirs(std::string_view rel, mode_t mode) const;

  // True when anything, a link included, is at rel; a link or non-directory
  // on the way is an error.
  Result<bool> exists(std::string_view rel) const;

 private:
  ConfinedDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  Result<Opened> walk(std::string_view rel, bool create, mode_t mode) const;

  std::string path_;
  UniqueFd fd_;
};

// A new file written beside its final name and renamed over it on commit; a
// file that is never committed is removed.
class ReplacementFile {
 public:
  // dir is an open directory whose path is dirPath.
  static Result<ReplacementFile> create(int dir, std::string dirPath, std::string name, mode_t mode);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  Status writeAll(std::string_view data);
  Status close() { return closeFd(fd_, path_); }
  // Sets the mode (ignoring a failure, as the mode is also set at creation)
  // and renames the file into place. Close first.
  Status commit();

 private:
  ReplacementFile() = default;

  int dir_ = -1;
  std::string path_;  // the final path
  std::string name_;
  std::string tempName_;
  mode_t mode_ = 0644;
  UniqueFd fd_;
  bool pending_ = false;
};

// The whole content into dirPath/name through a ReplacementFile; dirPath
// itself is opened as it is.
Status writeFileReplacing(const std::string& dirPath, const std::string& name, std::string_view content, mode_t mode);

}  // namespace qm

namespace qm {

// mkdir -p with mode for the directories it creates (less the file-creation
// mask); existing ones keep theirs. Links on the way are followed: use it for
// paths that only root controls.
Status makeDirectoryPath(const std::string& path, mode_t mode);

// The system's reason for err, lower-case ("no such file or directory").
Error systemReason(int err);

}  // namespace qm
