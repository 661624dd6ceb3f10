/*
 * Opens a tar stream through libarchive and walks its headers. Both ways of opening meet in the
 * one taking a descriptor, which settles the compression before an entry is read. A stream runs
 * forward once, so each listing uses up its own reader.
 */
#include "host/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_write.h"
#include "base/text.h"

namespace qm {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

}  // namespace

void TarReader::Free::operator()(struct archive* a) const { archive_read_free(a); }

// Copies the text, so the result outlives the handle. A negative number, which libarchive uses for
// failures without an errno, becomes 0.
Error archiveError(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  int err = archive_errno(a);
  return Error(text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback), err > 0 ? err : 0);
}

Result<TarReader> TarReader::open(const std::string& archivePath, Compression compression) {
  UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fileError("open", archivePath, errno));
  return open(std::move(fd), archivePath, compression);
}

Result<TarReader> TarReader::open(UniqueFd fd, const std::string& archivePath, Compression compression) {
  TarReader reader;
  reader.fd_ = std::move(fd);
  if (compression == Compression::gzip) {
    // The gzip magic, checked first: libarchive would name some other format
    // problem for input that is no archive at all.
    unsigned char magic[2] = {};
    // pread leaves the file position alone, so libarchive still gets these two bytes. A file of
    // one byte or none reads short and is refused too.
    if (::pread(reader.fd_.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || magic[0] != 0x1f ||
        magic[1] != 0x8b) {
      return fail(Error(archivePath + ": not in gzip format", EINVAL));
    }
  }
  reader.archive_.reset(archive_read_new());
  struct archive* a = reader.archive_.get();
  if (a == nullptr) return fail(Error("open archive " + archivePath + ": out of memory", ENOMEM));
  bool plainTar = compression == Compression::byName && toLower(archivePath).ends_with(".tar");
  archive_read_support_format_tar(a);
  if (plainTar) {
    archive_read_support_filter_none(a);
  } else {
    archive_read_support_filter_gzip(a);
  }
  // Reading starts at the descriptor's current position, so one handed in must stand at the start
  // of the archive. libarchive does not close it; fd_ does.
  if (archive_read_open_fd(a, reader.fd_.get(), kBlockSize) != ARCHIVE_OK) return fail(archiveError(a, "open archive"));
  // When no filter matches, libarchive passes the bytes on unchanged, so an uncompressed tar named
  // "a.tar.gz" is caught here.
  if (!plainTar && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    if (compression == Compression::gzip) return fail(Error(archivePath + ": not in gzip format", EINVAL));
    return fail("gzip: invalid header");
  }
  return reader;
}

namespace {

Status listEntries(TarReader reader, const std::function<void(std::string_view)>& onEntry) {
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(reader.get(), "read archive header"));
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    // The view points into the entry, which the next header overwrites, so onEntry must copy a
    // name it wants to keep. An entry without a name arrives as an empty view.
    onEntry(name != nullptr ? std::string_view(name) : std::string_view());
  }
}

}  // namespace

Status listArchiveEntries(const std::string& archivePath, const std::function<void(std::string_view)>& onEntry,
                          TarReader::Compression compression) {
  return listEntries(QM_TRY(TarReader::open(archivePath, compression)), onEntry);
}

Status listArchiveEntries(UniqueFd archive, const std::string& name,
                          const std::function<void(std::string_view)>& onEntry, TarReader::Compression compression) {
  return listEntries(QM_TRY(TarReader::open(std::move(archive), name, compression)), onEntry);
}

}  // namespace qm
