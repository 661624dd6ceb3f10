#include <gtest/gtest.h>

#include "accounts/site_account.h"

namespace qm {
namespace {

TEST(SiteUserName, Normalize) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"example.com", "qm_example_com"},
      {"Shop-01.Example.co.uk", "qm_shop_01_example_co_uk"},
      {"2fast.io", "qm_u_2fast_io"},
      {"qm-shop.com", "qm_shop_com"},
      {"!!!", "qm_site"},
      {"", "qm_site"},
      {"   ", "qm_site"},
      {"averyveryverylongdomainname-example.com", "qm_averyveryverylongdomainname_"},
      {"a-b.com", "qm_a_b_com"},
      {"a.b.com", "qm_a_b_com"},
      {"Deploy", "qm_deploy"},
      {"  __x__  ", "qm_x"},
      {"qm_", "qm_qm"},
      {"root", "qm_root"},
      {"-oProxyCommand=sh", "qm_oproxycommand_sh"},
      {"../../etc/passwd", "qm_etc_passwd"},
      {"a\nb:c", "qm_a_b_c"},
      {"b\xC3\xBC"
       "cher",
       "qm_b_cher"},
      {"a\xff\x8f"
       "b",
       "qm_a_b"},
  };
  for (const auto& c : cases) {
    std::string user = normalizeSiteSSHUser(c.in);
    EXPECT_EQ(user, c.out) << c.in;
    EXPECT_LE(user.size(), 31u);
  }
}

TEST(SiteUserName, SourceIsSshUserThenUsernameThenDomain) {
  CapabilityPayload p;
  EXPECT_EQ(siteAccountNameSource("example.com", p), "example.com");
  p.username = "builder";
  EXPECT_EQ(siteAccountNameSource("example.com", p), "builder");
  p.sshUser = "  \t";
  EXPECT_EQ(siteAccountNameSource("example.com", p), "builder");
  p.sshUser = "Deploy";
  EXPECT_EQ(normalizeSiteSSHUser(siteAccountNameSource("example.com", p)), "qm_deploy");
}

TEST(SiteUserName, NamesThatADomainCouldGive) {
  struct Case {
    std::string title, user;
    bool derivable;
  } cases[] = {
      {"an ordinary site", "qm_example_com", true},
      {"a domain under qm.", "qm_devx", true},  // qm.devx
      {"a word alone", "qm_deploy", true},      // qm.deploy
      {"a leading digit", "qm_u_2fast_io", true},
      {"cut at 31 characters", "qm_averyveryverylongdomainname_", true},
      {"any name of 31 characters", "qm_a1_b2_c3_d4_e5_f6_g7_h8_i999", true},
      {"ends in a digit", "qm_devx1", false},
      {"ends in one letter after a separator", "qm_o_root_x", false},
      {"one letter alone", "qm_x", false},
      {"a doubled underscore", "qm_dev__xx", false},
      {"a digit before the last letters", "qm_dev_x1y", false},
      {"not a site user name", "deploy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(couldBeDomainUserName(c.user), c.derivable) << c.user;
  }
  // Every name a valid domain gives is among them.
  for (std::string_view domain : {"example.com", "a-.b.co", "a..b.com", "qm-shop.com", "2fast.io", "qm.dev",
                                  "xn--bcher-kva.de", "averyveryverylongdomainname-example.com", "a.b.c.d.ef"}) {
    SCOPED_TRACE(domain);
    EXPECT_TRUE(couldBeDomainUserName(normalizeSiteSSHUser(domain)));
  }
}

}  // namespace
}  // namespace qm
