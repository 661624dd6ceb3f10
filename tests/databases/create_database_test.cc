#include "databases/create_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"
#include "databases/credentials_file.h"
#include "databases/database_statements.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Stand-in clients on a private PATH. Each call appends "NAME [arg] [arg]..."
// to calls and keeps its standard input in stdin.N; a look-up (-At for psql,
// -N for mysql) prints the file "lookup.NAME", or that nothing exists; a file
// "fail.NAME" makes NAME's other calls exit 3.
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
               "case \"$*\" in *-At*|*' -N '*) cat " + log + "/lookup." + name + " 2>/dev/null || echo '" +
                   (name == "mysql" ? "0\n0" : "0|0") + "'; exit 0 ;; esac\n"
               "if [ -f " + log + "/fail." + name + " ]; then echo 'ERROR 1064 near secret' >&2; exit 3; fi\n"
               "exit 0\n");
  }
  void installMysql() { standIn("mysql"); }
  void installPostgres() {
    standIn("sudo");
    tmp.script("bin/psql", "exit 0\n");
  }

  // The payload is taken by value, so a test can alter its own copy and run it again. The
  // ScopedPath needs a name: an unnamed temporary would be gone before the call on the next line.
  Result<std::string> run(CapabilityPayload p) {
    test::ScopedPath path((tmp.path() / "bin").string());
    return createDatabaseWithCredentialsIn(std::move(p), credsDir());
  }

  // The fixture does not create this directory, so tests can take its absence as proof that
  // nothing was recorded.
  std::string credsDir() const { return (tmp.path() / "creds").string(); }
  // Tests that expect no client at all compare this with "", which relies on readFile giving an
  // empty string for a log that was never written.
  std::string calls() const { return test::readFile(tmp.path() / "calls"); }
  std::string input(int n) const { return test::readFile(tmp.path() / ("stdin." + std::to_string(n))); }
  // A record that is missing or unreadable fails the test here, but the caller still gets a
  // default Json, so the failure is reported instead of an error being dereferenced.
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

// Holds both kinds of quote, a backslash and single and doubled dollar signs: characters with a
// meaning in SQL strings, JSON, shell words or dollar quoting. A missed escape in any of these
// layers would change the password.
const std::string kAwkward = "pa'ss\"wo\\rd$x$$y";
// The log line of a mysql look-up. The statement is not among the arguments because it comes
// through standard input, which is why tests find it in input(1).
const std::string kMysqlLookup = "mysql [--default-character-set=utf8mb4] [-N] [-B] [-r]\n";

// An empty engine means mariadb. Both names are trimmed and lowered before use, so " Shop_DB " is
// shop_db in the message, in the statements and in the file name.
TEST_F(CreateDatabase, MariadbByDefault) {
  installMysql();
  auto out = run(payload(" Shop_DB ", "Shop_User", kAwkward, ""));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "created mariadb database shop_db and user shop_user; credentials stored at " + credsDir() +
                      "/shop_db.json");
  EXPECT_EQ(calls(), kMysqlLookup + "mysql [--default-character-set=utf8mb4]\n");
  EXPECT_EQ(input(1), mysqlNamesLookup("shop_db", "shop_user", {}));
  // The look-up answered 0 and 0, so both flags are true and the names are created as new ones;
  // the empty list means that there are no grants to take back.
  EXPECT_EQ(input(2), mysqlProvisionStatements({"shop_db", "shop_user", kAwkward, true, true, {}}));
  Json c = credentials("shop_db");
  EXPECT_EQ(c.dump(), Json({{"database", "shop_db"}, {"username", "shop_user"}, {"password", kAwkward},
                            {"engine", "mariadb"}})
                          .dump());
}

// A databaseId of blanks counts as absent and name takes its place, normalized in the same way:
// "Shop" becomes shop.
TEST_F(CreateDatabase, MysqlEngineAndNameFallback) {
  installMysql();
  CapabilityPayload p = payload("  ", "app", "pw", "mysql");
  p.name = "Shop";
  auto out = run(p);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "created mysql database shop and user app; credentials stored at " + credsDir() + "/shop.json");
  EXPECT_EQ(credentials("shop")["engine"], "mysql");
}

// An empty password asks for a generated one of 24 letters, digits, "-" or "_". The test cannot
// predict it, so it reads the value from the record and then expects the same one in the
// statements.
TEST_F(CreateDatabase, GeneratedPasswordGoesToStdinAndFile) {
  installMysql();
  auto out = run(payload("shop", "app", "", "mariadb"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::string password = credentials("shop")["password"];
  ASSERT_EQ(password.size(), 24u);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(input(2), mysqlProvisionStatements({"shop", "app", password, true, true, {}}));
  // Command arguments can be seen by other processes while the client runs, so the password may
  // travel through standard input only.
  EXPECT_FALSE(contains(calls(), password));
}

// The order of the four calls matters: look-up, role, database, access. The role has to exist
// before CREATE DATABASE can name it as owner, and the access statements name both.
TEST_F(CreateDatabase, PostgresNewDatabase) {
  installPostgres();
  auto out = run(payload("shop", "app", kAwkward, "postgresql"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "created postgresql database shop and user app; credentials stored at " + credsDir() + "/shop.json");
  // CREATE DATABASE has a call to itself because PostgreSQL refuses it inside a transaction block,
  // and several statements in one -c string run as one transaction. The role call has no -c, as
  // its statement carries the password and is piped in.
  EXPECT_EQ(calls(),
            "sudo [-n] [-u] [postgres] [psql] [-At] [-v] [ON_ERROR_STOP=1] [-c] [" + pgNamesLookup("shop", "app") +
                "]\n"
                "sudo [-n] [-u] [postgres] [psql] [-v] [ON_ERROR_STOP=1]\n"
                "sudo [-n] [-u] [postgres] [psql] [-v] [ON_ERROR_STOP=1] [-c] [CREATE DATABASE \"shop\" OWNER \"app\";]\n"
                "sudo [-n] [-u] [postgres] [psql] [-v] [ON_ERROR_STOP=1] [-c] [" +
                pgDatabaseAccess("shop", "app", "") + "]\n");
  EXPECT_EQ(input(2), pgCreateRole("app", kAwkward));
  EXPECT_EQ(credentials("shop")["password"], kAwkward);
  EXPECT_EQ(credentials("shop")["engine"], "postgresql");
  // The account gets a second record under its server family. It holds no password and, since the
  // payload names no domain, no site.
  EXPECT_EQ(test::readFile(credsDir() + "/accounts/postgresql/app.json"),
            "{\"username\":\"app\",\"engine\":\"postgresql\"}\n");
}

// A name that the server has but no record accounts for is refused, so that the agent does not
// take over something made by hand. In the answers the database count comes first: "1|0" is an
// existing database without the role.
TEST_F(CreateDatabase, NamesOnTheServerWithoutARecordAreRefused) {
  installMysql();
  installPostgres();
  struct Case {
    std::string title, engine, client, lookup, error;
  } cases[] = {
      {"a database made by hand", "mariadb", "mysql", "1\n0", "database shop exists and is not managed by quillmere-agent"},
      {"an account made by hand", "mariadb", "mysql", "0\n1",
       "database user app exists and is not managed by quillmere-agent"},
      {"a PostgreSQL database made by hand", "postgresql", "sudo", "1|0",
       "database shop exists and is not managed by quillmere-agent"},
      {"a PostgreSQL role made by hand", "postgresql", "sudo", "0|1",
       "database user app exists and is not managed by quillmere-agent"},
      {"an answer the agent cannot read", "postgresql", "sudo", "", "unexpected answer from psql"},
  };
  // The counter file lives on from case to case, so the expected count rises with them: 1 after
  // the first, 5 after the last.
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    tmp.write("lookup." + c.client, c.lookup + "\n");
    auto out = run(payload("shop", "app", "pw", c.engine));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.error);
    // The look-up ran, nothing after it.
    EXPECT_EQ(test::readFile(tmp.path() / "count"), std::to_string(++runs) + "\n");
    fs::remove(tmp.path() / ("lookup." + c.client));
  }
  // A record left by a refused run would make the name pass as managed the next time.
  EXPECT_FALSE(fs::exists(credsDir()));
}

// The same answer that led to a refusal above, both names present, is accepted here because
// records were written first.
TEST_F(CreateDatabase, RecordedNamesAreChangedAgain) {
  installMysql();
  installPostgres();
  ASSERT_TRUE(writeCredentialsFile(credsDir(), {"shop", "app", "old", "mariadb"}));
  ASSERT_TRUE(writeCredentialsFile(credsDir(), {"pgshop", "app", "old", "postgresql"}));
  tmp.write("lookup.mysql", "1\n1\n");
  tmp.write("lookup.sudo", "1|1\n");
  ASSERT_TRUE(run(payload("shop", "app", "new", "mariadb")).has_value());
  // Both names exist, so both flags are false and the statements take the forms that put up with
  // existing names.
  EXPECT_EQ(input(2), mysqlProvisionStatements({"shop", "app", "new", false, false, {}}));
  ASSERT_TRUE(run(payload("pgshop", "app", "new", "postgresql")).has_value());
  // Calls 1 and 2 belong to the mysql run and 3 is the PostgreSQL look-up, so the role statement
  // is call 4. It is the block that can alter an existing role, not the plain CREATE ROLE used for
  // a new one.
  EXPECT_EQ(input(4), pgRoleBlock("app", "new"));
  std::string log = calls();
  EXPECT_FALSE(contains(log, "CREATE DATABASE")) << log;
  EXPECT_TRUE(contains(log, "[" + pgDatabaseAccess("pgshop", "app", "") + "]")) << log;
  EXPECT_EQ(credentials("shop")["password"], "new");
}

// The records tie both databases to a.example, and the payload names that site too, so a database
// may pass to another user. The former user has to lose access in the same run.
TEST_F(CreateDatabase, ADatabaseMovedWithinItsSiteLeavesItsFormerUser) {
  installMysql();
  installPostgres();
  ASSERT_TRUE(writeCredentialsFile(credsDir(), {"shop_db", "old_user", "old", "mariadb", "a.example"}));
  ASSERT_TRUE(writeCredentialsFile(credsDir(), {"pgshop", "old_user", "old", "postgresql", "a.example"}));
  // After the two counts each line is a user, a tab and the database name as the grant spells it;
  // "shop\\_db" in the source is shop\_db in the file. Both spellings belong to the former user,
  // so both should come back as grants to revoke.
  tmp.write("lookup.mysql", "1\n0\nold_user\tshop_db\nold_user\tshop\\_db\n");
  CapabilityPayload p = payload("shop_db", "new_user", "pw", "mariadb");
  p.domain = "a.example";
  ASSERT_TRUE(run(p).has_value());
  // The former user's name comes from the record and is added to the look-up, otherwise its grants
  // would not show up in the answer.
  EXPECT_EQ(input(1), mysqlNamesLookup("shop_db", "new_user", {"old_user"}));
  EXPECT_EQ(input(2), mysqlProvisionStatements({"shop_db", "new_user", "pw", false, true,
                                                {{"old_user", "shop_db"}, {"old_user", "shop\\_db"}}}));
  p.databaseId = "pgshop";
  p.engine = "postgresql";
  tmp.write("lookup.sudo", "1|0\n");
  ASSERT_TRUE(run(p).has_value());
  // The PostgreSQL look-up returns counts only, no grants, so here the former user goes from the
  // record straight into the access statements.
  EXPECT_TRUE(contains(calls(), "[" + pgDatabaseAccess("pgshop", "new_user", "old_user") + "]")) << calls();
  EXPECT_EQ(credentials("shop_db")["username"], "new_user");
  EXPECT_EQ(credentials("shop_db")["site"], "a.example");
  // The former user stays on record as the site's.
  EXPECT_EQ(test::readFile(credsDir() + "/accounts/mysql/old_user.json"),
            "{\"username\":\"old_user\",\"engine\":\"mariadb\",\"site\":\"a.example\"}\n");
}

TEST_F(CreateDatabase, PostgresLookupWithWarningOnStandardError) {
  installPostgres();
  ASSERT_TRUE(writeCredentialsFile(credsDir(), {"shop", "app", "old", "postgresql"}));
  const std::string log = tmp.path().string();
  // Replaces the sudo installed above. This one keeps no counter and no input files, so input(n)
  // has nothing to read in this test. It still drains standard input, so that the caller does not
  // write into a closed pipe.
  tmp.script("bin/sudo",
             "PATH=/usr/bin:/bin\n"
             "echo \"$*\" >> " + log + "/calls\n"
             "cat > /dev/null\n"
             "echo 'could not change directory to \"/root\": Permission denied' >&2\n"
             "case \"$*\" in *-At*) echo '1|1' ;; esac\n");
  auto out = run(payload("shop", "app", "pw", "postgresql"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // With the warning mixed into the answer, "1|1" could not be told from a failure or from new
  // names; new names would show up here as CREATE DATABASE.
  EXPECT_FALSE(contains(calls(), "CREATE DATABASE")) << calls();
}

// A missing client is a success with a message saying that the database is pending. Nothing runs
// and nothing is recorded, so a later run with the client in place starts afresh.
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

// Both clients are installed, so an empty log shows that the checks stopped the run and not the
// lack of a client.
TEST_F(CreateDatabase, RefusalsComeBeforeAnyClient) {
  installMysql();
  installPostgres();
  // Engines must match exactly, capitals and blanks included, while names are normalized before
  // they are compared with the reserved ones: "Root" is refused as root. The password with a zero
  // byte is built with its length, as a plain literal would end at that byte and pass as "a".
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
  // Shows that the password did reach the client, so its absence from the message is not due to
  // its never having been sent.
  EXPECT_TRUE(contains(input(2), "secret"));

  tmp.write("fail.sudo", "");
  out = run(payload("pgshop", "app", "secret", "postgresql"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "sudo -n -u postgres psql -v ON_ERROR_STOP=1 failed: exit status 3");
}

// For new names the records come between the look-up and the first change. If the server held the
// names first and the run then stopped, the next run would find them without a record and refuse
// them.
TEST_F(CreateDatabase, NewNamesGoOnRecordBeforeTheServerHoldsThem) {
  installMysql();
  tmp.write("creds", "a file where the directory should be\n");
  auto out = run(payload("shop", "app", "pw", "mariadb"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "mkdir " + credsDir() + ": not a directory");
  // Only the look-up ran: the records could not be written, so the server was not touched.
  EXPECT_EQ(calls(), kMysqlLookup);
  fs::remove(credsDir());

  // A run cut short after the records: the next one finishes the names.
  tmp.write("fail.mysql", "");
  // The look-up still answers 0 and 0 despite the fail mark, so the run gets as far as the records
  // and breaks at the change after them.
  ASSERT_FALSE(run(payload("shop", "app", "pw", "mariadb")).has_value());
  EXPECT_EQ(credentials("shop")["username"], "app");
  fs::remove(tmp.path() / "fail.mysql");
  tmp.write("lookup.mysql", "1\n1\n");
  ASSERT_TRUE(run(payload("shop", "app", "pw2", "mariadb")).has_value());
  EXPECT_EQ(credentials("shop")["password"], "pw2");
}

// For names already on record the order is the other way round: the server changes first and the
// record follows. After a failed change the old password is still the one that the server accepts.
TEST_F(CreateDatabase, AFailedPasswordChangeLeavesTheRecordAsTheServerHasIt) {
  installMysql();
  ASSERT_TRUE(writeCredentialsFile(credsDir(), {"shop", "app", "old", "mariadb"}));
  tmp.write("lookup.mysql", "1\n1\n");
  tmp.write("fail.mysql", "");
  ASSERT_FALSE(run(payload("shop", "app", "new", "mariadb")).has_value());
  // Both calls are in the log, so the failure came from the change itself and not from an earlier
  // refusal.
  EXPECT_EQ(calls(), kMysqlLookup + "mysql [--default-character-set=utf8mb4]\n");
  EXPECT_EQ(credentials("shop")["password"], "old");
}

}  // namespace
}  // namespace qm
