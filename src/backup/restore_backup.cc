#include "backup/restore.h"
#include "host/archive_extract.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"

namespace qm {
namespace {

Result<std::string> restoreBackup(const CapabilityPayload& payload, const RestorePaths& paths) {
  const std::string domain = QM_TRY(normalizeDomain(payloadSiteDomain(payload)));
  const std::string& archive = payload.archivePath;
  if (archive.empty()) return fail("archivePath is required for restore");
  if (!archiveInBackupRoot(archive, paths.backupRoot)) {
    return fail("restore archive must live under " + paths.backupRoot);
  }
  ConfinedDir target = QM_TRY(openSiteDir(siteRoot(domain), 0755));
  // The site user can write below its root: entries are made beneath the
  // root's descriptor, never through a link, and never outside it. Owners
  // and permission bits come back as they were backed up.
  QM_TRY_CTX(extractTarGzSafe(archive, target, {.keepOwners = true}), "restore failed");
  return "restored " + domain + " from " + archive;
}

}  // namespace

Result<std::string> capabilityRestoreBackup(CapabilityPayload payload) { return restoreBackup(payload, {}); }

}  // namespace qm
