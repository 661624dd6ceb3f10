#include "host/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/file_write.h"
#include "base/human_bytes.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "host/archive_reader.h"

namespace qm {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Declared sizes can lie (and the disk fills from elsewhere too), so the
// floor is checked again while a file is written.
constexpr std::uint64_t kFreeSpaceRecheck = 4 * 1024 * 1024;

// Fails when writing stillToWrite more bytes on fd's file system would leave
// less than the floor free.
Status checkFreeSpace(int fd, const std::string& storedName, const std::string& shown, std::uint64_t stillToWrite) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return fail(fileError("statfs", shown, errno));
  std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  std::uint64_t floor = extractionFreeSpaceFloor(total);
  if (available < floor || available - floor < stillToWrite) {
    return fail(Error("extract " + storedName + ": not enough free space: writing it would leave less than " +
                          humanBytes(static_cast<std::int64_t>(floor)) + " free on the file system",
                      ENOSPC));
  }
  return {};
}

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

Status extractRegular(struct archive* a, struct archive_entry* entry, const ConfinedDir& destination,
                      const std::string& rel, const std::string& storedName, std::vector<char>& buf,
                      const ExtractOptions& options) {
  std::string shown = destination.full(rel);
  std::string parent = parentDir(rel);
  ConfinedDir dir = QM_TRY(destination.makeDirs(parent == "." ? "" : parent, 0750));
  mode_t mode = archive_entry_perm(entry) & 0777;
  if (mode == 0) mode = 0644;
  std::uint64_t declared =
      archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                                       : 0;
  QM_TRY(checkFreeSpace(dir.fd(), storedName, shown, declared));

  // O_NONBLOCK: a pipe planted under the name must not hang the agent.
  UniqueFd fd = QM_TRY(dir.openFile(baseName(rel), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, mode));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("extract " + storedName + ": " + shown + " is not a regular file", EEXIST));

  std::uint64_t written = 0;
  std::uint64_t sinceCheck = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return fail(archiveError(a, "read archive entry " + storedName));
    if (n == 0) break;
    QM_TRY(writeAll(fd.get(), buf.data(), static_cast<std::size_t>(n), shown));
    written += static_cast<std::uint64_t>(n);
    sinceCheck += static_cast<std::uint64_t>(n);
    if (sinceCheck >= kFreeSpaceRecheck) {
      sinceCheck = 0;
      QM_TRY(checkFreeSpace(fd.get(), storedName, shown, declared > written ? declared - written : 0));
    }
  }
  if (options.keepOwners &&
      ::fchown(fd.get(), static_cast<uid_t>(archive_entry_uid(entry)), static_cast<gid_t>(archive_entry_gid(entry))) != 0) {
    return fail(fileError("chown", shown, errno));
  }
  // The file-creation mask may have reduced the mode given at creation (and
  // a change of owner drops set-id bits, which are never kept anyway).
  (void)::fchmod(fd.get(), mode);
  if (::close(fd.release()) != 0) return fail(fileError("close", shown, errno));
  return {};
}

}  // namespace

std::uint64_t extractionFreeSpaceFloor(std::uint64_t fileSystemBytes) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  return std::min(kGiB, fileSystemBytes / 20);
}

namespace {

Status extractFrom(TarReader& reader, const ConfinedDir& destination, const ExtractOptions& options) {
  struct archive* a = reader.get();

  std::string base = cleanAnyPath(destination.path());
  std::vector<char> buf(kBufferSize);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a, "read archive header"));

    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return fail("read archive header: entry without a name");
    std::string stored = raw;
    std::string_view trimmed = stored;
    if (trimmed.starts_with('/')) trimmed.remove_prefix(1);
    std::string name = cleanAnyPath(trimmed);
    if (name == ".") continue;
    if (name.starts_with("../") || contains(name, "/../")) return fail("blocked unsafe archive path: " + stored);
    std::string joined = cleanAnyPath(base + "/" + name);
    if (!isWithinPath(base, joined)) return fail("blocked archive path outside target: " + stored);
    // The name relative to the destination; "" (a name like "/") is the
    // destination itself, which exists already.
    std::string rel = joined.size() > base.size() ? joined.substr(base == "/" ? 1 : base.size() + 1) : "";
    if (rel.empty()) continue;

    // Links are never made: a hard link shows up as a regular file with a
    // link target, so it is looked for first.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        QM_TRY(extractRegular(a, entry, destination, rel, stored, buf, options));
        break;
      case AE_IFDIR:
        QM_TRY(destination.makeDirs(rel, 0750));
        if (options.keepOwners) {
          QM_TRY(destination.chown(rel, static_cast<uid_t>(archive_entry_uid(entry)),
                                   static_cast<gid_t>(archive_entry_gid(entry))));
          mode_t mode = archive_entry_perm(entry) & 0777;
          QM_TRY(destination.chmod(rel, mode == 0 ? 0750 : mode));
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

Status extractTarGzSafe(const std::string& archivePath, const ConfinedDir& destination,
                        const ExtractOptions& options) {
  TarReader reader = QM_TRY(TarReader::open(archivePath));
  return extractFrom(reader, destination, options);
}

Status extractTarGzSafe(UniqueFd archive, const std::string& archiveName, const ConfinedDir& destination,
                        const ExtractOptions& options) {
  TarReader reader = QM_TRY(TarReader::open(std::move(archive), archiveName));
  return extractFrom(reader, destination, options);
}

Status extractTarGzSafe(const std::string& archivePath, const std::string& destination,
                        const ExtractOptions& options) {
  ConfinedDir dir = QM_TRY(ConfinedDir::open(cleanAnyPath(destination)));
  return extractTarGzSafe(archivePath, dir, options);
}

}  // namespace qm
