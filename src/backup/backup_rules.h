// The pure rules of a backup: where a storage target puts the archive, the
// label and name of the archive, and the duration text of the output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

inline constexpr std::string_view kBackupRoot = "/var/backups/quillmere";
inline constexpr std::string_view kDefaultStorageTarget = "local://account-backups";

enum class BackupTargetKind { local, googleDrive, other };

struct BackupTarget {
  std::string text;  // as sent, or the default
  BackupTargetKind kind = BackupTargetKind::other;
  std::string directory;  // where the archive is written
};

// Fails when a "local://" target climbs out of the backup root.
Result<BackupTarget> resolveBackupTarget(std::string_view storageTarget);

// The first non-blank of domain, hostname, siteId and serverId (else the
// scope), as a safe file part.
std::string backupLabel(std::string_view scope, const CapabilityPayload& payload);

// "scope-label-seconds.tar.gz".
std::string backupArchiveName(std::string_view scope, std::string_view label, std::int64_t unixSeconds);

// Whole seconds as "45s", "2m0s", "1h0m5s".
std::string backupDurationText(std::int64_t seconds);

}  // namespace qm
