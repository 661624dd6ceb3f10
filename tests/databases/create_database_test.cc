#include "databases/create_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"
#include "databases/database_statements.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Stand-in clients on a private PATH. Each call appends "NAME [arg] [arg]..."
// to calls and keeps its standard input in stdin.N; the psql look-up prints
// the file "lookup"; a file "fail.NAME" makes NAME exit 3.
class CreateDatabase : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp.path() / "bin"); }

  void standIn(const std::string& name) {
    const std::string log = tmp.path().string();
    tmp.script("bin/" + name,
               "PATH=/usr/bin:/bin\n"
               "n=$(cat " + log + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + log + "/count\n"
               "{ printf '%s' " + name + "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                   log + "/calls\n"
               "cat > " + log + "/stdin.$n\n"
               "if [ -f " + log + "/fail." + name + " ]; then echo 'ERROR 1064 near secret' >&2; exit 3; fi\n"
               "case \"$*\" in *-At*) cat " + log + "/lookup 2>/dev/null ;; esac\n"
               "exit 0\n");
  }
  void installMysql() { standIn("mysql"); }
  void installPostgres() {
    standIn("sudo");
    tmp.script("bin/psql", "exit 0\n");
  }

  Result<std::string> run(CapabilityPayload p) {
    test::ScopedPath path((tmp.path() / "bin").string());
    return createDatabaseWithCredentialsIn(std::move(p), credsDir());
  }

  std::string credsDir() const { return (tmp.path() / "creds").string(); }
  std::string calls() const { return test::readFile(tmp.path() / "calls"); }
  std::string input(int n) const { return test::readFile(tmp.path() / ("stdin." + std::to_string(n))); }
  Json credentials(const std::string& database) const {
    auto j = parseJson(test::readFile(credsDir() + "/" + database + ".json"));
    EXPECT_TRUE(j.has_value());
    return j ? *j : Json();
  }

  static CapabilityPayload payload(std::string database, std::string user, std::string password,
                                   std::string engine) {
    CapabilityPayload p;
    p.databaseId = std::move(database);
    p.username = std::move(user);
    p.password = std::move(password);
    p.engine = std::move(engine);
    return p;
  }

  test::TempDir tmp;
};

const std::string kAwkward = "pa'ss\"wo\\rd$x$$y";

TEST_F(CreateDatabase, MariadbByDefault) {
  installMysql();
  auto out = run(payload(" Shop_DB ", "Shop_User", kAwkward, ""));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "created mariadb database shop_db and user shop_user; credentials stored at " + credsDir() +
                      "/shop_db.json");
  EXPECT_EQ(calls(), "mysql [--default-character-set=utf8mb4]\n");
  EXPECT_EQ(input(1), mysqlProvisionStatements("shop_db", "shop_user", kAwkward));
  Json c = credentials("shop_db");
  EXPECT_EQ(c.dump(), Json({{"database", "shop_db"}, {"username", "shop_user"}, {"password", kAwkward},
                            {"engine", "mariadb"}})
                          .dump());
}

TEST_F(CreateDatabase, MysqlEngineAndNameFallback) {
  installMysql();
  CapabilityPayload p = payload("  ", "app", "pw", "mysql");
  p.name = "Shop";
  auto out = run(p);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "created mysql database shop and user app; credentials stored at " + credsDir() + "/shop.json");
  EXPECT_EQ(credentials("shop")["engine"], "mysql");
}

TEST_F(CreateDatabase, GeneratedPasswordGoesToStdinAndFile) {
  installMysql();
  auto out = run(payload("shop", "app", "", "mariadb"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::string password = credentials("shop")["password"];
  ASSERT_EQ(password.size(), 24u);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(input(1), mysqlProvisionStatements("shop", "app", password));
  EXPECT_FALSE(contains(calls(), password));
}

TEST_F(CreateDatabase, PostgresNewDatabase) {
  installPostgres();
  auto out = run(payload("shop", "app", kAwkward, "postgresql"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "created postgresql database shop and user app; credentials stored at " + credsDir() + "/shop.json");
  EXPECT_EQ(calls(),
            "sudo [-n] [-u] [postgres] [psql] [-v] [ON_ERROR_STOP=1]\n"
            "sudo [-n] [-u] [postgres] [psql] [-At] [-v] [ON_ERROR_STOP=1] [-c] "
            "[SELECT 1 FROM pg_database WHERE datname = 'shop';]\n"
            "sudo [-n] [-u] [postgres] [psql] [-v] [ON_ERROR_STOP=1] [-c] [CREATE DATABASE \"shop\" OWNER \"app\";]\n"
            "sudo [-n] [-u] [postgres] [psql] [-v] [ON_ERROR_STOP=1] [-c] "
            "[ALTER DATABASE \"shop\" OWNER TO \"app\";]\n");
  EXPECT_EQ(input(1), pgRoleBlock("app", kAwkward));
  EXPECT_EQ(credentials("shop")["password"], kAwkward);
  EXPECT_EQ(credentials("shop")["engine"], "postgresql");
}

TEST_F(CreateDatabase, PostgresExistingDatabaseOnlyGetsItsOwner) {
  installPostgres();
  tmp.write("lookup", "1\n");
  auto out = run(payload("shop", "app", "pw", "postgresql"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::string log = calls();
  EXPECT_FALSE(contains(log, "CREATE DATABASE")) << log;
  EXPECT_TRUE(contains(log, "[ALTER DATABASE \"shop\" OWNER TO \"app\";]")) << log;
}

TEST_F(CreateDatabase, PostgresLookupWithWarningOnStandardError) {
  installPostgres();
  const std::string log = tmp.path().string();
  tmp.script("bin/sudo",
             "PATH=/usr/bin:/bin\n"
             "echo \"$*\" >> " + log + "/calls\n"
             "cat > /dev/null\n"
             "echo 'could not change directory to \"/root\": Permission denied' >&2\n"
             "case \"$*\" in *-At*) echo 1 ;; esac\n");
  auto out = run(payload("shop", "app", "pw", "postgresql"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(contains(calls(), "CREATE DATABASE")) << calls();
}

TEST_F(CreateDatabase, ClientMissingLeavesDatabasePending) {
  struct Case {
    std::string engine, message;
  } cases[] = {
      {"", "MySQL/MariaDB client not installed; control-plane database shop remains pending for server application"},
      {"mysql", "MySQL/MariaDB client not installed; control-plane database shop remains pending for server "
                "application"},
      {"postgresql", "PostgreSQL client not installed; control-plane database shop remains pending for server "
                     "application"},
  };
  standIn("sudo");  // sudo alone does not make PostgreSQL available
  for (const auto& c : cases) {
    auto out = run(payload("shop", "app", "pw", c.engine));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.message);
  }
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(credsDir()));
}

TEST_F(CreateDatabase, RefusalsComeBeforeAnyClient) {
  installMysql();
  installPostgres();
  struct Case {
    CapabilityPayload p;
    std::string error;
  } cases[] = {
      {payload("shop", "app", "pw", "MySQL"), "unsupported database engine: MySQL"},
      {payload("shop", "app", "pw", "postgres"), "unsupported database engine: postgres"},
      {payload("shop", "app", "pw", " mariadb"), "unsupported database engine:  mariadb"},
      {payload(std::string(49, 'a'), "app", "pw", ""), "invalid database identifier: " + std::string(49, 'a')},
      {payload("my-shop", "app", "pw", ""), "invalid database identifier: my-shop"},
      {payload("my.shop", "app", "pw", ""), "invalid database identifier: my.shop"},
      {payload("shop", "", "pw", ""), "invalid database identifier: "},
      {payload("", "app", "pw", ""), "invalid database identifier: "},
      // Identifiers are checked before the engine.
      {payload("my-shop", "app", "pw", "sqlite"), "invalid database identifier: my-shop"},
      {payload("Shop", "Root", "pw", "mariadb"), "reserved database identifier: root"},
      {payload("MySQL", "app", "pw", "mariadb"), "reserved database identifier: mysql"},
      {payload("shop", "postgres", "pw", "postgresql"), "reserved database identifier: postgres"},
      {payload("template1", "app", "pw", "postgresql"), "reserved database identifier: template1"},
      {payload("shop", "app", std::string("a\0b", 3), "postgresql"),
       "database password must not contain control characters"},
      {payload("shop", "app", "a\r\nb", "mariadb"), "database password must not contain control characters"},
  };
  for (auto& c : cases) {
    auto out = run(c.p);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(out.error().message(), c.error);
  }
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(credsDir()));
}

TEST_F(CreateDatabase, EngineIsRefusedWithoutLookingForAClient) {
  // With no client anywhere, a look-up would have answered "pending".
  auto out = run(payload("shop", "app", "pw", "MariaDB"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "unsupported database engine: MariaDB");
}

TEST_F(CreateDatabase, ClientFailureIsTheErrorAndCarriesNoPassword) {
  installMysql();
  installPostgres();
  tmp.write("fail.mysql", "");
  auto out = run(payload("shop", "app", "secret", "mariadb"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "mysql --default-character-set=utf8mb4 failed: exit status 3");

  tmp.write("fail.sudo", "");
  out = run(payload("shop", "app", "secret", "postgresql"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "sudo -n -u postgres psql -v ON_ERROR_STOP=1 failed: exit status 3");
  EXPECT_FALSE(fs::exists(credsDir()));
}

TEST_F(CreateDatabase, CredentialsFailureComesAfterTheDatabaseWork) {
  installMysql();
  tmp.write("creds", "a file where the directory should be\n");
  auto out = run(payload("shop", "app", "pw", "mariadb"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "mkdir " + credsDir() + ": not a directory");
  EXPECT_EQ(calls(), "mysql [--default-character-set=utf8mb4]\n");
}

}  // namespace
}  // namespace qm
