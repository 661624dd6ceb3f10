// The one atomic writer: content goes to a new temporary file beside the
// target (O_EXCL, no link followed), gets its owner and mode on the
// descriptor, is flushed to disk and renamed over the target, and the
// directory is flushed too. A reader, or a crash at any moment, sees the old
// file or the new one, never a half-written one; a planted link or hard link
// at the target is replaced, never written through.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/confined_dir.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace qm {

struct FileAttributes {
  mode_t mode = 0644;
  // Owner and group of the new file; the agent's own when not given.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // An existing regular file keeps its owner, group and permission bits
  // (never a set-id bit) instead; one with a second name is refused.
  bool keepExisting = false;
};

// What replaceKeepingPrevious leaves to the caller: the previous file, kept
// under a hidden name, to be put back (restore) when the new file turned out
// bad, or dropped (release) when it is good. Dropped when neither is called.
class PreviousFile {
 public:
  PreviousFile() = default;
  PreviousFile(PreviousFile&& other) noexcept;
  PreviousFile& operator=(PreviousFile&& other) noexcept;
  ~PreviousFile();

  // Puts the previous file back, or removes the new one when there was none.
  Status restore();
  // Keeps the new file and forgets the previous one.
  void release();
  bool hadPrevious() const { return !keptName_.empty(); }

 private:
  friend class AtomicFile;
  UniqueFd dir_;
  std::string name_;
  std::string keptName_;
  std::string shownPath_;
  bool pending_ = false;
};

class AtomicFile {
 public:
  // A new temporary file for dirFd/name; shownPath names the target in
  // messages. dirFd stays owned by the caller and must outlive this object.
  // A fixed temporaryName (for a well-known candidate name) replaces
  // whatever has that name, and shownPath then names the candidate;
  // otherwise a hidden random name is used.
  static Result<AtomicFile> create(int dirFd, std::string_view name, const FileAttributes& attributes,
                                   std::string shownPath, std::string_view temporaryName = {});
  static Result<AtomicFile> create(const ConfinedDir& dir, std::string_view name, const FileAttributes& attributes);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  // Removes the temporary file unless it was committed.
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const std::string& shownPath() const { return shownPath_; }
  Status write(std::string_view data);
  // Owner, mode, flush to disk and close, short of the rename; commit does
  // it when not done yet.
  Status finish();
  // Rename over the target and flush the directory.
  Status commit();
  // The same, keeping the file it replaces for the caller to put back.
  Result<PreviousFile> commitKeepingPrevious();

 private:
  AtomicFile() = default;
  Status renameIntoPlace();

  int dir_ = -1;
  std::string name_;
  std::string tempName_;
  std::string shownPath_;
  FileAttributes attributes_;
  UniqueFd fd_;
  bool pending_ = false;
  bool finished_ = false;
  bool fixedTemporary_ = false;
};

// Whole content through an AtomicFile, inside an open directory.
Status writeFileAt(int dirFd, std::string_view name, std::string_view content, const FileAttributes& attributes,
                   std::string shownPath);
Status writeFileAt(const ConfinedDir& dir, std::string_view name, std::string_view content,
                   const FileAttributes& attributes);
// For trees only root can write (/etc, /var/lib/quillmere): the parent is
// opened by path, links on the way followed.
Status writeFileAtomic(const std::string& path, std::string_view content, const FileAttributes& attributes);
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);
// Same, keeping the previous file for the caller to put back.
Result<PreviousFile> replaceKeepingPrevious(const std::string& path, std::string_view content,
                                            const FileAttributes& attributes);

}  // namespace qm
