#include <string_view>

#include "accounts/account_step.h"
#include "accounts/site_owner.h"
#include "backup/backup_rules.h"
#include "backup/restore.h"
#include "base/path.h"
#include "core/site.h"
#include "core/site_identity.h"
#include "host/archive_extract.h"
#include "host/user_ids.h"
#include "sites/site_dirs.h"

namespace qm {
namespace {

// The output names what the restore left out, up to this many entries.
constexpr std::size_t kSkippedShown = 50;

std::string skippedText(const std::vector<std::string>& skipped) {
  std::string out = "skipped " + std::to_string(skipped.size()) + " entries: ";
  for (std::size_t i = 0; i < skipped.size() && i < kSkippedShown; ++i) out += (i > 0 ? ", " : "") + skipped[i];
  if (skipped.size() > kSkippedShown) out += ", and " + std::to_string(skipped.size() - kSkippedShown) + " more";
  return out;
}

// Whatever owners the archive names, the site's files belong to its
// account, root or the web server; any other owner or group would hand
// them (and, through nginx's owner check, what their links point at) to
// someone else.
Result<OwnerRule> siteOwnerRule(const Site& site) {
  const std::string account = QM_TRY(siteFilesAccount(site));
  OwnerRule rule;
  rule.uid = QM_TRY(userIdOf(account));
  rule.gid = QM_TRY(groupIdOf(siteUserGroup(account)));
  const uid_t webUser = QM_TRY(userIdOf(std::string(kWebServerGroup)));
  const gid_t webGroup = QM_TRY(groupIdOf(std::string(kWebServerGroup)));
  rule.keptUids = {0, rule.uid, webUser};
  rule.keptGids = {0, rule.gid, webGroup};
  return rule;
}

Result<std::string> restoreBackup(const CapabilityPayload& payload, const RestorePaths& paths) {
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  const std::string& sent = payload.archivePath;
  if (sent.empty()) return fail("archivePath is required for restore");
  // The path is checked, and then opened, as one text: a NUL would end it early.
  if (sent.find('\0') != std::string::npos) return fail("restore archive path must not hold a NUL byte");
  if (!archiveInBackupRoot(sent, paths.backupRoot)) {
    return fail("restore archive must live under " + paths.backupRoot);
  }
  RestoreArchive archive = QM_TRY(openRestoreArchive(
      cleanAnyPath(sent), domain, paths, {"restore failed", "restore failed: archive path points to a directory"}));
  // From a server archive only the site's own tree comes back; the rest is
  // named, and an archive without it is refused before anything changes.
  LeftOutEntries leftOut(archive.siteTree);
  if (!archive.siteTree.empty()) {
    std::size_t taken = 0;
    QM_TRY_CTX(surveyRestoreArchive(archive, [&](std::string_view name, bool restored) {
      if (restored) ++taken;
      else leftOut.add(name);
    }), "restore failed");
    if (taken == 0) return fail(noSiteTreeError(archive, domain));
  }

  const std::string& root = site.root;
  const OwnerRule owners = QM_TRY_CTX(siteOwnerRule(site), "restore failed");
  ConfinedDir target = QM_TRY(openSiteDir(root, 0755));
  // The site user can write below its root: entries are made beneath the
  // root's descriptor, never through a link, and never outside it. Modes
  // and links come back as they were backed up; owners as the rule allows.
  std::vector<std::string> skipped;
  QM_TRY_CTX(extractTarGzSafe(std::move(archive.file), archive.path, target,
                              {.keepOwners = true, .owners = &owners, .makeLinks = true, .requireGzip = true,
                               .skipped = &skipped, .onlyBelow = archive.siteTree}),
             "restore failed");

  // The control plane reads the first line; what was not restored follows.
  std::string out = "restored " + domain + " from " + sent;
  if (leftOut.count() > 0) out += "\n" + leftOut.text();
  if (!skipped.empty()) out += "\n" + skippedText(skipped);
  return out;
}

}  // namespace

Result<std::string> capabilityRestoreBackup(CapabilityPayload payload) { return restoreBackup(payload, {}); }

}  // namespace qm
