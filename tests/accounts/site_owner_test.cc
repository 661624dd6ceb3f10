#include "accounts/site_owner.h"

#include <gtest/gtest.h>

#include <map>

namespace qm {
namespace {

TEST(SiteOwner, OnlyAnAccountOfTheSiteIsTakenFromTheRequest) {
  const std::map<std::string, std::string> homes = {
      {"qm_a_example", "/var/www/quillmere/a.example"},
      {"qm_deploy", "/var/www/quillmere/a.example/"},
      {"qm_b_example", "/var/www/quillmere/b.example"},
      {"qm_elsewhere", "/home/elsewhere"},
  };
  AccountHomeLookup lookup = [&](const std::string& user) -> Result<std::optional<std::string>> {
    auto found = homes.find(user);
    if (found == homes.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  };
  struct Case {
    std::string title, sshUser, username, want;
  } cases[] = {
      {"no name: the site's own account", "", "", "qm_a_example"},
      {"an account of the site", "deploy", "", "qm_deploy"},
      {"a name without an account is made for the site", "", "newcomer", "qm_newcomer"},
      {"another site's account is never borrowed", "qm_b_example", "", "qm_a_example"},
      {"nor through username", " ", "b.example", "qm_a_example"},
      {"nor an account living elsewhere", "elsewhere", "", "qm_a_example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    CapabilityPayload payload;
    payload.sshUser = c.sshUser;
    payload.username = c.username;
    Result<std::string> user = siteAccountForRequest("a.example", "/var/www/quillmere/a.example", payload, lookup);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(*user, c.want);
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
