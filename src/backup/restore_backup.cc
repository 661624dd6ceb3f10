#include <string_view>

#include "backup/backup_rules.h"
#include "backup/restore.h"
#include "base/path.h"
#include "host/archive_extract.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"

namespace qm {
namespace {

// The output names what the restore left out, up to this many entries.
constexpr std::size_t kSkippedShown = 50;

std::string skippedText(const std::vector<std::string>& skipped) {
  if (skipped.empty()) return "";
  std::string out = "; skipped " + std::to_string(skipped.size()) + " entries: ";
  for (std::size_t i = 0; i < skipped.size() && i < kSkippedShown; ++i) out += (i > 0 ? ", " : "") + skipped[i];
  if (skipped.size() > kSkippedShown) out += ", and " + std::to_string(skipped.size() - kSkippedShown) + " more";
  return out;
}

Result<std::string> restoreBackup(const CapabilityPayload& payload, const RestorePaths& paths) {
  const std::string domain = QM_TRY(normalizeDomain(payloadSiteDomain(payload)));
  const std::string& sent = payload.archivePath;
  if (sent.empty()) return fail("archivePath is required for restore");
  // The path is checked, and then opened, as one text: a NUL would end it early.
  if (sent.find('\0') != std::string::npos) return fail("restore archive path must not hold a NUL byte");
  if (!archiveInBackupRoot(sent, paths.backupRoot)) {
    return fail("restore archive must live under " + paths.backupRoot);
  }
  const std::string archive = cleanAnyPath(sent);
  if (!archiveCoversSite(baseName(archive), domain)) {
    return fail("restore archive " + archive + " is not a backup of " + domain);
  }
  ConfinedDir target = QM_TRY(openSiteDir(siteRoot(domain), 0755));
  // The site user can write below its root: entries are made beneath the
  // root's descriptor, never through a link, and never outside it. Owners,
  // permission bits and links come back as they were backed up.
  std::vector<std::string> skipped;
  QM_TRY_CTX(extractTarGzSafe(archive, target,
                              {.keepOwners = true, .makeLinks = true, .requireGzip = true, .skipped = &skipped}),
             "restore failed");
  return "restored " + domain + " from " + sent + skippedText(skipped);
}

}  // namespace

Result<std::string> capabilityRestoreBackup(CapabilityPayload payload) { return restoreBackup(payload, {}); }

}  // namespace qm
