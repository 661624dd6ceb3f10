#include "accounts/site_owner.h"

#include <gtest/gtest.h>

#include <map>

namespace qm {
namespace {

AccountHomeLookup lookupIn(const std::map<std::string, std::string>& homes) {
  return [homes](const std::string& user) -> Result<std::optional<std::string>> {
    auto found = homes.find(user);
    if (found == homes.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  };
}

TEST(SiteOwner, ARequestPicksAnAccountOfTheSiteOrANameNoDomainGives) {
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
      {"a new name no domain gives is made for the site", "", "newcomer-1", "qm_newcomer_1", ""},
      {"a new name with a doubled underscore", "dev__x", "", "qm_dev__x", ""},
      {"another site's account is refused", "qm_b_example", "", "",
       "site user qm_b_example already belongs to site b.example"},
      {"also through username", " ", "b.example", "", "site user qm_b_example already belongs to site b.example"},
      {"an account living elsewhere is not taken over", "elsewhere", "", "",
       "site user qm_elsewhere exists and is not an account of site a.example"},
      {"a new name that the domain qm.devx would give", "devx", "", "",
       "site user qm_devx is not an account of site a.example, and a new account may not take a name that a domain "
       "gives: end it with a digit"},
      {"a new name that another site's domain gives", "", "shop.b.example", "",
       "site user qm_shop_b_example is not an account of site a.example, and a new account may not take a name "
       "that a domain gives: end it with a digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    CapabilityPayload payload;
    payload.sshUser = c.sshUser;
    payload.username = c.username;
    Result<std::string> user = siteAccountForRequest("a.example", "/var/www/quillmere/a.example", payload, lookup);
    if (c.error.empty()) {
      ASSERT_TRUE(user) << user.error().message();
      EXPECT_EQ(*user, c.want);
    } else {
      ASSERT_FALSE(user);
      EXPECT_EQ(user.error().message(), c.error);
    }
  }
}

TEST(SiteOwner, SiteOfAPath) {
  EXPECT_EQ(siteOfPath("/var/www/quillmere/a.example/public"), "a.example");
  EXPECT_EQ(siteOfPath("/var/www/quillmere/a.example/.quillmere/deployments/r1/app"), "a.example");
  EXPECT_EQ(siteOfPath("/var/www/quillmere/a.example/../b.example/public"), "b.example");
  EXPECT_EQ(siteOfPath("/srv/site/public"), std::nullopt);
  EXPECT_EQ(siteOfPath("public"), std::nullopt);
}

}  // namespace
}  // namespace qm
