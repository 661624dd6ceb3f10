/*
 * Checks how database and user names are normalized, which of them are reserved, and how names and
 * text are quoted for MySQL and PostgreSQL. Quoting is tested by itself, with quotes, backslashes
 * and dollar signs that a normalized name cannot hold, so it does not lean on the earlier check.
 * The last test covers the choice of a dollar-quote tag that is free in a given body.
 */
#include "databases/database_names.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Blanks, tabs and newlines are removed at the ends only and letters are lowered. 48 characters
// are the most that pass, and a leading digit is accepted.
TEST(DatabaseNames, NormalizeDBIdentifier) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" Shop_DB ", "shop_db"},
      {"shop", "shop"},
      {"\tQM_Example_com\n", "qm_example_com"},
      {"a", "a"},
      {std::string(48, 'x'), std::string(48, 'x')},
      {"0123_abc", "0123_abc"},
  };
  for (const auto& c : cases) {
    auto r = normalizeDBIdentifier(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out);
  }
}

// The message repeats the input as it came, untrimmed: three blanks are quoted as three blanks.
// "Shop DB" fails because a blank inside the name is not trimmed away.
TEST(DatabaseNames, NormalizeDBIdentifierRefusesAndQuotesInputUnchanged) {
  for (std::string in : {std::string(49, 'x'), std::string("my-shop"), std::string("my.shop"), std::string(""),
                         std::string("   "), std::string("Shop DB"), std::string("shop;drop"),
                         std::string("sh\xC3\xB6p"), std::string("`x`"), std::string("x'y")}) {
    auto r = normalizeDBIdentifier(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().message(), "invalid database identifier: " + in);
  }
}

TEST(DatabaseNames, ReservedNames) {
  for (const char* name : {"mysql", "information_schema", "performance_schema", "sys", "postgres", "template0",
                           "template1"}) {
    EXPECT_TRUE(isReservedDatabaseName(name)) << name;
  }
  // Two underscores after qm are enough to reserve a user name, even with nothing behind them.
  // With one underscore, as in qm_load_x below, the name is free.
  for (const char* name : {"root", "mysql", "postgres", "qm__load_0123456789abcdef", "qm__"}) {
    EXPECT_TRUE(isReservedDatabaseUser(name)) << name;
  }
  // Near misses: apart from that prefix a name is compared whole, so mysql_app and rooter are not
  // caught.
  for (const char* name : {"shop", "qm_example_com", "mysql_app", "my_sys", "postgresql", "rooter", "qm_load_x"}) {
    EXPECT_FALSE(isReservedDatabaseName(name)) << name;
    EXPECT_FALSE(isReservedDatabaseUser(name)) << name;
  }
}

// Each form doubles its own delimiter and leaves the other quotes alone. MySQL strings also double
// the backslash, which is an escape character there by default. PostgreSQL takes it literally in a
// plain string, so such text moves to the E'' form: \' becomes E'\\'''.
TEST(DatabaseNames, Quoting) {
  struct Case {
    std::string in, mysqlId, mysqlStr, pgId, pgStr;
  } cases[] = {
      {"shop", "`shop`", "'shop'", "\"shop\"", "'shop'"},
      {"it's", "`it's`", "'it''s'", "\"it's\"", "'it''s'"},
      {"a`b", "`a``b`", "'a`b'", "\"a`b\"", "'a`b'"},
      {"say \"hi\"", "`say \"hi\"`", "'say \"hi\"'", "\"say \"\"hi\"\"\"", "'say \"hi\"'"},
      {"back\\slash", "`back\\slash`", "'back\\\\slash'", "\"back\\slash\"", "E'back\\\\slash'"},
      {"\\'", "`\\'`", "'\\\\'''", "\"\\'\"", "E'\\\\'''"},
      {"$$ and $1", "`$$ and $1`", "'$$ and $1'", "\"$$ and $1\"", "'$$ and $1'"},
      {"", "``", "''", "\"\"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mysqlIdentifier(c.in), c.mysqlId) << c.in;
    EXPECT_EQ(mysqlString(c.in), c.mysqlStr) << c.in;
    EXPECT_EQ(pgIdentifier(c.in), c.pgId) << c.in;
    EXPECT_EQ(pgString(c.in), c.pgStr) << c.in;
  }
}

// In a GRANT, "_" and "%" in the database name are wildcards, so an unescaped shop_db would cover
// shopXdb too. The backslash takes that meaning away, and backticks are still doubled.
TEST(DatabaseNames, GrantTargetEscapesWildcards) {
  struct Case {
    std::string title, database, target;
  } cases[] = {
      {"a plain name stays as it is", "shop", "`shop`.*"},
      {"an underscore matches itself only", "shop_db", "`shop\\_db`.*"},
      {"a name of underscores is no pattern", "_____", "`\\_\\_\\_\\_\\_`.*"},
      {"a percent sign matches itself only", "a%b", "`a\\%b`.*"},
      {"a backtick is still doubled", "a`_", "`a``\\_`.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(mysqlGrantTarget(c.database), c.target);
  }
}

// The tags $qm$, $qm_1$, $qm_2$ and so on are tried in turn and the first one absent from the body
// wins. A body with only $qm_1$ in it therefore still gets $qm$.
TEST(DatabaseNames, DollarQuoteTagAvoidsTheBody) {
  struct Case {
    std::string body, tag;
  } cases[] = {
      {"BEGIN 'pa$$word' END", "$qm$"},
      {"BEGIN '$qm$' END", "$qm_1$"},
      {"BEGIN '$qm$ $qm_1$ $qm_2$' END", "$qm_3$"},
      {"BEGIN '$qm_1$' END", "$qm$"},
      {"x$qm$qm$", "$qm_1$"},
  };
  for (const auto& c : cases) {
    std::string tag = dollarQuoteTag(c.body);
    EXPECT_EQ(tag, c.tag) << c.body;
    // The tag inside the body would end the quoted block early and leave the rest to be read as
    // SQL.
    EXPECT_EQ(c.body.find(tag), std::string::npos);
  }
}

}  // namespace
}  // namespace qm
