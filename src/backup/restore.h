// Restoring a site from an archive in the backup root, and the read-only
// readiness check that reports what an archive holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

Result<std::string> capabilityRestoreBackup(CapabilityPayload payload);
Result<std::string> capabilityRestoreReadiness(CapabilityPayload payload);
Result<std::string> restoreReadiness(const CapabilityPayload& payload, const RestorePaths& paths);

}  // namespace qm
