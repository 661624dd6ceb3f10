// Names and variables of a deployment's database.
#include "deploy/deploy_database.h"

#include <gtest/gtest.h>

#include <set>

#include "databases/database_names.h"

namespace qm {
namespace {

TEST(DeployDatabaseTest, NamesFromDomains) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "qm_example_com"},
      {"1shop.io", "qm_d_1shop_io"},
      {"my-shop.co.uk", "qm_my_shop_co_uk"},
      {"--..--", "qm_app"},
      {" Ünïcode.Example ", "qm_n_code_example"},
  };
  for (auto [domain, name] : cases) EXPECT_EQ(deployDatabaseName(domain, {}), name) << domain;
}

TEST(DeployDatabaseTest, NamesNeverCollide) {
  const std::vector<DatabaseCredentials> records = {
      {"qm_my_shop_com", "qm_my_shop_com", "pw", "mariadb", "my-shop.com"},
      {"qm_legacy_com", "qm_legacy_com", "pw", "mariadb", ""},
  };
  struct Case {
    std::string title, domain;
    bool plain;
  } cases[] = {
      {"the site that holds the plain name keeps it", "my-shop.com", true},
      {"a name held by no site is taken plain", "example.com", true},
      {"a record bound to no site is taken over plain", "legacy.com", true},
      {"another domain meeting in that plain name gets a hashed one", "my.shop.com", false},
      {"a long name is hashed, not cut", "a-very-long-subdomain-name-for-testing.example.com", false},
      {"another long name agreeing in its first 32 bytes", "a-very-long-subdomain-name-for-testing.other.org", false},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = deployDatabaseName(c.domain, records);
    EXPECT_EQ(name, deployDatabaseName(c.domain, records)) << "stable";
    EXPECT_LE(name.size(), 35u);
    auto valid = normalizeDBIdentifier(name);
    ASSERT_TRUE(valid) << name;
    EXPECT_EQ(*valid, name);
    EXPECT_EQ(name == "qm_" + safeDBIdentifierPart(c.domain), c.plain) << name;
    EXPECT_EQ(name.find("__") == std::string::npos, c.plain) << name;
    EXPECT_TRUE(names.insert(name).second) << "shared: " << name;
  }
  EXPECT_EQ(deployDatabaseName("a-very-long-subdomain-name-for-testing.example.com", {}).substr(0, 25),
            "qm_a_very_long_subdomai__");
}

TEST(DeployDatabaseTest, VariablesPerEngine) {
  auto pg = deployDatabaseEnv("postgresql", "qm_x", "pw-_A1");
  EXPECT_EQ(pg.at("DATABASE_URL"), "postgresql://qm_x:pw-_A1@127.0.0.1:5432/qm_x");
  EXPECT_EQ(pg.at("PGHOST"), "127.0.0.1");
  EXPECT_EQ(pg.at("PGPORT"), "5432");
  EXPECT_EQ(pg.at("PGDATABASE"), "qm_x");
  EXPECT_EQ(pg.at("PGUSER"), "qm_x");
  EXPECT_EQ(pg.at("PGPASSWORD"), "pw-_A1");
  EXPECT_EQ(pg.size(), 9u);
  auto my = deployDatabaseEnv("mariadb", "qm_x", "p");
  EXPECT_EQ(my.at("DATABASE_URL"), "mysql://qm_x:p@127.0.0.1:3306/qm_x");
  EXPECT_EQ(my.at("MYSQL_HOST"), "127.0.0.1");
  EXPECT_EQ(my.at("MYSQL_PORT"), "3306");
  EXPECT_EQ(my.at("MYSQL_DATABASE"), "qm_x");
  EXPECT_EQ(my.at("MYSQL_USER"), "qm_x");
  EXPECT_EQ(my.at("MYSQL_PASSWORD"), "p");
  EXPECT_EQ(my.at("DATABASE_NAME"), "qm_x");
  EXPECT_EQ(my.at("DATABASE_USER"), "qm_x");
  EXPECT_EQ(my.at("DATABASE_PASSWORD"), "p");
}

TEST(DeployDatabaseTest, EngineCheckedBeforeAnythingIsCreated) {
  auto none = createDeployDatabase("example.com", "  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->env.empty());
  EXPECT_TRUE(none->summary.empty());
  auto bad = createDeployDatabase("example.com", " SQLite ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported deployment database engine:  SQLite ");
}

}  // namespace
}  // namespace qm
