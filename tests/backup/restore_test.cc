#include "backup/restore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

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
    ReadinessGroups groups("example.com");
    for (const std::string& e : c.entries) groups.add(e);
    std::string got;
    for (const std::string& name : groups.components()) got += (got.empty() ? "" : ", ") + name;
    EXPECT_EQ(got, c.want);
  }
}

class RestoreReadiness : public ::testing::Test {
 protected:
  test::TempDir tmp;
  RestorePaths paths{.backupRoot = (tmp.path() / "backups").string()};

  void SetUp() override { fs::create_directories(tmp.path() / "backups/site"); }

  Result<std::string> check(const std::string& archive, const std::string& domain = "example.com") {
    CapabilityPayload payload;
    payload.hostname = domain;
    payload.archivePath = archive;
    return restoreReadiness(payload, paths);
  }
};

TEST_F(RestoreReadiness, ReportsSizeEntriesAndComponents) {
  tmp.write("src/www/example.com/public/index.html", "<h1>hi</h1>");
  tmp.write("src/www/example.com/db.sql", "select 1;");
  const std::string archive = paths.backupRoot + "/site/x.tar.gz";
  ASSERT_TRUE(test::tarGz(archive, tmp.path() / "src", "www"));
  auto got = check("  " + paths.backupRoot + "/site/../site/x.tar.gz ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "restore readiness verified for example.com: archive=" + archive + " size=" +
                      std::to_string(fs::file_size(archive)) +
                      " bytes entries=5 components=site files, database dump hints; no live files were changed");
}

TEST_F(RestoreReadiness, Refusals) {
  tmp.write("backups/not-gzip.tar.gz", "plain text, not gzip");
  const std::string empty = paths.backupRoot + "/empty.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + empty + " -T /dev/null").c_str()), 0);
  const std::string failed = "restore readiness verification failed: ";
  struct Case {
    std::string archive, domain, error;
  };
  const Case cases[] = {
      {"", "example.com", "archivePath is required for restore readiness verification"},
      {" \t", "example.com", "archivePath is required for restore readiness verification"},
      {paths.backupRoot + "/x.tar.gz", "", "domain is required"},
      {paths.backupRoot + "/../x.tar.gz", "example.com",
       "restore readiness verification requires an archive under " + paths.backupRoot},
      {paths.backupRoot + "-old/x.tar.gz", "example.com",
       "restore readiness verification requires an archive under " + paths.backupRoot},
      {paths.backupRoot + "/site", "example.com", failed + "archive path points to a directory"},
      {empty, "example.com", failed + "archive contains no entries"},
  };
  for (const Case& c : cases) {
    auto got = check(c.archive, c.domain);
    ASSERT_FALSE(got) << c.archive;
    EXPECT_EQ(got.error().message(), c.error) << c.archive;
  }
  auto missing = check(paths.backupRoot + "/missing.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(failed + "archive is not readable: ")) << missing.error().message();
  auto notGzip = check(paths.backupRoot + "/not-gzip.tar.gz");
  ASSERT_FALSE(notGzip);
  EXPECT_TRUE(notGzip.error().message().starts_with(failed + "tar metadata could not be read: "))
      << notGzip.error().message();
}

}  // namespace
}  // namespace qm
