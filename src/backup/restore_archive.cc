#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/backup_rules.h"
#include "backup/restore.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "host/archive_extract.h"
#include "host/archive_reader.h"

namespace qm {
namespace {

// The output names this many places; a server archive can hold thousands.
constexpr std::size_t kPlacesShown = 50;

}  // namespace

Result<RestoreArchive> openRestoreArchive(const std::string& cleaned, std::string_view domain,
                                          const RestorePaths& paths, const RestoreArchiveFailures& failures) {
  // Uploads and their staging hold whatever a tenant sent, under any name.
  if (inImportFolders(cleaned, paths.backupRoot)) {
    return fail("restore archive " + cleaned + " lies in the cPanel import folders, which hold no backups");
  }
  if (!archiveCoversSite(baseName(cleaned), domain)) {
    return fail("restore archive " + cleaned + " is not a backup of " + std::string(domain));
  }
  RestoreArchive archive{.path = cleaned, .siteTree = siteTreeInArchive(baseName(cleaned), domain)};
  const std::string rel = cleaned.substr(paths.backupRoot.size() + 1);
  ConfinedDir root = QM_TRY_CTX(ConfinedDir::open(paths.backupRoot), failures.open);
  // O_NONBLOCK: a pipe under the name must not hang the agent (it means
  // nothing for a regular file). A directory opens too, and is told apart.
  archive.file = QM_TRY_CTX(root.openFile(rel, O_RDONLY | O_NONBLOCK), failures.open);
  struct stat st {};
  if (::fstat(archive.file.get(), &st) != 0) return failWrap(failures.open, fileError("stat", cleaned, errno));
  if (S_ISDIR(st.st_mode)) return fail(failures.directory);
  if (!S_ISREG(st.st_mode)) return failWrap(failures.open, Error(cleaned + " is not a regular file", EINVAL));
  archive.size = st.st_size;
  return archive;
}

Status surveyRestoreArchive(const RestoreArchive& archive,
                            const std::function<void(std::string_view name, bool restored)>& onEntry) {
  // A second descriptor shares the file offset: it is wound back after.
  UniqueFd copy(::fcntl(archive.file.get(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return fail(fileError("dup", archive.path, errno));
  QM_TRY(listArchiveEntries(std::move(copy), archive.path, [&](std::string_view name) {
    EntryPlace place = placeOfEntry(name, archive.siteTree);
    if (place != EntryPlace::onTheWay) onEntry(cleanedEntryName(name), place == EntryPlace::inside);
  }, TarReader::Compression::gzip));
  if (::lseek(archive.file.get(), 0, SEEK_SET) != 0) return fail(fileError("seek", archive.path, errno));
  return {};
}

std::string noSiteTreeError(const RestoreArchive& archive, std::string_view domain) {
  return "restore archive " + archive.path + " holds no files of " + std::string(domain) + " (nothing below " +
         archive.siteTree + "/)";
}

LeftOutEntries::LeftOutEntries(std::string siteTree) : siteTree_(std::move(siteTree)) {}

void LeftOutEntries::add(std::string_view name) {
  ++count_;
  // The place is the name up to the first element where it parts from the
  // site's tree: another site's root, the web tree's own folders.
  const std::vector<std::string> tree = splitOn(siteTree_, '/');
  std::string place;
  std::size_t element = 0;
  for (const std::string& part : splitOn(name, '/')) {
    place += (place.empty() ? "" : "/") + part;
    if (element >= tree.size() || tree[element] != part) break;
    ++element;
  }
  if (std::find(places_.begin(), places_.end(), place) != places_.end()) return;
  if (places_.size() >= kPlacesShown) {
    more_ = true;
    return;
  }
  places_.push_back(std::move(place));
}

std::string LeftOutEntries::text() const {
  if (count_ == 0) return "";
  std::vector<std::string> sorted = places_;
  std::sort(sorted.begin(), sorted.end());
  std::string out = "left out " + std::to_string(count_) + " entries outside " + siteTree_ + ": ";
  for (std::size_t i = 0; i < sorted.size(); ++i) out += (i > 0 ? ", " : "") + sorted[i];
  if (more_) out += ", and more places";
  return out;
}

}  // namespace qm
