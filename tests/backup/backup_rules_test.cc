/*
 * Tests the rules that tie backup targets, archive names and sites together, using text alone and
 * no files. A target resolves to a folder below the backup root, a label and a time make an
 * archive name, and that name later decides whether the archive covers a site and which tree
 * inside belongs to it. Naming and recognition must agree: if the name format changes, the checks
 * that read names have to change with it.
 */
#include "backup/backup_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

TEST(BackupTarget, Resolution) {
  struct Case {
    std::string target;
    BackupTargetKind kind;
    std::string directory;
  };
  const std::vector<Case> cases = {
      {"", BackupTargetKind::local, "/var/backups/quillmere/account-backups"},
      {"local://", BackupTargetKind::local, "/var/backups/quillmere"},
      {"local://a/../b", BackupTargetKind::local, "/var/backups/quillmere/b"},
      {"local://nightly//sites/", BackupTargetKind::local, "/var/backups/quillmere/nightly/sites"},
      {"gdrive://anything", BackupTargetKind::googleDrive, "/var/backups/quillmere"},
      {"s3://bucket", BackupTargetKind::other, "/var/backups/quillmere"},
      {" local://x", BackupTargetKind::other, "/var/backups/quillmere"},  // not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = resolveBackupTarget(c.target);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->directory, c.directory);
    // The text stays as given, uncleaned; only an empty target is replaced by the default it
    // stands for.
    EXPECT_EQ(t->text, c.target.empty() ? "local://account-backups" : c.target);
  }
}

// The check has to follow the cleaning and compare whole folder names: ../quillmere-other starts
// with the same characters as the root but lies beside it.
TEST(BackupTarget, ClimbingOutOfTheBackupRootIsRefused) {
  for (std::string target : {"local://..", "local://../quillmere-other", "local://a/../../..", "local://../../etc",
                             "local://x/../../quillmere2"}) {
    SCOPED_TRACE(target);
    auto t = resolveBackupTarget(target);
    ASSERT_FALSE(t.has_value()) << t->directory;
    // The message quotes the target as given, while the comparison uses the cleaned path.
    EXPECT_EQ(t.error().message(), "create backup target: " + target + " leads outside /var/backups/quillmere");
  }
}

// Cleaning comes first here too, so a/../imports/ is caught.
TEST(BackupTarget, ImportFoldersAreNoTarget) {
  for (std::string target : {"local://imports", "local://imported/x", "local://a/../imports/", "local://./imported"}) {
    SCOPED_TRACE(target);
    auto t = resolveBackupTarget(target);
    ASSERT_FALSE(t.has_value()) << t->directory;
    EXPECT_EQ(t.error().message(), "create backup target: " + target + " leads into the cPanel import folders");
  }
  // Only the exact names directly below the root are reserved; a longer name or a deeper folder
  // stays usable.
  for (std::string target : {"local://imports-old", "local://x/imports", "local://importsx"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(resolveBackupTarget(target).has_value());
  }
}

// The same rule for finished archive paths: the first folder below the root decides, and the
// import folder itself counts as inside.
TEST(BackupRules, InImportFolders) {
  struct Case {
    std::string title, path;
    bool in;
  };
  const Case cases[] = {
      {"an upload", "/var/backups/quillmere/imports/site-a.com-1.tar.gz", true},
      {"an import's staging", "/var/backups/quillmere/imported/cpmove-x.tar.gz/site-a.com-1.tar.gz", true},
      {"the folder itself", "/var/backups/quillmere/imports", true},
      {"a backup", "/var/backups/quillmere/account-backups/site-a.com-1.tar.gz", false},
      {"a backup in the root", "/var/backups/quillmere/site-a.com-1.tar.gz", false},
      {"a folder named alike", "/var/backups/quillmere/imports-old/site-a.com-1.tar.gz", false},
      {"deeper down", "/var/backups/quillmere/x/imports/site-a.com-1.tar.gz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(inImportFolders(c.path, "/var/backups/quillmere"), c.in);
  }
}

// The result is the path inside the archive where the site's files start. Empty means the whole
// archive belongs to the site; otherwise a restore has to keep to that tree. A server archive
// labelled with the domain holds the site at a.com, one labelled with anything else shown here
// holds it below www/quillmere.
TEST(BackupRules, SiteTreeInArchive) {
  struct Case {
    std::string title, name, tree;
  };
  const Case cases[] = {
      {"a site archive comes back whole", "site-a.com-1767225600.tar.gz", ""},
      {"a server archive of the site root", "server-a.com-1767225600.tar.gz", "a.com"},
      {"a server archive of the web tree", "server-server-1767225600.tar.gz", "www/quillmere/a.com"},
      {"an agency archive of the web tree", "agency-server-agency-server-1767225600.tar.gz", "www/quillmere/a.com"},
      {"a server archive labelled by an id", "server-srv-7-1767225600.tar.gz", "www/quillmere/a.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(siteTreeInArchive(c.name, "a.com"), c.tree);
  }
}

// The fields are tried in the order domain, hostname, site id, server id, and one of blanks counts
// as empty. The chosen text is made fit for a file name: Site 42 becomes site-42, and ../../etc is
// left as etc, so a label cannot add folders to the path.
TEST(BackupLabel, FirstNonBlankFieldAsSafeFilePart) {
  struct Case {
    std::string title;
    CapabilityPayload payload;
    std::string scope;
    std::string label;
  };
  // Takes the fields in the order in which they are tried.
  auto payload = [](std::string domain, std::string hostname, std::string siteId, std::string serverId) {
    CapabilityPayload p;
    p.domain = std::move(domain);
    p.hostname = std::move(hostname);
    p.siteId = std::move(siteId);
    p.serverId = std::move(serverId);
    return p;
  };
  const std::vector<Case> cases = {
      {"domain first", payload("Example.com", "h.example.com", "s1", "v1"), "site", "example.com"},
      {"blank domain skipped", payload("  ", "h.example.com", "s1", "v1"), "site", "h.example.com"},
      {"site id", payload("", " ", "Site 42", "v1"), "site", "site-42"},
      {"server id", payload("", "", "", "srv_01"), "server", "srv_01"},
      {"nothing given: the scope", payload("", "", "", ""), "agency-server", "agency-server"},
      {"unsafe text", payload("../../etc", "", "", ""), "site", "etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(backupLabel(c.scope, c.payload), c.label);
  }
  // Scope, label and time in seconds, joined by dashes; the label may hold dashes itself.
  EXPECT_EQ(backupArchiveName("site", "example.com", 1767225600), "site-example.com-1767225600.tar.gz");
}

// Hours are the largest unit, and the smaller ones are written even when zero. 90061 s is 25 hours
// (90000 s), 1 minute and 1 second, so it reads 25h1m1s and not as a day.
TEST(BackupDuration, Text) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"}, {45, "45s"}, {59, "59s"}, {60, "1m0s"}, {120, "2m0s"}, {3599, "59m59s"},
      {3600, "1h0m0s"}, {3605, "1h0m5s"}, {90061, "25h1m1s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(backupDurationText(seconds), text) << seconds;
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The label is what lies between the scope and the digits at the end, and it must match in full.
// In site-a.com-staging.io-1767225600.tar.gz it is a.com-staging.io, so the archive is not one of
// a.com. Server archives of the web tree hold many sites, so they cover this one too; whether its
// files are really inside has to be checked in the archive.
TEST(BackupRules, ArchiveCoversSite) {
  struct Case {
    std::string title, name;
    bool covers;
  };
  const std::string site = "a.com";
  const Case cases[] = {
      {"the site's own archive", "site-a.com-1767225600.tar.gz", true},
      {"another site's archive", "site-b.com-1767225600.tar.gz", false},
      {"a site whose name begins with this one's", "site-a.com-staging.io-1767225600.tar.gz", false},
      {"a site whose name ends with this one's", "site-xa.com-1767225600.tar.gz", false},
      {"a server archive of this site", "server-a.com-1767225600.tar.gz", true},
      {"a server archive of another site", "server-b.com-1767225600.tar.gz", false},
      {"a server archive of the web tree", "server-server-1767225600.tar.gz", true},
      {"an agency archive of the web tree", "agency-server-agency-server-1767225600.tar.gz", true},
      {"a server archive labelled by an id", "server-srv-7-1767225600.tar.gz", true},
      {"a cPanel upload", "cpanel-backup-tenant.tar.gz", false},
      {"no timestamp", "site-a.com-.tar.gz", false},
      {"a timestamp that is not digits", "site-a.com-12x.tar.gz", false},
      {"not gzip by name", "site-a.com-1767225600.tar", false},
      {"a trailing space", "site-a.com-1767225600.tar.gz ", false},
      {"no label", "site--1767225600.tar.gz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(archiveCoversSite(c.name, site), c.covers) << c.name;
  }
}

}  // namespace
}  // namespace qm
