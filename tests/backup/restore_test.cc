/*
 * Tests the readiness check, which tells whether an archive could be restored for a site without
 * touching live files. A request passes through checks of path, folder and name before the archive
 * is listed with tar; its entries are then sorted into component groups, and for server archives
 * those outside the site's tree are counted apart. The pure text rules are tested alone, the whole
 * check on real archives in a temporary backup root. A refusal names the first check that failed,
 * so each case has to pass the earlier ones.
 */
#include "backup/restore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The path is cleaned as text before it is compared, so account-backups/../x.tar.gz still lies
// inside while ../../etc/shadow does not. The root itself is not below the root, and a relative
// path is refused.
TEST(Restore, ArchiveMustLieBelowTheBackupRoot) {
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {"/var/backups/quillmere/site-example.com-1.tar.gz", true},
      {"/var/backups/quillmere/account-backups/../x.tar.gz", true},
      {"/var/backups/quillmere//./a/x.tar.gz", true},
      {"/var/backups/quillmere", false},
      {"/var/backups/quillmere/", false},
      {"/var/backups/quillmere/..", false},
      {"/var/backups/quillmere/../../etc/shadow", false},
      {"/var/backups/quillmere-old/x.tar.gz", false},
      {"var/backups/quillmere/x.tar.gz", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(archiveInBackupRoot(c.path, "/var/backups/quillmere"), c.inside) << c.path;
}

// Entry names are trimmed and compared without regard to case. One entry can suggest several
// groups, and the groups come out in a fixed order, not that of the entries. The generic group
// appears only when nothing else matched.
TEST(Restore, ReadinessComponents) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  };
  const Case cases[] = {
      {{"www/", "www/example.com/public/index.html", "www/example.com/db.sql"}, "site files, database dump hints"},
      {{"home/user/mailbox.txt"}, "mail data hints"},
      {{"data.bin"}, "generic archive entries"},
      {{" EXAMPLE.COM/readme "}, "site files"},
      {{"quillmere/mailboxes/a.json", "etc/quillmere/x", "var/lib/mysql/ibdata1"},
       "quillMere metadata/config, database dump hints, mail data hints"},
  };
  for (const Case& c : cases) {
    // A new object for each case, since the groups gather up what is added.
    ReadinessGroups groups("example.com");
    for (const std::string& e : c.entries) groups.add(e);
    std::string got;
    for (const std::string& name : groups.components()) got += (got.empty() ? "" : ", ") + name;
    EXPECT_EQ(got, c.want);
  }
}

class RestoreReadiness : public ::testing::Test {
 protected:
  // Must stay above paths: members are set up in the order of declaration, and paths reads the
  // folder name from tmp.
  test::TempDir tmp;
  RestorePaths paths{.backupRoot = (tmp.path() / "backups").string()};

  void SetUp() override { fs::create_directories(tmp.path() / "backups/site"); }

  Result<std::string> check(const std::string& archive, const std::string& domain = "example.com") {
    CapabilityPayload payload;
    // Only the hostname is filled in, so these tests also show that it serves as the domain when
    // that field is empty.
    payload.hostname = domain;
    payload.archivePath = archive;
    return restoreReadiness(payload, paths);
  }
};

TEST_F(RestoreReadiness, ReportsSizeEntriesAndComponents) {
  tmp.write("src/www/example.com/public/index.html", "<h1>hi</h1>");
  tmp.write("src/www/example.com/db.sql", "select 1;");
  const std::string archive = paths.backupRoot + "/site/site-example.com-1.tar.gz";
  ASSERT_TRUE(test::tarGz(archive, tmp.path() / "src", "www"));
  // The blanks and the site/../site detour are there on purpose: the report below must show the
  // cleaned path.
  auto got = check("  " + paths.backupRoot + "/site/../site/site-example.com-1.tar.gz ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "restore readiness verified for example.com: archive=" + archive + " size=" +
                      std::to_string(fs::file_size(archive)) +
                      " bytes entries=5 components=site files, database dump hints; no live files were changed");
}

TEST_F(RestoreReadiness, Refusals) {
  // The names fit a backup of example.com, so these cases get past the name check to the fault
  // they are meant to show.
  const std::string named = paths.backupRoot + "/site-example.com-";
  tmp.write("backups/site-example.com-2.tar.gz", "plain text, not gzip");
  const std::string empty = named + "3.tar.gz";
  // An empty list of names makes tar write a valid archive with no entries, which must be told
  // apart from an unreadable one.
  ASSERT_EQ(std::system(("tar -czf " + empty + " -T /dev/null").c_str()), 0);
  // A folder that carries an archive's name.
  fs::create_directories(named + "4.tar.gz");
  const std::string failed = "restore readiness verification failed: ";
  struct Case {
    std::string archive, domain, error;
  };
  const Case cases[] = {
      {"", "example.com", "archivePath is required for restore readiness verification"},
      {" \t", "example.com", "archivePath is required for restore readiness verification"},
      {named + "1.tar.gz", "", "domain is required"},
      {paths.backupRoot + "/../x.tar.gz", "example.com",
       "restore readiness verification requires an archive under " + paths.backupRoot},
      {paths.backupRoot + "-old/x.tar.gz", "example.com",
       "restore readiness verification requires an archive under " + paths.backupRoot},
      {named + "4.tar.gz", "example.com", failed + "archive path points to a directory"},
      {empty, "example.com", failed + "archive contains no entries"},
  };
  for (const Case& c : cases) {
    auto got = check(c.archive, c.domain);
    ASSERT_FALSE(got) << c.archive;
    EXPECT_EQ(got.error().message(), c.error) << c.archive;
  }
  auto missing = check(named + "5.tar.gz");
  ASSERT_FALSE(missing);
  // Only the start is compared, as the rest is the system's own wording.
  EXPECT_TRUE(missing.error().message().starts_with(failed + "archive is not readable: ")) << missing.error().message();
  auto notGzip = check(named + "2.tar.gz");
  ASSERT_FALSE(notGzip);
  // File 2 exists and can be opened, so the failure has to come from reading it as an archive.
  EXPECT_TRUE(notGzip.error().message().starts_with(failed + "tar metadata could not be read: "))
      << notGzip.error().message();
}

// Readiness refuses what the restore refuses: archives it would not take,
// from places it would not read them.
TEST_F(RestoreReadiness, OnlyArchivesTheRestoreWouldTake) {
  tmp.write("src/example.com/public/index.html", "hi");
  // Real archives with the site's files in them, so a refusal below can only come from the folder
  // or the name.
  for (const std::string rel : {"imports/site-example.com-1.tar.gz", "imported/cpmove-x.tar.gz/site-example.com-1.tar.gz",
                                "account-backups/site-example.com-1.tar.gz", "account-backups/site-other.com-1.tar.gz",
                                "account-backups/cpmove-example.com.tar.gz"}) {
    const fs::path path = fs::path(paths.backupRoot) / rel;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(test::tarGz(path.string(), tmp.path() / "src", "example.com"));
  }
  // Points to a folder that does hold a good archive, so the refusal through the link is not just
  // a missing file.
  fs::create_symlink(paths.backupRoot + "/account-backups", paths.backupRoot + "/linked");
  struct Case {
    std::string title, rel, error;
  };
  const std::string root = paths.backupRoot;
  const Case cases[] = {
      {"a cPanel upload under a backup's name", "imports/site-example.com-1.tar.gz",
       "restore archive " + root + "/imports/site-example.com-1.tar.gz lies in the cPanel import folders, "
       "which hold no backups"},
      {"an archive unpacked by an import", "imported/cpmove-x.tar.gz/site-example.com-1.tar.gz",
       "restore archive " + root + "/imported/cpmove-x.tar.gz/site-example.com-1.tar.gz lies in the cPanel "
       "import folders, which hold no backups"},
      {"another site's archive", "account-backups/site-other.com-1.tar.gz",
       "restore archive " + root + "/account-backups/site-other.com-1.tar.gz is not a backup of example.com"},
      {"no backup's name", "account-backups/cpmove-example.com.tar.gz",
       "restore archive " + root + "/account-backups/cpmove-example.com.tar.gz is not a backup of example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto got = check(root + "/" + c.rel);
    // On an unexpected success the report is printed, which tells what was accepted.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A link in the backup root is not followed to an archive elsewhere.
  auto linked = check(root + "/linked/site-example.com-1.tar.gz");
  ASSERT_FALSE(linked) << *linked;
  EXPECT_TRUE(linked.error().message().starts_with("restore readiness verification failed: archive is not readable: "))
      << linked.error().message();
  // The very file refused through the link passes under its real path.
  EXPECT_TRUE(check(root + "/account-backups/site-example.com-1.tar.gz"));
}

// A server archive is judged by the site's own tree in it, as the restore
// takes it, and names what a restore would leave out.
TEST_F(RestoreReadiness, ServerArchivesCountOnlyTheSitesTree) {
  // Packing www gives ten entries. Three are the site's: its folder, public and index.html. Five
  // lie elsewhere: three below other.com and two below www/html. The folders www and www/quillmere
  // lead to the site's tree and count on neither side.
  tmp.write("src/www/quillmere/example.com/public/index.html", "mine");
  tmp.write("src/www/quillmere/other.com/public/wp-config.php", "theirs");
  tmp.write("src/www/html/index.html", "default");
  const std::string whole = paths.backupRoot + "/server-server-1.tar.gz";
  ASSERT_TRUE(test::tarGz(whole, tmp.path() / "src", "www"));
  auto got = check(whole);
  ASSERT_TRUE(got) << got.error().message();
  // The wp-config.php of the other site must not show up in the components, and the second line
  // appears only because something was left out.
  EXPECT_EQ(*got, "restore readiness verified for example.com: archive=" + whole + " size=" +
                      std::to_string(fs::file_size(whole)) +
                      " bytes entries=3 components=site files; no live files were changed\n"
                      "left out 5 entries outside www/quillmere/example.com: www/html, www/quillmere/other.com");

  // Nothing of the site in it: refused, as the restore refuses it.
  auto absent = check(whole, "absent.com");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "restore archive " + whole +
                                          " holds no files of absent.com (nothing below www/quillmere/absent.com/)");
}

// A place is the path up to the first folder that leaves the way to the site's tree:
// www/html/index.html gives www/html, and quillmere/agent.env gives quillmere. Seven entries thus
// make five places, listed once each and sorted. The folder a.com.old is a place of its own, since
// names are compared whole.
TEST(Restore, LeftOutEntriesNameThePlaces) {
  LeftOutEntries none("www/quillmere/a.com");
  // With nothing left out the text is empty, so a report gets no second line.
  EXPECT_EQ(none.text(), "");
  LeftOutEntries left("www/quillmere/a.com");
  for (std::string name : {"www/quillmere/c.com/x", "www/html", "www/html/index.html", "www/quillmere/b.com",
                           "www/quillmere/b.com/public/wp-config.php", "www/quillmere/a.com.old/x",
                           "quillmere/agent.env"}) {
    left.add(name);
  }
  EXPECT_EQ(left.count(), 7u);
  EXPECT_EQ(left.text(), "left out 7 entries outside www/quillmere/a.com: quillmere, www/html, "
                         "www/quillmere/a.com.old, www/quillmere/b.com, www/quillmere/c.com");
  LeftOutEntries many("a.com");
  // 60 different places, more than the text will list.
  for (int i = 0; i < 60; ++i) many.add("site" + std::to_string(i) + "/x");
  // Sorted as text, site9 comes after site10 and even site59, so it ends the list. site50 would
  // sort before it, so its absence shows that places are dropped as they arrive, before the
  // sorting.
  EXPECT_TRUE(many.text().ends_with(", site9, and more places")) << many.text();
  EXPECT_EQ(many.text().find("site50"), std::string::npos) << many.text();
}

}  // namespace
}  // namespace qm
