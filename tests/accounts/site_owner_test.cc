#include "accounts/site_owner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "accounts/site_account_record.h"
#include "base/regex.h"

namespace qm {
namespace {

AccountHomeLookup lookupIn(const std::map<std::string, std::string>& homes) {
  return [homes](const std::string& user) -> Result<std::optional<std::string>> {
    auto found = homes.find(user);
    if (found == homes.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  };
}

// A registry of its own for each test, never the host's.
class SiteOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/site-owner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    registry_ = std::string(pattern) + "/site-accounts";
  }
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(registry_).parent_path()); }
  std::string registry_;
};

TEST_F(SiteOwner, ARequestPicksAnAccountOfTheSiteOrANewOne) {
  AccountHomeLookup lookup = lookupIn({
      {"qm_a_example", "/var/www/quillmere/a.example"},
      {"qm_deploy", "/var/www/quillmere/a.example/"},
      {"qm_b_example", "/var/www/quillmere/b.example"},
      {"qm_elsewhere", "/home/elsewhere"},
  });
  struct Case {
    std::string title, sshUser, username, want, error;
  } cases[] = {
      {"no name: the site's own account", "", "", "qm_a_example", ""},
      {"an account of the site", "deploy", "", "qm_deploy", ""},
      {"the domain's own name", "A.example", "", "qm_a_example", ""},
      {"a new name is made for the site", "", "newcomer-1", "qm_newcomer_1", ""},
      {"a new name a domain could also give", "devx", "", "qm_devx", ""},
      {"another site's account is refused", "qm_b_example", "", "",
       "site user qm_b_example already belongs to site b.example"},
      {"also through username", " ", "b.example", "", "site user qm_b_example already belongs to site b.example"},
      {"an account living elsewhere is not taken over", "elsewhere", "", "",
       "site user qm_elsewhere exists and is not an account of site a.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    AccountRequest payload;
    payload.sshUser = c.sshUser;
    payload.username = c.username;
    Result<std::string> user =
        siteAccountForRequest(Site{"a.example", "/var/www/quillmere/a.example"}, payload, lookup, registry_);
    if (c.error.empty()) {
      ASSERT_TRUE(user) << user.error().message();
      EXPECT_EQ(*user, c.want);
    } else {
      ASSERT_FALSE(user);
      EXPECT_EQ(user.error().message(), c.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(registry_)) << "nothing to record for a site that holds its name";
}

TEST_F(SiteOwner, ASiteWhoseNameIsHeldElsewhereGetsANameOfItsOwnForGood) {
  const std::string root = "/var/www/quillmere/late.example";
  const Site late{"late.example", root};
  std::map<std::string, std::string> homes = {
      // Taken first by another site's request, and by the server.
      {"qm_late_example", "/var/www/quillmere/early.example"},
      {"qm_a_b_com", "/home/operator"},
  };
  Result<std::string> own = siteOwnAccount(late, lookupIn(homes), registry_);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(fullMatch(*own, RE2("qm_late_example_[0-9a-f]{6}"))) << *own;
  EXPECT_EQ(recordedSiteAccount("late.example", registry_), *own);

  // Made or not yet, it stays the site's: every later request finds it.
  for (bool made : {false, true}) {
    SCOPED_TRACE(made ? "made" : "not made yet");
    if (made) homes[*own] = root;
    EXPECT_EQ(siteOwnAccount(late, lookupIn(homes), registry_), *own);
    AccountRequest byDomain;
    byDomain.username = "late.example";
    EXPECT_EQ(siteAccountForRequest(late, byDomain, lookupIn(homes), registry_), *own);
  }

  // Two domains that give one name: the second gets its own as well.
  Result<std::string> second = siteOwnAccount(Site{"a.b.com", "/var/www/quillmere/a.b.com"}, lookupIn(homes), registry_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(fullMatch(*second, RE2("qm_a_b_com_[0-9a-f]{6}"))) << *second;

  // A recorded account that has since moved to another home is not the
  // site's any more; the name the domain gives is, while nobody holds it.
  homes[*own] = "/var/www/quillmere/early.example";
  homes.erase("qm_late_example");
  EXPECT_EQ(siteOwnAccount(late, lookupIn(homes), registry_), "qm_late_example");
}

// A long domain's name is cut to 31 characters, "_" and all: it is recorded
// and read back as it stands, though a second normalisation would trim it.
TEST_F(SiteOwner, ACutNameEndingInAnUnderscoreIsRecorded) {
  const std::string domain = "bound-application-with-long-name.example.com";
  const Site site{domain, "/var/www/quillmere/" + domain};
  Result<std::string> own = siteOwnAccount(site, lookupIn({}), registry_);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, "qm_bound_application_with_long_");
  ASSERT_TRUE(recordSiteAccount(domain, *own, registry_)) << "the name the site was given";
  EXPECT_EQ(recordedSiteAccount(domain, registry_), *own);
  EXPECT_FALSE(recordSiteAccount(domain, "root", registry_));
}

TEST_F(SiteOwner, SiteOfAPath) {
  EXPECT_EQ(siteOfPath("/var/www/quillmere/a.example/public"), "a.example");
  EXPECT_EQ(siteOfPath("/var/www/quillmere/a.example/.quillmere/deployments/r1/app"), "a.example");
  EXPECT_EQ(siteOfPath("/var/www/quillmere/a.example/../b.example/public"), "b.example");
  EXPECT_EQ(siteOfPath("/srv/site/public"), std::nullopt);
  EXPECT_EQ(siteOfPath("public"), std::nullopt);
}

}  // namespace
}  // namespace qm
