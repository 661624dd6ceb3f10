// Names and variables of a deployment's database.
#include "deploy/deploy_database.h"

#include <gtest/gtest.h>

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
  for (auto [domain, name] : cases) EXPECT_EQ(deployDatabaseName(domain), name) << domain;
  // Cut after 32 identifier characters: two long domains agreeing that far share one.
  std::string a = deployDatabaseName("a-very-long-subdomain-name-for-testing.example.com");
  std::string b = deployDatabaseName("a-very-long-subdomain-name-for-testing.other.org");
  EXPECT_EQ(a, "qm_a_very_long_subdomain_name_for_t");
  EXPECT_EQ(a.size(), 35u);
  EXPECT_EQ(a, b);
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
