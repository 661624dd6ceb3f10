#include "host/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "host/archive_reader.h"
#include "host/service_notify.h"

namespace qm {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

Status writeAll(int fd, const char* data, std::size_t size, const std::string& shown) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", shown, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string typeName(mode_t type) {
  switch (type) {
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFIFO:
      return "FIFO";
    case AE_IFSOCK:
      return "socket";
    default:
      return "unsupported entry type";
  }
}

// A stored name cleaned, without a leading "/"; "" for the top itself.
std::string entryName(std::string_view stored) {
  while (stored.starts_with('/')) stored.remove_prefix(1);
  if (stored.empty()) return "";
  std::string name = cleanAnyPath(stored);
  return name == "." ? std::string() : name;
}

EntryPlace placeOfName(const std::string& name, const std::string& only) {
  if (only.empty() || name == only || (name.starts_with(only) && name[only.size()] == '/')) return EntryPlace::inside;
  if (name.empty() || (only.starts_with(name) && only[name.size()] == '/')) return EntryPlace::onTheWay;
  return EntryPlace::outside;
}

class Extraction {
 public:
  Extraction(struct archive* a, const ConfinedDir& destination, const ExtractOptions& options)
      : a_(a), destination_(destination), options_(options), base_(cleanAnyPath(destination.path())),
        only_(entryName(options.onlyBelow)),
        buf_(kBufferSize) {}

  Status run() {
    for (;;) {
      struct archive_entry* entry = nullptr;
      int r = archive_read_next_header(a_, &entry);
      watchdogProgress();
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a_, "read archive header"));
      const char* raw = archive_entry_pathname(entry);
      if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
      if (raw == nullptr) return fail("read archive header: entry without a name");
      const std::string stored = raw;
      const std::string name = QM_TRY(storedName(stored));
      std::optional<std::string> rel = QM_TRY(entryRel(name, stored));
      // "" is the destination itself (a name like "." or "/"), which exists
      // already; nothing is an entry outside onlyBelow.
      if (!rel || rel->empty()) continue;
      QM_TRY(one(entry, *rel, stored));
    }
    // As tar delays them: no link made here can place an entry of this archive.
    for (const DeferredLink& link : links_) QM_TRY(symbolicLink(link));
    return {};
  }

 private:
  struct DeferredLink {
    std::string rel, target, stored;
    uid_t uid;
    gid_t gid;
  };
  struct Inode {
    dev_t dev;
    ino_t ino;
  };

  // The stored name cleaned, "" for the top itself; names that would climb
  // out are refused, whether they are unpacked or not.
  static Result<std::string> storedName(const std::string& stored) {
    std::string name = entryName(stored);
    if (name.starts_with("../") || contains(name, "/../")) return fail("blocked unsafe archive path: " + stored);
    return name;
  }

  // The entry's name relative to the destination, "" for the destination
  // itself, nothing for an entry outside onlyBelow.
  Result<std::optional<std::string>> entryRel(const std::string& name, const std::string& stored) const {
    std::string rel = name;
    if (!only_.empty()) {
      if (placeOfName(name, only_) != EntryPlace::inside) return std::optional<std::string>();
      rel = name == only_ ? std::string() : name.substr(only_.size() + 1);
    }
    if (rel.empty()) return std::optional<std::string>(std::string());
    std::string joined = cleanAnyPath(base_ + "/" + rel);
    if (!isWithinPath(base_, joined)) return fail("blocked archive path outside target: " + stored);
    return std::optional<std::string>(
        joined.size() > base_.size() ? joined.substr(base_ == "/" ? 1 : base_.size() + 1) : std::string());
  }

  uid_t ownerOf(struct archive_entry* entry) const {
    const auto stored = static_cast<uid_t>(archive_entry_uid(entry));
    return options_.owners != nullptr ? options_.owners->owner(stored) : stored;
  }
  gid_t groupOf(struct archive_entry* entry) const {
    const auto stored = static_cast<gid_t>(archive_entry_gid(entry));
    return options_.owners != nullptr ? options_.owners->group(stored) : stored;
  }

  void skip(const std::string& stored, const std::string& why) {
    if (options_.skipped != nullptr) options_.skipped->push_back(stored + " (" + why + ")");
  }

  Status one(struct archive_entry* entry, const std::string& rel, const std::string& stored) {
    // A hard link shows up as a regular file with a link target, so it is
    // looked for first.
    if (const char* target = archive_entry_hardlink(entry)) return hardLink(rel, stored, target);
    const mode_t type = archive_entry_filetype(entry);
    switch (type) {
      case AE_IFREG:
        return regular(entry, rel, stored);
      case AE_IFDIR:
        return directory(entry, rel);
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!options_.makeLinks || target == nullptr) {
          skip(stored, "symbolic link");
          return {};
        }
        DeferredLink link{rel, target, stored, static_cast<uid_t>(archive_entry_uid(entry)),
                          static_cast<gid_t>(archive_entry_gid(entry))};
        if (options_.owners != nullptr) {
          link.uid = options_.owners->uid;
          link.gid = options_.owners->gid;
        }
        links_.push_back(std::move(link));
        return {};
      }
      default:
        skip(stored, typeName(type));
        return {};
    }
  }

  // The directory an entry goes into, with whatever it lacks made.
  Result<ConfinedDir> parentOf(const std::string& rel) const {
    std::string parent = parentDir(rel);
    if (parent == ".") parent.clear();
    if (options_.keepOwners) return destination_.makeDirsLikeParent(parent);
    return destination_.makeDirs(parent, 0750);
  }

  // An existing file, link or other non-directory is replaced, never
  // written through: it may be a second name of something else.
  static Status clearName(const ConfinedDir& dir, const std::string& name, const std::string& shown) {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return {};
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(fileError("remove", shown, errno));
    return {};
  }

  Status regular(struct archive_entry* entry, const std::string& rel, const std::string& stored) {
    const std::string shown = destination_.full(rel);
    ConfinedDir dir = QM_TRY(parentOf(rel));
    mode_t mode = archive_entry_perm(entry) & 0777;
    if (mode == 0) mode = 0644;
    std::uint64_t declared = archive_entry_size_is_set(entry)
                                 ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                                 : 0;
    const std::string what = "extract " + stored;
    QM_TRY(checkFreeSpace(dir.fd(), what, shown, declared));

    const std::string name = baseName(rel);
    QM_TRY(clearName(dir, name, shown));
    // O_NONBLOCK: a pipe planted under the name in between must not hang the agent.
    UniqueFd fd = QM_TRY(dir.openFile(name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, mode));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(fileError("stat", shown, errno));
    if (!S_ISREG(st.st_mode)) return fail(Error("extract " + stored + ": " + shown + " is not a regular file", EEXIST));

    std::uint64_t written = 0;
    std::uint64_t sinceCheck = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf_.data(), buf_.size());
      if (n < 0) return fail(archiveError(a_, "read archive entry " + stored));
      if (n == 0) break;
      watchdogProgress();
      QM_TRY(writeAll(fd.get(), buf_.data(), static_cast<std::size_t>(n), shown));
      written += static_cast<std::uint64_t>(n);
      sinceCheck += static_cast<std::uint64_t>(n);
      if (sinceCheck >= kFreeSpaceRecheck) {
        sinceCheck = 0;
        QM_TRY(checkFreeSpace(fd.get(), what, shown, declared > written ? declared - written : 0));
      }
    }
    if (options_.keepOwners && ::fchown(fd.get(), ownerOf(entry), groupOf(entry)) != 0) {
      return fail(fileError("chown", shown, errno));
    }
    // The file-creation mask may have reduced the mode given at creation; the
    // mode holds permission bits only, so no set-id bit survives the chown
    // above (which drops set-group-ID only when group-execute is on).
    (void)::fchmod(fd.get(), mode);
    if (::close(fd.release()) != 0) return fail(fileError("close", shown, errno));
    if (options_.makeLinks) written_[rel] = Inode{st.st_dev, st.st_ino};
    return {};
  }

  Status directory(struct archive_entry* entry, const std::string& rel) {
    if (!options_.keepOwners) {
      QM_TRY(destination_.makeDirs(rel, 0750));
      return {};
    }
    QM_TRY(destination_.makeDirsLikeParent(rel));
    QM_TRY(destination_.chown(rel, ownerOf(entry), groupOf(entry)));
    // Set-group-ID stays on a directory: what is made below it takes its
    // group (www-data on a public tree), through which nginx reads it.
    // Set-user-ID and sticky bits are not brought back.
    mode_t mode = archive_entry_perm(entry) & (0777 | S_ISGID);
    if ((mode & 0777) == 0) mode |= 0750;
    return destination_.chmod(rel, mode);
  }

  // A second name for a file this extraction wrote, both names inside the
  // destination. The file is pinned and checked to be the one written, so
  // a name swapped in since then is never linked.
  Status hardLink(const std::string& rel, const std::string& stored, const std::string& targetStored) {
    if (!options_.makeLinks) {
      skip(stored, "hard link");
      return {};
    }
    Result<std::string> targetName = storedName(targetStored);
    Result<std::optional<std::string>> placed =
        targetName ? entryRel(*targetName, targetStored) : Result<std::optional<std::string>>(fail(targetName.error()));
    if (!placed || !placed->has_value() || (*placed)->empty()) {
      skip(stored, "hard link to a name outside the target");
      return {};
    }
    const std::string& target = **placed;
    auto known = written_.find(target);
    if (known == written_.end()) {
      skip(stored, "hard link to " + targetStored + ", which this archive did not restore");
      return {};
    }
    Result<UniqueFd> source = destination_.openFile(target, O_PATH);
    struct stat st {};
    if (!source || ::fstat(source->get(), &st) != 0 || st.st_dev != known->second.dev ||
        st.st_ino != known->second.ino) {
      skip(stored, "hard link to " + targetStored + ", which changed since it was restored");
      return {};
    }
    const std::string shown = destination_.full(rel);
    ConfinedDir dir = QM_TRY(parentOf(rel));
    const std::string name = baseName(rel);
    QM_TRY(clearName(dir, name, shown));
    if (::linkat(source->get(), "", dir.fd(), name.c_str(), AT_EMPTY_PATH) != 0) {
      return fail(fileError("link", shown, errno));
    }
    written_[rel] = known->second;
    return {};
  }

  // Made through the parent's descriptor and renamed over whatever file or
  // link held the name; never followed. One that cannot be placed (a
  // directory holds its name, a link stands on its way) is named as skipped.
  Status symbolicLink(const DeferredLink& link) {
    Result<std::optional<struct stat>> existing = destination_.lstat(link.rel);
    if (existing && existing->has_value() && S_ISDIR((*existing)->st_mode)) {
      skip(link.stored, "symbolic link where a directory is");
      return {};
    }
    Result<ConfinedDir> parent = parentOf(link.rel);
    Status placed = parent ? destination_.replaceSymlink(link.rel, link.target) : Status(fail(parent.error()));
    if (placed && options_.keepOwners) placed = destination_.chown(link.rel, link.uid, link.gid);
    if (!placed) skip(link.stored, "symbolic link not made: " + placed.error().message());
    return {};
  }

  struct archive* a_;
  const ConfinedDir& destination_;
  const ExtractOptions& options_;
  std::string base_;
  std::string only_;
  std::vector<char> buf_;
  std::vector<DeferredLink> links_;
  std::map<std::string, Inode> written_;
};

TarReader::Compression compressionOf(const ExtractOptions& options) {
  return options.requireGzip ? TarReader::Compression::gzip : TarReader::Compression::byName;
}

}  // namespace

std::string cleanedEntryName(std::string_view stored) { return entryName(stored); }

EntryPlace placeOfEntry(std::string_view stored, std::string_view onlyBelow) {
  return placeOfName(entryName(stored), entryName(onlyBelow));
}

uid_t OwnerRule::owner(uid_t stored) const {
  return std::find(keptUids.begin(), keptUids.end(), stored) != keptUids.end() ? stored : uid;
}

gid_t OwnerRule::group(gid_t stored) const {
  return std::find(keptGids.begin(), keptGids.end(), stored) != keptGids.end() ? stored : gid;
}

Status extractTarGzSafe(const std::string& archivePath, const ConfinedDir& destination,
                        const ExtractOptions& options) {
  TarReader reader = QM_TRY(TarReader::open(archivePath, compressionOf(options)));
  return Extraction(reader.get(), destination, options).run();
}

Status extractTarGzSafe(UniqueFd archive, const std::string& archiveName, const ConfinedDir& destination,
                        const ExtractOptions& options) {
  TarReader reader = QM_TRY(TarReader::open(std::move(archive), archiveName, compressionOf(options)));
  return Extraction(reader.get(), destination, options).run();
}

Status extractTarGzSafe(const std::string& archivePath, const std::string& destination,
                        const ExtractOptions& options) {
  ConfinedDir dir = QM_TRY(ConfinedDir::open(cleanAnyPath(destination)));
  return extractTarGzSafe(archivePath, dir, options);
}

}  // namespace qm
