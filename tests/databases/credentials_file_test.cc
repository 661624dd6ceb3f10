/*
 * Checks the JSON records kept for databases and for accounts: their exact text, their place,
 * their permissions and how they read back. Database records lie directly in the directory as
 * NAME.json, account records below it under accounts and the engine family, and the database
 * reader does not pick up the latter. Writers return the path or the file system's error, while
 * readers leave out unusable files and give an empty list for a missing directory. Tests that
 * touch the disk each work in a temporary directory of their own.
 */
#include "databases/credentials_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/json_reader.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// lstat looks at the path itself, so a symbolic link would not pass with the mode of its target.
// The mask drops the file type and keeps the permission, set-id and sticky bits.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The text is compared whole, which fixes the key order and the closing newline. Without a site
// the key is left out and not written as an empty string.
TEST(CredentialsFile, OneJsonLineWithKeysInOrder) {
  EXPECT_EQ(credentialsJson({"shop", "shop_user", "s3cret", "mariadb"}),
            "{\"database\":\"shop\",\"username\":\"shop_user\",\"password\":\"s3cret\",\"engine\":\"mariadb\"}\n");
}

TEST(CredentialsFile, SiteFollowsTheEngineWhenBound) {
  EXPECT_EQ(credentialsJson({"shop", "u", "pw", "mariadb", "a.example"}),
            "{\"database\":\"shop\",\"username\":\"u\",\"password\":\"pw\",\"engine\":\"mariadb\","
            "\"site\":\"a.example\"}\n");
}

TEST(CredentialsFile, RecordsReadBack) {
  test::TempDir tmp;
  const std::string dir = (tmp.path() / "creds").string();
  ASSERT_TRUE(writeCredentialsFile(dir, {"a_db", "a_user", "pw", "mariadb", "a.example"}));
  ASSERT_TRUE(writeCredentialsFile(dir, {"b_db", "b_user", "pw", "postgresql"}));
  tmp.write("creds/broken.json", "{not json\n", 0600);
  auto records = readCredentialsFiles(dir);
  // ASSERT, because the indexes below would run past the end of a shorter list. The broken file
  // has to be skipped without costing the two good records, which are expected in name order,
  // something a directory listing does not promise by itself.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].site, "a.example");
  EXPECT_EQ(records[1].database, "b_db");
  EXPECT_EQ(records[1].site, "");
  EXPECT_TRUE(readCredentialsFiles((tmp.path() / "missing").string()).empty());
}

TEST(CredentialsFile, AccountRecordsLiveByServerAndName) {
  test::TempDir tmp;
  const std::string dir = (tmp.path() / "creds").string();
  // The folder is the engine's family, while the record keeps the engine as it was given.
  auto path = writeAccountRecord(dir, {"shop_user", "mysql", "a.example"});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir + "/accounts/mysql/shop_user.json");
  EXPECT_EQ(test::readFile(*path), "{\"username\":\"shop_user\",\"engine\":\"mysql\",\"site\":\"a.example\"}\n");
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(modeOf(dir + "/accounts/mysql"), 0700u);
  // The same name on the other kind of server is another account with a file of its own, so the
  // first record stays as it is.
  ASSERT_TRUE(writeAccountRecord(dir, {"shop_user", "postgresql", ""}));
  EXPECT_EQ(test::readFile(dir + "/accounts/postgresql/shop_user.json"),
            "{\"username\":\"shop_user\",\"engine\":\"postgresql\"}\n");
  // A record is the account its file name and folder say, or none.
  tmp.write("creds/accounts/mysql/other.json", "{\"username\":\"dba\",\"engine\":\"mariadb\"}\n", 0600);
  // other.json fails because it names dba. This file has the right name, but its engine mariadb
  // belongs to the mysql folder, not to postgresql. Neither may appear in the list.
  tmp.write("creds/accounts/postgresql/dba.json", "{\"username\":\"dba\",\"engine\":\"mariadb\"}\n", 0600);
  auto accounts = readAccountRecords(dir);
  std::vector<std::string> seen;
  for (const DatabaseAccount& a : accounts) seen.push_back(a.username + "@" + a.engine + "/" + a.site);
  // Sorted here so that the comparison does not depend on the order in which the reader returns
  // the accounts.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"shop_user@mysql/a.example", "shop_user@postgresql/"}));
  // Database records stay where they were.
  EXPECT_TRUE(readCredentialsFiles(dir).empty());
  EXPECT_TRUE(readAccountRecords((tmp.path() / "missing").string()).empty());
}

// mariadb and mysql share a family, so an account recorded under either engine name is one and the
// same file.
TEST(CredentialsFile, EngineFamilies) {
  EXPECT_EQ(engineFamily("mariadb"), "mysql");
  EXPECT_EQ(engineFamily("mysql"), "mysql");
  EXPECT_EQ(engineFamily("postgresql"), "postgresql");
}

// Fixes the value after parsing and not its spelling in the file, since JSON allows several
// escapes for one character. The last two bytes of the password are a single UTF-8 letter.
TEST(CredentialsFile, PasswordReadsBackUnchanged) {
  const std::string password = "a'b\"c\\d$e$$f<&>\xC3\xA9";
  std::string line = credentialsJson({"db", "u", password, "postgresql"});
  // The first newline is also the last byte, so the record is exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto json = parseJson(line);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  EXPECT_EQ((*json)["password"].get<std::string>(), password);
  EXPECT_EQ((*json)["engine"].get<std::string>(), "postgresql");
}

TEST(CredentialsFile, WritesPrivateDirectoryAndFile) {
  test::TempDir tmp;
  const std::string dir = (tmp.path() / "etc/quillmere/database-credentials").string();
  auto path = writeCredentialsFile(dir, {"shop", "shop_user", "s3cret", "mysql"});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir + "/shop.json");
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(*path), 0600u);
  // Only the last directory is private; a parent made on the way keeps the usual 0755.
  EXPECT_EQ(modeOf(tmp.path() / "etc/quillmere"), 0755u);
  EXPECT_EQ(test::readFile(*path),
            "{\"database\":\"shop\",\"username\":\"shop_user\",\"password\":\"s3cret\",\"engine\":\"mysql\"}\n");
}

TEST(CredentialsFile, RewritesWholeAndTightensAnExistingDirectory) {
  test::TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "creds";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  // At 501 bytes the old file is longer than the new record, so overwriting it without cutting it
  // off would leave a tail of x behind the JSON. Its mode 0644 must not survive either.
  tmp.write("creds/shop.json", std::string(500, 'x') + "\n", 0644);

  auto path = writeCredentialsFile(dir.string(), {"shop", "u", "new", "mariadb"});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(test::readFile(*path),
            "{\"database\":\"shop\",\"username\":\"u\",\"password\":\"new\",\"engine\":\"mariadb\"}\n");
  // Nothing but the file itself is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(CredentialsFile, FileSystemErrorIsReturnedBare) {
  test::TempDir tmp;
  // A plain file in the path makes mkdir fail for every user. A failure built on permissions would
  // not occur when the tests run as root.
  tmp.write("blocker", "not a directory\n");
  const std::string dir = (tmp.path() / "blocker/creds").string();
  auto path = writeCredentialsFile(dir, {"shop", "u", "pw", "mariadb"});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "mkdir " + dir + ": not a directory");
}

}  // namespace
}  // namespace qm
