// Restoring a site from an archive in the backup root, and the read-only
// readiness check that reports what an archive holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "core/capability_payload.h"

namespace qm {

// The cleaned path lies below the backup root (the root itself, a sibling
// like "/var/backups/quillmere-old" and a climb out with ".." do not).
bool archiveInBackupRoot(std::string_view path, std::string_view backupRoot);

// What the entry names suggest the archive holds, fed one name at a time.
class ReadinessGroups {
 public:
  explicit ReadinessGroups(std::string domain) : domain_(std::move(domain)) {}
  void add(std::string_view entryName);
  // In a fixed order; "generic archive entries" when nothing matched.
  std::vector<std::string> components() const;

 private:
  std::string domain_;
  bool seen_[4] = {};
};

struct RestorePaths {
  std::string backupRoot = "/var/backups/quillmere";
};

// The archive a restore of domain may read, and the part of it that holds
// the site. Restore and its readiness check choose it by the same rules.
struct RestoreArchive {
  std::string path;      // cleaned
  std::string siteTree;  // siteTreeInArchive: "" for the whole archive
  UniqueFd file;
  std::int64_t size = 0;
};

// The cleaned path (already known to lie below the backup root) must lie
// outside the import folders and be named as a backup of the site; it is
// then opened beneath the backup root without following a link, and must
// be a regular file. The rule errors name the archive; one that cannot be
// opened gives the open error after openFailure, a directory
// directoryFailure.
struct RestoreArchiveFailures {
  std::string open;
  std::string directory;
};
Result<RestoreArchive> openRestoreArchive(const std::string& cleaned, std::string_view domain,
                                          const RestorePaths& paths, const RestoreArchiveFailures& failures);

// Calls onEntry with each entry's name (cleaned, no leading "/") and whether a restore takes
// it (inside the site's tree); the directories on the way to the tree are
// not reported. The archive is read from its start and wound back after.
Status surveyRestoreArchive(const RestoreArchive& archive,
                            const std::function<void(std::string_view name, bool restored)>& onEntry);

// "restore archive <path> holds no files of <domain> (nothing below <tree>)".
std::string noSiteTreeError(const RestoreArchive& archive, std::string_view domain);

// What a restore from a server archive leaves out, named by the places it
// lay in (each name up to where it parts from the site's tree), for the
// output. Names come cleaned.
class LeftOutEntries {
 public:
  explicit LeftOutEntries(std::string siteTree);
  void add(std::string_view name);
  std::size_t count() const { return count_; }
  // "left out N entries outside <tree>: a, b", places in name order
  // (", and more places" past the shown ones); "" when nothing was left out.
  std::string text() const;

 private:
  std::string siteTree_;
  std::size_t count_ = 0;
  std::vector<std::string> places_;
  bool more_ = false;
};

Result<std::string> capabilityRestoreBackup(CapabilityPayload payload);
Result<std::string> capabilityRestoreReadiness(CapabilityPayload payload);
Result<std::string> restoreReadiness(const CapabilityPayload& payload, const RestorePaths& paths);

}  // namespace qm
