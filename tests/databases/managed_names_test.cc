#include "databases/managed_names.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

const ManagedNames kNames = {
    {
        {"a_db", "a_user", "pw", "mariadb", "a.example"},
        {"free_db", "free_user", "pw", "mariadb", ""},
        {"pg_db", "pg_user", "pw", "postgresql", "a.example"},
        {"pg_free", "pg_free", "pw", "postgresql", ""},
        {"imported", "", "", "mariadb", "c.example"},
    },
    {
        {"lost_user", "mariadb", ""},
        {"b_spare", "mysql", "b.example"},
    },
};

// The claim as one line, or the refusal.
std::string describe(const Result<NameClaim>& claim) {
  if (!claim) return claim.error().message();
  return std::string(claim->databaseManaged ? "database managed" : "database new") +
         (claim->accountManaged ? ", account managed" : ", account new") +
         (claim->formerUser.empty() ? "" : ", former " + claim->formerUser) + ", sites " + claim->databaseSite +
         "/" + claim->accountSite;
}

TEST(ManagedNames, ARequestGetsOnlyWhatItsRecordsAllow) {
  struct Case {
    std::string title, engine, site, database, user, expected;
  } cases[] = {
      {"its own site again", "mariadb", "a.example", "a_db", "a_user",
       "database managed, account managed, sites a.example/a.example"},
      {"its own site, a new database for its user", "mariadb", "a.example", "a2_db", "a_user",
       "database new, account managed, sites a.example/a.example"},
      {"its own site moves its database to a new user", "mariadb", "a.example", "a_db", "a_new",
       "database managed, account new, former a_user, sites a.example/a.example"},
      {"another site takes the database", "mariadb", "b.example", "a_db", "b_user",
       "database a_db belongs to site a.example"},
      {"another site takes the user", "mariadb", "b.example", "b_db", "a_user",
       "database user a_user already owns database a_db of site a.example"},
      {"no site takes the database", "mariadb", "", "a_db", "x", "database a_db belongs to site a.example"},
      {"no site takes the user", "mariadb", "", "x_db", "a_user",
       "database user a_user already owns database a_db of site a.example"},
      {"the same request of no site again", "mariadb", "", "free_db", "free_user",
       "database managed, account managed, sites /"},
      {"the same request naming a site keeps the record's site", "mariadb", "b.example", "free_db", "free_user",
       "database managed, account managed, sites /"},
      {"a database of no site for another user", "mariadb", "", "free_db", "x_user",
       "database free_db belongs to user free_user"},
      {"a database of no site for another user of a site", "mariadb", "b.example", "free_db", "x_user",
       "database free_db belongs to user free_user"},
      {"an account of no site for another database", "mariadb", "", "x_db", "free_user",
       "database user free_user already owns database free_db"},
      {"an account of no site that lost its database", "mariadb", "", "x_db", "lost_user",
       "database user lost_user is bound to another database"},
      {"an account of a site without a database serves that site", "mariadb", "b.example", "b_db", "b_spare",
       "database new, account managed, sites b.example/b.example"},
      {"an account of a site without a database serves no other", "mariadb", "c.example", "c_db", "b_spare",
       "database user b_spare belongs to site b.example"},
      {"an imported database without a user goes to a user of its site", "mariadb", "c.example", "imported",
       "c_user", "database managed, account new, sites c.example/c.example"},
      {"its site moves a name to the other server", "mariadb", "a.example", "pg_db", "a_user",
       "database new, account managed, sites a.example/a.example"},
      {"no other site moves a name to the other server", "mariadb", "b.example", "pg_db", "b_user",
       "database pg_db belongs to site a.example"},
      {"a name of no site stays on its server", "mariadb", "", "pg_free", "pg_free",
       "database pg_free is managed by quillmere-agent on postgresql"},
      {"an account is one server's", "postgresql", "b.example", "b_db", "a_user",
       "database new, account new, sites b.example/b.example"},
      {"new names of no site", "mariadb", "", "n_db", "n_user", "database new, account new, sites /"},
      {"new names of a site", "mysql", "d.example", "n_db", "n_user",
       "database new, account new, sites d.example/d.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(describe(claimDatabaseNames(kNames, c.engine, c.site, c.database, c.user)), c.expected);
  }
}

TEST(ManagedNames, AccountsOfOneServer) {
  EXPECT_EQ(managedAccounts(kNames, "mysql"),
            (std::vector<std::string>{"lost_user", "b_spare", "a_user", "free_user"}));
  EXPECT_EQ(managedAccounts(kNames, "postgresql"), (std::vector<std::string>{"pg_user", "pg_free"}));
}

TEST(ManagedNames, RecordsKeepTheClaimsSitesAndTheFormerUser) {
  test::TempDir tmp;
  const std::string dir = (tmp.path() / "creds").string();
  auto claim = claimDatabaseNames(kNames, "mariadb", "a.example", "a_db", "a_new");
  ASSERT_TRUE(claim.has_value());
  auto path = recordDatabaseNames(dir, kNames, *claim, {"a_db", "a_new", "pw2", "mariadb", "ignored"});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir + "/a_db.json");
  ManagedNames after = readManagedNames(dir);
  ASSERT_EQ(after.databases.size(), 1u);
  EXPECT_EQ(after.databases[0].username, "a_new");
  EXPECT_EQ(after.databases[0].site, "a.example");
  std::vector<std::string> accounts;
  for (const DatabaseAccount& a : after.accounts) accounts.push_back(a.username + "/" + a.site);
  std::sort(accounts.begin(), accounts.end());
  // The former user stays the site's, without the database.
  EXPECT_EQ(accounts, (std::vector<std::string>{"a_new/a.example", "a_user/a.example"}));
}

}  // namespace
}  // namespace qm
