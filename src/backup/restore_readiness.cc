/*
 * Checks whether a backup archive can serve a restore of a site, by opening it and reading its
 * entry names. restoreReadiness settles the site, checks the archive path against the backup root,
 * opens the archive and walks it through surveyRestoreArchive. The callback sends names a restore
 * would take to ReadinessGroups, which notes the kinds of content seen, and the others to
 * LeftOutEntries. Both are read only after the walk, when the report is put together.
 */
#include <array>

#include "backup/restore.h"
#include "base/path.h"
#include "base/text.h"
#include "core/site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::string_view kFailed = "restore readiness verification failed: ";
// The position is the link to seen_: add sets flag g for the name at index g, so both must change
// together.
constexpr std::array<std::string_view, 4> kGroupNames = {"site files", "quillMere metadata/config",
                                                         "database dump hints", "mail data hints"};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

// The added slash keeps siblings out: with root "/b", "/b/x.tar.gz" passes while "/b2/x.tar.gz"
// and "/b" itself do not. backupRoot is to come without a trailing slash.
bool archiveInBackupRoot(std::string_view path, std::string_view backupRoot) {
  return cleanAnyPath(path).starts_with(std::string(backupRoot) + "/");
}

void ReadinessGroups::add(std::string_view entryName) {
  // Names are lowered here, so hints must be lower case to match.
  const std::string name = toLower(trimSpace(entryName));
  auto any = [&](std::initializer_list<std::string_view> hints) {
    for (std::string_view hint : hints) {
      // An empty hint would be found in every name, so an empty domain_ must not count.
      if (!hint.empty() && contains(name, hint)) return true;
    }
    return false;
  };
  // Flags only ever go up, and one name may raise several: "etc/postfix/config" sets groups 1 and
  // 3.
  seen_[0] = seen_[0] || any({"public", domain_, "www"});
  seen_[1] = seen_[1] || any({"etc/quillmere", "metadata", "config"});
  seen_[2] = seen_[2] || any({"mysql", "mariadb", "postgres", ".sql"});
  seen_[3] = seen_[3] || any({"vmail", "mail", "dovecot", "postfix"});
}

std::vector<std::string> ReadinessGroups::components() const {
  std::vector<std::string> out;
  for (std::size_t g = 0; g < kGroupNames.size(); ++g) {
    if (seen_[g]) out.emplace_back(kGroupNames[g]);
  }
  if (out.empty()) out.emplace_back("generic archive entries");
  return out;
}

Result<std::string> restoreReadiness(const CapabilityPayload& payload, const RestorePaths& paths) {
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  std::string_view given = trimSpace(payload.archivePath);
  if (given.empty()) return fail("archivePath is required for restore readiness verification");
  // C path calls stop at a NUL, so the path opened could differ from the one checked.
  if (given.find('\0') != std::string_view::npos) return fail("restore archive path must not hold a NUL byte");
  if (!archiveInBackupRoot(given, paths.backupRoot)) {
    return fail("restore readiness verification requires an archive under " + paths.backupRoot);
  }
  // The same archive, and the same part of it, as the restore would take.
  RestoreArchive archive = QM_TRY(openRestoreArchive(
      cleanAnyPath(given), domain, paths,
      {std::string(kFailed) + "archive is not readable", std::string(kFailed) + "archive path points to a directory"}));

  // Listed as a stream through libarchive rather than from a listing
  // program's captured output, which is cut at the runner's output limit:
  // the count stays right and memory flat however many entries there are.
  std::int64_t entries = 0;
  ReadinessGroups groups(domain);
  LeftOutEntries leftOut(archive.siteTree);
  Status listed = surveyRestoreArchive(archive, [&](std::string_view name, bool restored) {
    if (trimSpace(name).empty()) return;
    if (!restored) {
      leftOut.add(name);
      return;
    }
    ++entries;
    groups.add(name);
  });
  // Tested before the count, since a failed read may also leave zero entries and would pass for an
  // empty archive.
  if (!listed) return failWrap(std::string(kFailed) + "tar metadata could not be read", listed.error());
  if (entries == 0 && !archive.siteTree.empty()) return fail(noSiteTreeError(archive, domain));
  if (entries == 0) return fail(std::string(kFailed) + "archive contains no entries");
  std::string out = "restore readiness verified for " + domain + ": archive=" + archive.path +
                    " size=" + std::to_string(archive.size) + " bytes entries=" + std::to_string(entries) +
                    " components=" + joined(groups.components()) + "; no live files were changed";
  if (leftOut.count() > 0) out += "\n" + leftOut.text();
  return out;
}

Result<std::string> capabilityRestoreReadiness(CapabilityPayload payload) { return restoreReadiness(payload, {}); }

}  // namespace qm
