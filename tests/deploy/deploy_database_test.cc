// Names and variables of a deployment's database.
#include "deploy/deploy_database.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "core/release_signature.h"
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

// Long domains agreeing in their first 32 identifier bytes meet in one cut name.
constexpr const char* kLongA = "a-very-long-subdomain-name-for-testing.example.com";
constexpr const char* kLongB = "a-very-long-subdomain-name-for-testing.other.org";
constexpr const char* kLongC = "a-very-long-subdomain-name-for-testing.third.net";
constexpr const char* kLongD = "a-very-long-subdomain-name-for-testing.fourth.io";
constexpr const char* kLongCut = "qm_a_very_long_subdomain_name_for_t";

std::string hashedName(const std::string& domain) {
  return "qm_" + safeDBIdentifierPart(domain).substr(0, 20) + "__" + hexLower(sha256Digest(domain)).substr(0, 10);
}

TEST(DeployDatabaseTest, CutNameUnlessAnotherSiteHoldsIt) {
  const std::string hashedD = hashedName(kLongD);
  struct Case {
    std::string title, domain;
    std::vector<DatabaseCredentials> records;
    bool cut;
  } cases[] = {
      {"a long name without a record is cut", kLongA, {}, true},
      {"a cut name an older release left bound to no site stays the site's",
       kLongA, {{kLongCut, kLongCut, "pw", "mariadb", ""}}, true},
      {"a cut name bound to the site stays its own", kLongA, {{kLongCut, kLongCut, "pw", "postgresql", kLongA}}, true},
      {"a cut name another site holds gives the hashed form", kLongB, {{kLongCut, kLongCut, "pw", "mariadb", kLongA}},
       false},
      {"a site that holds the hashed form keeps it", kLongD, {{hashedD, hashedD, "pw", "mariadb", kLongD}}, false},
      {"a site that holds both keeps the cut name", kLongD,
       {{hashedD, hashedD, "pw", "mariadb", kLongD}, {kLongCut, kLongCut, "pw", "mariadb", kLongD}}, true},
      {"the hashed form of another site is no reason for this one", kLongC,
       {{hashedD, hashedD, "pw", "mariadb", kLongD}}, true},
      {"a short name is the whole identifier part", "my-shop.com", {}, true},
      {"a short name bound to no site stays the site's", "legacy.com",
       {{"qm_legacy_com", "qm_legacy_com", "pw", "mariadb", ""}}, true},
      {"a short name another domain holds gives the hashed form", "my.shop.com",
       {{"qm_my_shop_com", "qm_my_shop_com", "pw", "mariadb", "my-shop.com"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string name = deployDatabaseName(c.domain, c.records);
    const std::string cut = "qm_" + safeDBIdentifierPart(c.domain).substr(0, 32);
    EXPECT_EQ(name, c.cut ? cut : hashedName(c.domain));
    EXPECT_NE(cut, hashedName(c.domain));
    EXPECT_LE(name.size(), 35u);
    auto valid = normalizeDBIdentifier(name);
    ASSERT_TRUE(valid) << name;
    EXPECT_EQ(*valid, name);
  }
  EXPECT_EQ(deployDatabaseName(kLongA, {}), kLongCut);
  EXPECT_EQ(hashedName(kLongA).substr(0, 25), "qm_a_very_long_subdomai__");
  // Two sites that meet in a cut name never share the hashed form.
  EXPECT_NE(hashedName(kLongA), hashedName(kLongB));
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
