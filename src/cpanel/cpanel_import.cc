/*
 * Unpacks a cPanel backup into a staging folder, works out which account folder and domain it
 * holds, and imports its parts in turn into one report. cpanelImport makes the checks that can
 * refuse the archive and owns the staging folder; importCpanelComponents then handles files,
 * databases, the WordPress database user, DNS, mail and last the site account with its web server
 * entry. A failed check ends the import with an error, while a failed files step, for example,
 * becomes a report line and the later parts still run. A dry run extracts the archive too, because
 * its counts come from the unpacked tree.
 */
#include "cpanel/cpanel_import.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "accounts/site_account.h"
#include "accounts/site_account_record.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/human_bytes.h"
#include "base/path.h"
#include "base/text.h"
#include "cpanel/cpanel_databases.h"
#include "cpanel/cpanel_dns.h"
#include "cpanel/cpanel_files.h"
#include "cpanel/cpanel_mail.h"
#include "cpanel/dump_loader.h"
#include "host/archive_extract.h"
#include "host/file_reads.h"
#include "host/tree_scan.h"
#include "sites/host_name_owner.h"
#include "sites/nginx_site.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"
#include "core/site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

// Upper bound on what parseDomainFromFile reads, 1048576 bytes; a domain line beyond that point is
// not seen.
constexpr std::size_t kDomainFileLimit = 1024 * 1024;

const std::vector<std::string> kNextSteps = {
    "Review imported files, databases, DNS records, and mailboxes.",
    "Point DNS to this server only after validation.",
    "Queue SSL issuance once the domain resolves to the restored site.",
};

// Strips both kinds of quote from each end on its own, so the pair need not match: "example.com'
// gives example.com. Quotes inside the text stay.
std::string stripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

void add(CpanelImportReport& report, std::string component, std::string status, std::string detail) {
  report.components.push_back({std::move(component), std::move(status), std::move(detail)});
}

void importFiles(CpanelImportReport& report, const std::string& stagingFolder, const std::string& webRoot,
                 const std::string& root) {
  if (webRoot.empty()) {
    add(report, "files", "skipped", "No public_html or www folder found in archive.");
    return;
  }
  // Set before the dry-run test and the copy, so the report names the source folder even when the
  // restore fails; it stays unset only when the archive has no web folder.
  report.filesRoot = archiveRelative(stagingFolder, webRoot);
  if (report.dryRun) {
    TreeSummary sum = summarizeTree(webRoot);
    add(report, "files", "ready",
        "Found " + std::to_string(sum.files) + " files (" + humanBytes(sum.bytes) + ") ready for " + root + ".");
    return;
  }
  if (Status done = restoreCpanelFiles(webRoot, report.domain); !done) {
    add(report, "files", "failed", done.error().message());
    return;
  }
  add(report, "files", "imported", "Restored website files into " + root + "/public.");
}

// Expects the files step to have run already, since the account step takes over the tree that step
// left to root. Each stage depends on the one before: no virtual host is written unless the
// account was both made and recorded.
void importSite(CpanelImportReport& report, bool haveWebRoot, const std::string& root,
                const CapabilityPayload& payload) {
  if (report.dryRun) {
    add(report, "webserver", "ready", "Dry-run only; nginx virtual host was not changed.");
    return;
  }
  auto user = ensureSiteRuntimeUser(Site{report.domain, root}, accountRequestOf(payload));
  if (!user) {
    add(report, "site-user", "failed", user.error().message());
    // With no web folder in the archive there are no files to hand over and no virtual host to
    // skip, so the account failure is the whole story.
    if (!haveWebRoot) return;
    // The tree stays root's and closed to others. The web server step would
    // make the site's account on its own and hand the tree to it: it waits
    // for an import whose account step succeeds.
    add(report, "files", "skipped",
        "Website files in " + root + "/public were not handed over to the site user; they stay private to "
        "root.");
    add(report, "webserver", "skipped", "Site account step failed; nginx virtual host was not changed.");
    return;
  }
  // As create_site does: from here on the site's own account is this one.
  if (Status recorded = recordSiteAccount(report.domain, *user); !recorded) {
    add(report, "site-user", "failed", recorded.error().message());
    return;
  }
  add(report, "site-user", "imported",
      "Configured locked site runtime user " + *user + ". SFTP or shell access can be enabled from the panel.");
  // An archive holding, say, just databases or mail still gets its runtime user, but no virtual
  // host, as no public folder was restored for it to serve.
  if (!haveWebRoot) return;
  Status site = writeNginxSite(report.domain, {report.domain}, root + "/public", false, 0, kRuntimePhpFpm, "");
  if (!site) {
    add(report, "webserver", "failed", site.error().message());
  } else {
    add(report, "webserver", "imported", "Created nginx virtual host for imported site.");
  }
}

// Removes one staging folder when the import returns, by any path.
class StagingCleanup {
 public:
  // Keeps a reference to the staging directory, which must therefore outlive this object; in
  // cpanelImport it is declared earlier and so destroyed later. The name is held by value.
  StagingCleanup(const ConfinedDir& staging, std::string name) : staging_(staging), name_(std::move(name)) {}
  // A copy would remove the folder as soon as either object died, while the import might still be
  // reading it.
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() { (void)staging_.removeTree(name_); }

 private:
  const ConfinedDir& staging_;
  std::string name_;
};

}  // namespace

// The suffix is tested in the form it has after safeFilePart, and 7 is the length of "-tar-gz":
// "backup-tar-gz" has 13 characters and becomes "backup". Different archives can end up with the
// same name, which is why cpanelImport empties the folder before using it.
std::string cpanelStagingName(std::string_view archiveFileName) {
  std::string name = safeFilePart(archiveFileName);
  if (name.ends_with("-tar-gz")) name.resize(name.size() - 7);
  return name;
}

std::string detectCpanelAccountRoot(const std::string& stagingFolder) {
  // The staging folder goes first, so an archive packed without a top folder is recognised before
  // its subfolders are tried. If the listing fails, it remains the one candidate.
  std::vector<std::string> candidates = {stagingFolder};
  if (auto dir = ConfinedDir::open(stagingFolder)) {
    if (auto entries = dir->list("")) {
      for (const ConfinedDir::Entry& e : *entries) {
        if (S_ISDIR(e.type)) candidates.push_back(stagingFolder + "/" + e.name);
      }
    }
  }
  for (const std::string& candidate : candidates) {
    if (!firstExistingDir({candidate + "/homedir", candidate + "/mysql", candidate + "/dnszones"}).empty()) {
      return candidate;
    }
  }
  // Falls back to the staging folder when nothing matches, so callers get a usable path and the
  // components report what they did not find.
  return stagingFolder;
}

std::string parseDomainFromText(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {"main_domain:", "main_domain=", "dns=", "domain:", "domain="};
  for (const std::string& raw : splitOn(text, '\n')) {
    std::string_view line = trimSpace(raw);
    const std::string lower = toLower(line);
    for (std::string_view prefix : kPrefixes) {
      // The prefix is compared in lower case but the value is cut from the line as written.
      // Main_Domain: "Example.com" matches the 12-character "main_domain:", and trimming and
      // unquoting leave Example.com for normalizeDomain. A value that it rejects does not end the
      // search; the first line with an acceptable one wins.
      if (!lower.starts_with(prefix)) continue;
      if (auto domain = normalizeDomain(stripQuotes(trimSpace(line.substr(prefix.size()))))) return *domain;
    }
  }
  return "";
}

std::string parseDomainFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text(kDomainFileLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to the bytes really read; otherwise the zero bytes it was filled with would
  // become part of the last line.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parseDomainFromText(text);
}

// The account's own settings files are asked first, in this order, and zone file names serve only
// when none of them yields a domain.
std::string detectCpanelDomain(const std::string& accountRoot) {
  for (const char* rel : {"/userdata/main", "/cp/userdata/main", "/cp/user"}) {
    if (std::string domain = parseDomainFromFile(accountRoot + rel); !domain.empty()) return domain;
  }
  if (auto dir = ConfinedDir::open(accountRoot + "/dnszones")) {
    if (auto entries = dir->list("")) {
      for (const ConfinedDir::Entry& e : *entries) {
        // Dropping the three characters of ".db" turns example.com.db into example.com. The name
        // is returned as found; cpanelTargetDomain normalises it.
        if (e.name.ends_with(".db")) return e.name.substr(0, e.name.size() - 3);
      }
    }
  }
  return "";
}

std::string cpanelTargetDomain(std::string_view payloadDomain, std::string_view archiveDomain,
                               std::string_view archiveFileName) {
  std::string chosen;
  if (!trimSpace(payloadDomain).empty()) {
    chosen = payloadDomain;
  } else if (!trimSpace(archiveDomain).empty()) {
    chosen = archiveDomain;
  } else {
    chosen = safeFilePart(archiveFileName) + ".imported";
  }
  // A payload domain that cannot be normalised does not give way to the archive's: the choice is
  // already made, and its safe form with ".imported" added becomes the target.
  if (auto domain = normalizeDomain(chosen)) return *domain;
  return safeFilePart(chosen) + ".imported";
}

CpanelImportReport importCpanelComponents(const std::string& archive, const std::string& stagingFolder,
                                          const CapabilityPayload& payload) {
  CpanelImportReport report;
  report.archive = archive;
  const std::string account = detectCpanelAccountRoot(stagingFolder);
  report.accountRoot = archiveRelative(stagingFolder, account);
  // Built from the same inputs as the target in cpanelImport, so the name that passed the checks
  // there is the one imported here.
  report.domain = cpanelTargetDomain(payload.domain, detectCpanelDomain(account), baseName(archive));
  report.dryRun = payload.dryRun;
  report.nextSteps = kNextSteps;
  const std::string root = siteRoot(report.domain);
  if (!report.dryRun) report.extractedTo = root;

  const std::string webRoot =
      firstExistingDir({account + "/homedir/public_html", account + "/public_html", account + "/homedir/www"});
  importFiles(report, stagingFolder, webRoot, root);

  DatabaseRestore databases = restoreCpanelDatabases(stagingFolder, account, report.domain, report.dryRun);
  report.databases = databases.names;
  // Moves out the report lines alone; databases.claimed is still needed for the WordPress step
  // below.
  for (ImportComponentReport& line : databases.lines) report.components.push_back(std::move(line));

  // Needs the copied public folder and the database results, so it comes after both steps and has
  // nothing to work on in a dry run.
  if (!report.dryRun && !webRoot.empty()) {
    auto publicDir = openSiteDir(root + "/public");
    if (publicDir) {
      report.components.push_back(ensureImportedWordPressDatabaseUser(*publicDir, report.domain, databases.claimed));
    } else {
      add(report, "wordpress", "skipped", "No readable WordPress config found for database grants.");
    }
  }

  DnsRestore dns = restoreCpanelDNS(account, report.domain, report.dryRun);
  report.dnsRecords = dns.records;
  report.components.push_back(std::move(dns.line));

  MailRestore mail = restoreCpanelMail(account, report.domain, report.dryRun);
  report.mailboxes = mail.mailboxes;
  report.aliases = mail.aliases;
  for (ImportComponentReport& line : mail.lines) report.components.push_back(std::move(line));

  // Comes last so that the copied tree stays private to root while databases and mail are being
  // loaded.
  importSite(report, !webRoot.empty(), root, payload);
  return report;
}

Result<std::string> cpanelImport(const CapabilityPayload& payload, const CpanelImportPaths& paths) {
  if (payload.archivePath.empty()) return fail("archivePath is required");
  const std::string archive = cleanAnyPath(payload.archivePath);
  // The path is cleaned before the comparison, and the added slash keeps out sibling folders: with
  // the default setting, /var/backups/quillmere/imports-old/a.tar.gz is refused.
  if (!archive.starts_with(paths.imports + "/")) {
    return fail("cPanel import archive must live under " + paths.imports);
  }
  // Root's own tree: the staging area is emptied by descriptor all the same.
  QM_TRY(makeDirs(paths.staging, 0750));
  ConfinedDir staging = QM_TRY(ConfinedDir::open(paths.staging));
  const std::string name = cpanelStagingName(baseName(archive));
  // Leftovers of an earlier run under this name would otherwise mix with the new archive and could
  // mislead the account and domain detection.
  QM_TRY(staging.removeTree(name));
  ConfinedDir folder = QM_TRY(staging.makeDirs(name, 0750));
  // Whatever the outcome, nothing of the archive stays staged: everything
  // the import keeps has been copied to its place by then.
  StagingCleanup cleanup(staging, name);
  QM_TRY_CTX(extractTarGzSafe(archive, folder), "cPanel archive extraction failed");
  const std::string target =
      cpanelTargetDomain(payload.domain, detectCpanelDomain(detectCpanelAccountRoot(folder.path())), baseName(archive));
  // The archive may choose a new site, never an existing one: its files,
  // databases and mail would replace another customer's.
  if (trimSpace(payload.domain).empty() && directoryExists(siteRoot(target))) {
    return fail("cPanel archive names the existing site " + target + "; give its domain to import into it");
  }
  // Nor a name another site serves, whoever names it.
  QM_TRY(checkHostNameFree(target, baseName(siteRoot(target))));
  // A killed import left its load account open; no load runs now.
  if (!payload.dryRun) lockLeftoverDumpLoadAccounts();
  // The JSON text is complete before cleanup's destructor removes the staging folder, so the
  // report can be built from files that are still there.
  return cpanelImportReportJson(importCpanelComponents(archive, folder.path(), payload));
}

// The empty braces select the default folders of CpanelImportPaths.
Result<std::string> capabilityCpanelImport(CapabilityPayload payload) { return cpanelImport(payload, {}); }

}  // namespace qm
