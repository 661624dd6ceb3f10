/*
 * Decides where a backup archive is written and what it is called, and later judges from the name
 * alone which site it can restore. The name is the only record of scope and label:
 * backupArchiveName joins them, parseBackupArchiveName takes them apart, and both the coverage
 * check and the tree lookup rest on that parse. A change to the format therefore has to be made on
 * both sides.
 */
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
    if (inImportFolders(joined, kBackupRoot)) {
      return fail("create backup target: " + target.text + " leads into the cPanel import folders");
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

bool inImportFolders(std::string_view cleanedPath, std::string_view backupRoot) {
  // The trailing slash keeps a sibling such as "/var/backups/quillmere-old" from matching.
  const std::string root = std::string(backupRoot) + "/";
  if (!cleanedPath.starts_with(root)) return false;
  std::string_view rest = cleanedPath.substr(root.size());
  // Only the whole first element counts: "imports/a" matches, "imports-old/a" and "x/imports" do
  // not. Without a slash the entire rest is taken, so the folder itself matches.
  std::string_view first = rest.substr(0, rest.find('/'));
  return std::find(kImportFolders.begin(), kImportFolders.end(), first) != kImportFolders.end();
}

std::optional<BackupArchiveName> parseBackupArchiveName(std::string_view archiveName) {
  constexpr std::string_view suffix = ".tar.gz";
  if (!archiveName.ends_with(suffix)) return std::nullopt;
  std::string_view rest = archiveName.substr(0, archiveName.size() - suffix.size());
  // The last dash is the one before the seconds, since a label may hold dashes:
  // "site-my-shop.example-1700000000.tar.gz" gives the label "my-shop.example".
  std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
  std::string_view digits = rest.substr(dash + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  rest = rest.substr(0, dash);
  for (std::string_view scope : {"site", "server", "agency-server"}) {
    // The scope must be followed by a dash and at least one character of label, so "server-" is
    // refused.
    if (!rest.starts_with(scope) || rest.size() <= scope.size() + 1 || rest[scope.size()] != '-') continue;
    return BackupArchiveName{std::string(scope), std::string(rest.substr(scope.size() + 1))};
  }
  return std::nullopt;
}

namespace {

// A server archive labelled with a canonical domain holds that site's root.
bool labelNamesSite(const std::string& label) {
  Result<std::string> named = normalizeDomain(label);
  return named && *named == label;
}

}  // namespace

bool archiveCoversSite(std::string_view archiveName, std::string_view domain) {
  std::optional<BackupArchiveName> name = parseBackupArchiveName(archiveName);
  if (!name) return false;
  if (name->label == domain) return true;
  // A site archive holds the site its label names; a server archive whose
  // label is a domain holds that one site only.
  return name->scope != "site" && !labelNamesSite(name->label);
}

std::string siteTreeInArchive(std::string_view archiveName, std::string_view domain) {
  std::optional<BackupArchiveName> name = parseBackupArchiveName(archiveName);
  // A name that does not parse also gives "", the same as a site archive, so callers check
  // archiveCoversSite first.
  if (!name || name->scope == "site") return "";
  if (name->label == domain) return std::string(domain);
  // The web tree is stored under its base name, the sites below it as they lie.
  return baseName(kWebTree) + siteRoot(domain).substr(kWebTree.size());
}

std::string backupDurationText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are kept once there are hours: 3605 gives "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

}  // namespace qm
