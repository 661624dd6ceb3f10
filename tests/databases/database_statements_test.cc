/*
 * Fixes the SQL text built for MySQL and PostgreSQL and the reading of the look-up answers, all on
 * strings and without a client. Each look-up builder pairs with a parser that expects the counts
 * in the order of the query. The MySQL look-up also returns grants, from which staleMysqlGrants
 * picks the ones to take back, and the provisioning statements revoke the grants handed to them.
 * For PostgreSQL the role, the database and the access to it are separate texts. Most results are
 * compared whole, because the order of the statements matters.
 */
#include "databases/database_statements.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Without the flags the names count as recorded ones that may already exist. CREATE USER IF NOT
// EXISTS leaves the password of an existing account alone, so ALTER USER has to follow to set it.
TEST(DatabaseStatements, MysqlProvisioningOfRecordedNames) {
  EXPECT_EQ(mysqlProvisionStatements({"shop_db", "shop_user", "s3cret"}),
            "CREATE DATABASE IF NOT EXISTS `shop_db`;\n"
            "CREATE USER IF NOT EXISTS 'shop_user'@'localhost' IDENTIFIED BY 's3cret';\n"
            "ALTER USER 'shop_user'@'localhost' IDENTIFIED BY 's3cret';\n"
            "GRANT ALL PRIVILEGES ON `shop\\_db`.* TO 'shop_user'@'localhost';\n"
            "FLUSH PRIVILEGES;\n");
}

// Plain CREATE fails when a name has appeared since the look-up, instead of quietly taking it
// over. The REVOKE lines repeat each database name just as the grant spells it, since MySQL finds
// a grant only under its stored spelling, and they come before the new GRANT.
TEST(DatabaseStatements, MysqlProvisioningOfNewNamesTakesBackStaleGrants) {
  EXPECT_EQ(mysqlProvisionStatements({"shop_db", "new_user", "s3cret", true, true,
                                      {{"old_user", "shop\\_db"}, {"new_user", "shop_db"}}}),
            "CREATE DATABASE `shop_db`;\n"
            "CREATE USER 'new_user'@'localhost' IDENTIFIED BY 's3cret';\n"
            "REVOKE ALL PRIVILEGES ON `shop\\_db`.* FROM 'old_user'@'localhost';\n"
            "REVOKE ALL PRIVILEGES ON `shop_db`.* FROM 'new_user'@'localhost';\n"
            "GRANT ALL PRIVILEGES ON `shop\\_db`.* TO 'new_user'@'localhost';\n"
            "FLUSH PRIVILEGES;\n");
}

TEST(DatabaseStatements, MysqlPasswordIsEscaped) {
  std::string s = mysqlProvisionStatements({"db", "u", "a'b\"c\\d$e$$f"});
  EXPECT_NE(s.find("IDENTIFIED BY 'a''b\"c\\\\d$e$$f';\n"), std::string::npos) << s;
}

// The user is asked for first and its repetition in the list of other accounts is dropped. Of the
// four backslashes in the source two reach the SQL, and MySQL reads them as one, so the query
// looks for shop\_db as well as shop_db.
TEST(DatabaseStatements, MysqlLookupAsksForBothSpellingsOfTheDatabase) {
  EXPECT_EQ(mysqlNamesLookup("shop_db", "shop_user", {"old_user", "shop_user", "o'x"}),
            "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'shop_db';\n"
            "SELECT COUNT(*) FROM mysql.user WHERE User = 'shop_user';\n"
            "SELECT User, Db FROM mysql.db WHERE Host = 'localhost' AND Db IN ('shop_db', 'shop\\\\_db') "
            "AND User IN ('shop_user', 'old_user', 'o''x');\n");
}

// The first two lines have to be counts, or the answer is refused. A later line counts as a grant
// only if it is a user and a database, so a warning behind the rows does no damage.
TEST(DatabaseStatements, MysqlLookupAnswers) {
  struct Case {
    std::string title, output, expected;
  } cases[] = {
      {"nothing there", "0\n0", "database 0 user 0 grants"},
      {"both there with grants", "1\n1\nshop_user\tshop_db\nold\tshop\\_db", "database 1 user 1 grants shop_user:shop_db old:shop\\_db"},
      {"a warning after the rows is no grant", "1\n0\nWarning: something", "database 1 user 0 grants"},
      {"no answer", "", "unexpected answer from mysql"},
      {"an error text", "ERROR 1045 (28000): Access denied", "unexpected answer from mysql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto found = parseMysqlNamesLookup(c.output);
    // Errors and results are flattened into one text, so that a single table covers both.
    std::string got;
    if (!found) {
      got = found.error().message();
    } else {
      got = "database " + std::to_string(found->database) + " user " + std::to_string(found->user) + " grants";
      for (const MysqlGrant& g : found->grants) got += " " + g.user + ":" + g.database;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// What may stay on the database is the user's own grant in its escaped spelling. In shop the two
// spellings are the same, so the user's plain grant stays there, while for shop_db the unescaped
// one goes because its "_" is a wildcard. The name shop\_db2 belongs to another database and is
// not reported.
TEST(DatabaseStatements, StaleGrantsAreOtherAccountsAndUnescapedOnes) {
  struct Case {
    std::string title, database, user;
    std::vector<MysqlGrant> grants, expected;
  } cases[] = {
      {"the user's escaped grant stays", "shop_db", "u", {{"u", "shop\\_db"}}, {}},
      {"the user's unescaped grant goes", "shop_db", "u", {{"u", "shop_db"}, {"u", "shop\\_db"}},
       {{"u", "shop_db"}}},
      {"another account's grants go, in both spellings", "shop_db", "u",
       {{"old", "shop\\_db"}, {"old", "shop_db"}}, {{"old", "shop\\_db"}, {"old", "shop_db"}}},
      {"a name without wildcards has one spelling", "shop", "u", {{"u", "shop"}, {"old", "shop"}},
       {{"old", "shop"}}},
      {"grants on other databases are none of its business", "shop_db", "u",
       {{"old", "other"}, {"u", "shop\\_db2"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(staleMysqlGrants(c.grants, c.database, c.user), c.expected);
  }
}

// PostgreSQL has no CREATE ROLE IF NOT EXISTS, so the block looks in pg_roles and either alters or
// creates the role. Both branches set the login and the password, and the outcome is the same
// either way.
TEST(DatabaseStatements, PostgresRoleBlock) {
  EXPECT_EQ(pgRoleBlock("shop_user", "s3cret"),
            "DO $qm$\n"
            "BEGIN\n"
            "  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'shop_user') THEN\n"
            "    ALTER ROLE \"shop_user\" WITH LOGIN PASSWORD 's3cret';\n"
            "  ELSE\n"
            "    CREATE ROLE \"shop_user\" WITH LOGIN PASSWORD 's3cret';\n"
            "  END IF;\n"
            "END\n"
            "$qm$;\n");
}

// The password itself contains $qm$, which would close the block, so the next tag is taken. The
// backslash in it moves the literal to the E'' form, and the quoting has to be the same in both
// branches.
TEST(DatabaseStatements, PostgresRoleBlockQuotesPasswordAndPicksAFreeTag) {
  std::string s = pgRoleBlock("u", "a'b\"c\\d$$ $qm$");
  EXPECT_TRUE(s.starts_with("DO $qm_1$\nBEGIN\n")) << s;
  EXPECT_TRUE(s.ends_with("END\n$qm_1$;\n")) << s;
  EXPECT_NE(s.find("ALTER ROLE \"u\" WITH LOGIN PASSWORD E'a''b\"c\\\\d$$ $qm$';\n"), std::string::npos) << s;
  EXPECT_NE(s.find("CREATE ROLE \"u\" WITH LOGIN PASSWORD E'a''b\"c\\\\d$$ $qm$';\n"), std::string::npos) << s;
}

// Both counts come back in one row, split by the "|" that psql puts between unaligned columns,
// database first. Only that row counts, so a warning on a later line is ignored.
TEST(DatabaseStatements, PostgresLookup) {
  EXPECT_EQ(pgNamesLookup("shop", "o'x"),
            "SELECT (SELECT count(*) FROM pg_database WHERE datname = 'shop'), "
            "(SELECT count(*) FROM pg_roles WHERE rolname = 'o''x');");
  struct Case {
    std::string title, output, expected;
  } cases[] = {
      {"neither", "0|0", "0 0"},
      {"both", "1|1", "1 1"},
      {"a warning on standard error follows", "1|0\ncould not change directory to \"/root\"", "1 0"},
      {"no answer", "", "unexpected answer from psql"},
      {"an error", "psql: error: connection refused", "unexpected answer from psql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto found = parsePgNamesLookup(c.output);
    EXPECT_EQ(found ? std::to_string(found->database) + " " + std::to_string(found->role) : found.error().message(),
              c.expected);
  }
}

// Meant for a name that the look-up did not find: it fails if the role exists after all, where
// pgRoleBlock would change that role's password.
TEST(DatabaseStatements, PostgresNewRole) {
  EXPECT_EQ(pgCreateRole("shop_user", "it's"), "CREATE ROLE \"shop_user\" WITH LOGIN PASSWORD 'it''s';\n");
}

// PostgreSQL lets PUBLIC connect to a new database by default, so that right is withdrawn before
// the owner's is granted by name.
TEST(DatabaseStatements, PostgresAccessIsTheOwnersOnly) {
  EXPECT_EQ(pgDatabaseAccess("shop", "app", ""),
            "ALTER DATABASE \"shop\" OWNER TO \"app\"; REVOKE ALL ON DATABASE \"shop\" FROM PUBLIC; "
            "GRANT CONNECT ON DATABASE \"shop\" TO \"app\";");
  // Revoking from a role that no longer exists is an error and would stop the statements behind
  // it, so the former user's part is wrapped in a check. An empty former user, as above, leaves
  // the part out.
  EXPECT_EQ(pgDatabaseAccess("shop", "app", "old"),
            "ALTER DATABASE \"shop\" OWNER TO \"app\"; REVOKE ALL ON DATABASE \"shop\" FROM PUBLIC; "
            "DO $qm$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'old') THEN "
            "REVOKE ALL ON DATABASE \"shop\" FROM \"old\"; END IF; END $qm$; "
            "GRANT CONNECT ON DATABASE \"shop\" TO \"app\";");
}

// These texts end at the semicolon without a newline; CREATE DATABASE is handed to psql as one
// argument, unlike the role statements, which are piped in.
TEST(DatabaseStatements, PostgresDatabaseStatements) {
  EXPECT_EQ(pgCreateDatabase("shop", "shop_user"), "CREATE DATABASE \"shop\" OWNER \"shop_user\";");
  EXPECT_EQ(pgAlterDatabaseOwner("shop", "shop_user"), "ALTER DATABASE \"shop\" OWNER TO \"shop_user\";");
}

}  // namespace
}  // namespace qm
