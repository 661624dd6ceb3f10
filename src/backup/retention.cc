/*
 * Thins out the archives of one scope and label in a directory. pruneLocalBackupRetention collects
 * matching names, takes each file's modification time, sorts newest first and unlinks what lies
 * beyond the first keep.
 */
#include "backup/retention.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace qm {
namespace {

struct BackupFile {
  std::string path;
  timespec modTime{};
};

// Strict order, as std::sort needs: equal times give false both ways, and nanoseconds decide
// within one second.
bool newer(const BackupFile& a, const BackupFile& b) {
  if (a.modTime.tv_sec != b.modTime.tv_sec) return a.modTime.tv_sec > b.modTime.tv_sec;
  return a.modTime.tv_nsec > b.modTime.tv_nsec;
}

// Only the names run_backup gives its archives: prefix, the timestamp's
// digits, ".tar.gz". A looser pattern would take in another label that
// begins with this one ("a.com" and "a.com-staging.io").
bool isArchiveName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".tar.gz";
  // The length must exceed both parts together, so at least one digit is present; all_of alone
  // would accept an empty middle.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ok tells a directory that could not be opened from one without matches.
std::vector<std::string> matchingNames(const std::string& directory, const std::string& prefix, bool& ok) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  ok = dir != nullptr;
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (isArchiveName(name, prefix)) names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

}  // namespace

int pruneLocalBackupRetention(const std::string& directory, std::string_view scope, std::string_view label,
                              int keep) {
  // Zero or a negative keep deletes nothing rather than everything, and makes the casts to size_t
  // below sound.
  if (keep < 1) return 0;
  bool listed = false;
  std::vector<std::string> names =
      matchingNames(directory, std::string(scope) + "-" + std::string(label) + "-", listed);
  if (!listed || names.size() <= static_cast<std::size_t>(keep)) return 0;

  std::vector<BackupFile> candidates;
  for (const std::string& name : names) {
    BackupFile file{directory + "/" + name};
    struct stat st {};
    // A link is judged as itself: deleting it never touches what it names.
    if (lstat(file.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    file.modTime = st.st_mtim;
    candidates.push_back(std::move(file));
  }
  // Counted again because entries may have been skipped: 11 names with one directory leave 10
  // files, and keep 10 then deletes none.
  if (candidates.size() <= static_cast<std::size_t>(keep)) return 0;
  std::sort(candidates.begin(), candidates.end(), newer);

  int deleted = 0;
  // With 12 files and keep 10, indexes 10 and 11 go.
  for (std::size_t i = static_cast<std::size_t>(keep); i < candidates.size(); ++i) {
    if (unlink(candidates[i].path.c_str()) == 0) ++deleted;
  }
  return deleted;
}

}  // namespace qm
