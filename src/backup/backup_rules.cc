#include "backup/backup_rules.h"

#include "base/path.h"
#include "base/text.h"
#include "core/site_identity.h"

namespace qm {

Result<BackupTarget> resolveBackupTarget(std::string_view storageTarget) {
  BackupTarget target;
  target.text = storageTarget.empty() ? std::string(kDefaultStorageTarget) : std::string(storageTarget);
  target.directory = std::string(kBackupRoot);
  std::string_view text = target.text;
  if (text.starts_with("local://")) {
    target.kind = BackupTargetKind::local;
    std::string joined = cleanAnyPath(std::string(kBackupRoot) + "/" + std::string(text.substr(8)));
    // ".." elements may lead anywhere once joined; the archive must stay below the root.
    if (!isWithinPath(kBackupRoot, joined)) {
      return fail("create backup target: " + target.text + " leads outside " + std::string(kBackupRoot));
    }
    target.directory = joined;
  } else if (text.starts_with("gdrive://")) {
    target.kind = BackupTargetKind::googleDrive;
  }
  return target;
}

std::string backupLabel(std::string_view scope, const CapabilityPayload& payload) {
  for (const std::string* field : {&payload.domain, &payload.hostname, &payload.siteId, &payload.serverId}) {
    if (!trimSpace(*field).empty()) return safeFilePart(*field);
  }
  return safeFilePart(scope);
}

std::string backupArchiveName(std::string_view scope, std::string_view label, std::int64_t unixSeconds) {
  return std::string(scope) + "-" + std::string(label) + "-" + std::to_string(unixSeconds) + ".tar.gz";
}

std::string backupDurationText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

}  // namespace qm
