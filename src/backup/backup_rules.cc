#include "backup/backup_rules.h"

#include <algorithm>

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

bool archiveCoversSite(std::string_view archiveName, std::string_view domain) {
  constexpr std::string_view suffix = ".tar.gz";
  if (!archiveName.ends_with(suffix)) return false;
  std::string_view rest = archiveName.substr(0, archiveName.size() - suffix.size());
  std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == rest.size()) return false;
  std::string_view digits = rest.substr(dash + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  rest = rest.substr(0, dash);
  for (std::string_view scope : {"site", "server", "agency-server"}) {
    if (!rest.starts_with(scope) || rest.size() <= scope.size() + 1 || rest[scope.size()] != '-') continue;
    std::string_view label = rest.substr(scope.size() + 1);
    if (label == domain) return true;
    // A site archive holds the site its label names; a server archive whose
    // label is a domain holds that one site only.
    if (scope == "site") return false;
    Result<std::string> named = normalizeDomain(label);
    if (!named || *named != label) return true;
  }
  return false;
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
