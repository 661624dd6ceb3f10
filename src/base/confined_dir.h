// The one way the agent works below a directory that someone else can write
// (a site root, a public directory, a jail, a mailbox tree): an open directory
// descriptor, and every further name resolved beneath it without following
// any symbolic link. The kernel does the resolution (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS); where it is
// too old, the path is walked one element at a time with O_NOFOLLOW. Changes
// (create, chown, chmod, mknod, remove) are made through descriptors or *at
// calls that never follow a link, so a link swapped in after a check cannot
// redirect them.
//
// Whoever can write the tree can also give a file that is not theirs a
// second name there (a hard link). So a regular file with more than one link
// is never written, chowned or chmodded through this class: openFile for
// writing, chown and chmod refuse it (EMLINK, "... has more than one hard
// link"), changeTree leaves it as it is.
//
// Nor does a file the agent chowns or chmods through this class keep a
// set-user-ID or set-group-ID bit: chown drops set-group-ID only when
// group-execute is on, so a tenant's `chmod 2700` on a file of its own group
// would outlive a hand-over to <user>:www-data and a later g+X would arm
// it. Directories keep theirs (the public tree relies on set-group-ID).
//
// Files are opened without blocking, and one that is not a regular file is
// never opened for writing: a pipe planted under a log's name must not hang
// the agent, nor take what was meant for a file.
//
// Errors carry the errno value (Error::sysErrno): ELOOP when a link stood on
// the way ("... is a symbolic link"), ENOTDIR when a non-directory did.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qm {

class ConfinedDir {
 public:
  // Opens an absolute directory path. Links before the last element are
  // followed (use it where the path up to there belongs to root, like
  // /var/www/quillmere/<site>); the last element must not be a link.
  static Result<ConfinedDir> open(const std::string& path);
  // Takes an already open directory descriptor; path names it in messages.
  static ConfinedDir adopt(UniqueFd fd, std::string path);

  ConfinedDir(ConfinedDir&&) noexcept = default;
  ConfinedDir& operator=(ConfinedDir&&) noexcept = default;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // path() joined with a relative path, for messages and external programs.
  std::string full(std::string_view rel) const;

  // An existing directory beneath this one ("" or "." is this one again).
  Result<ConfinedDir> openDir(std::string_view rel) const;
  // Creates every missing directory of rel; new ones get exactly mode
  // (whatever the file-creation mask), existing ones keep theirs. created,
  // when given, tells whether the last one was made now.
  Result<ConfinedDir> makeDirs(std::string_view rel, mode_t mode, bool* created = nullptr) const;
  // The same, each missing directory taking the owner, group and permission
  // bits (set-group-ID included) of the directory it is made in, as the
  // tree around it expects.
  Result<ConfinedDir> makeDirsLikeParent(std::string_view rel) const;
  // Opens a file beneath this directory; flags as for open(2), O_NOFOLLOW,
  // O_CLOEXEC and (but with O_PATH) O_NONBLOCK are always added. mode is
  // used with O_CREAT. For writing, anything but a regular file is refused
  // ("... is not a regular file", EINVAL).
  Result<UniqueFd> openFile(std::string_view rel, int flags, mode_t mode = 0) const;

  // File information of rel itself (a link is described, not followed);
  // nothing when rel does not exist (also when a file stands on the way).
  Result<std::optional<struct stat>> lstat(std::string_view rel) const;
  Result<bool> exists(std::string_view rel) const;

  // Owner and group of rel itself (a link's own owner when rel is a link);
  // a file loses any set-id bit.
  Status chown(std::string_view rel, uid_t uid, gid_t gid) const;
  // Mode of rel; a link is refused, and a file gets the permission bits of
  // mode only.
  Status chmod(std::string_view rel, mode_t mode) const;
  // A device node or other special file; nothing is replaced.
  Status mknod(std::string_view rel, mode_t mode, dev_t dev) const;
  // Removes a file, a link (never its target) or an empty directory.
  Status remove(std::string_view rel) const;
  // Removes rel with everything below it, by descriptor: links are removed,
  // never followed. A missing rel is no error. Depth is bounded.
  Status removeTree(std::string_view rel) const;

  // The entries of the directory rel ("." and ".." left out), in name order,
  // each with its lstat type bits (S_IFDIR, S_IFREG, S_IFLNK, ...).
  struct Entry {
    std::string name;
    mode_t type = 0;
  };
  Result<std::vector<Entry>> list(std::string_view rel) const;

  // Points rel at target through a new link renamed over it, so rel always
  // exists, before and after.
  Status replaceSymlink(std::string_view rel, const std::string& target) const;

  // Walks rel and everything below it without following links or leaving
  // the tree through one, and sets owner and group (links included, on the
  // link itself) and, for all but links, the mode that modeFor gives for the
  // current one. Files never keep a set-id bit, whether modeFor is given or
  // not. Depth is bounded; a deeper tree is an error.
  struct TreeChange {
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // Current mode (with the file type bits) in, new permission bits out.
    mode_t (*modeFor)(mode_t current) = nullptr;
    // Files whose name it picks keep their owner's bits only (an
    // environment file stays 0600 however the tree around it is opened).
    bool (*ownerOnly)(std::string_view name) = nullptr;
  };
  Status changeTree(std::string_view rel, const TreeChange& change) const;

 private:
  ConfinedDir(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // The parent directory of rel, open, and rel's last element.
  struct Parent {
    UniqueFd dir;
    std::string name;
  };
  Result<Parent> parentOf(std::string_view rel) const;
  Result<ConfinedDir> makeDirsWith(std::string_view rel, std::optional<mode_t> fixedMode, bool* created) const;

  std::string path_;
  UniqueFd fd_;
};

// The elements of a relative path; ".." (which could climb out) and an
// absolute path are refused, empty and "." elements dropped.
Result<std::vector<std::string>> confinedElements(std::string_view rel);

// A regular file beneath dir read whole, at most limit bytes ("file too
// large" beyond, errno EFBIG); a link or special file is refused.
Result<std::string> readConfinedFile(const ConfinedDir& dir, std::string_view rel, std::size_t limit);

namespace detail {
// Tests only: resolve as on a kernel without openat2 (the O_NOFOLLOW walk).
void forceOpenat2Missing(bool missing);
}  // namespace detail

// chmod's u+rwX,g+rX,o-rwx, and g+s on directories: the mode a site's
// public tree is given. Files keep no set-id or sticky bit.
mode_t publicTreeMode(mode_t current);

}  // namespace qm
