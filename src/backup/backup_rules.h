// The pure rules of a backup: where a storage target puts the archive, the
// label and name of the archive, and the duration text of the output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

inline constexpr std::string_view kBackupRoot = "/var/backups/quillmere";
inline constexpr std::string_view kDefaultStorageTarget = "local://account-backups";
// What a server backup archives when no site is named.
inline constexpr std::string_view kWebTree = "/var/www";
// The cPanel import's folders below the backup root: the uploads and their
// staging. Anyone's archive can land there under any name, so no backup is
// written there and no restore reads from there.
inline constexpr std::array<std::string_view, 2> kImportFolders = {"imports", "imported"};

enum class BackupTargetKind { local, googleDrive, other };

struct BackupTarget {
  std::string text;  // as sent, or the default
  BackupTargetKind kind = BackupTargetKind::other;
  std::string directory;  // where the archive is written
};

// Fails when a "local://" target climbs out of the backup root or leads into
// one of the import folders.
Result<BackupTarget> resolveBackupTarget(std::string_view storageTarget);

// Whether a cleaned path lies in one of the import folders below root.
bool inImportFolders(std::string_view cleanedPath, std::string_view backupRoot);

// The first non-blank of domain, hostname, siteId and serverId (else the
// scope), as a safe file part.
std::string backupLabel(std::string_view scope, const CapabilityPayload& payload);

// "scope-label-seconds.tar.gz".
std::string backupArchiveName(std::string_view scope, std::string_view label, std::int64_t unixSeconds);

// The scope and label of a name as backupArchiveName makes it.
struct BackupArchiveName {
  std::string scope;
  std::string label;
};
std::optional<BackupArchiveName> parseBackupArchiveName(std::string_view archiveName);

// Whether an archive file name, as backupArchiveName makes it, holds the
// site domain: a "site" archive labelled with that domain, or a "server" or
// "agency-server" archive labelled with it or with a label that names no
// site (the whole web tree). Any other name, another site's archive and
// files that are no backup of this capability (a cPanel upload) do not.
bool archiveCoversSite(std::string_view archiveName, std::string_view domain);

// The stored directory that holds the site in an archive it covers, "" for
// a site archive (restored whole, as it was made): in a server archive of
// the site root its domain, in one of the web tree "www/quillmere/<domain>".
std::string siteTreeInArchive(std::string_view archiveName, std::string_view domain);

// Whole seconds as "45s", "2m0s", "1h0m5s".
std::string backupDurationText(std::int64_t seconds);

}  // namespace qm
