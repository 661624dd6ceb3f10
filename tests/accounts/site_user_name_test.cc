/*
 * Checks how free text becomes a site account name, and which of ssh user, username and domain
 * supplies that text. normalizeSiteSSHUser must give a name that isSiteUserName accepts for
 * whatever it is handed, so the table's results are fed to both.
 */
#include <gtest/gtest.h>

#include "accounts/site_account.h"

namespace qm {
namespace {

// Runs of other characters become one "_", the ends are trimmed, and a leading digit gets "u_".
// The cut to 31 characters comes after trimming, so the long domain keeps its final "_". Different
// inputs can meet: a-b.com and a.b.com both give qm_a_b_com.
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
    EXPECT_TRUE(isSiteUserName(user)) << user;
  }
  // The alphabet entry has 3 + 26 + 3 = 32 characters, one over the limit.
  for (std::string_view other : {"", "root", "qm_", "QM_x", "qm_a-b", "qm_a.b", "qm_abcdefghijklmnopqrstuvwxyz012",
                                 "www-data", "qm_x\n"}) {
    EXPECT_FALSE(isSiteUserName(other)) << other;
  }
}

TEST(SiteUserName, SourceIsSshUserThenUsernameThenDomain) {
  AccountRequest p;
  EXPECT_EQ(siteAccountNameSource("example.com", p), "example.com");
  p.username = "builder";
  EXPECT_EQ(siteAccountNameSource("example.com", p), "builder");
  // Whitespace alone does not hide the username; a real ssh user, set next, does override it.
  p.sshUser = "  \t";
  EXPECT_EQ(siteAccountNameSource("example.com", p), "builder");
  p.sshUser = "Deploy";
  EXPECT_EQ(normalizeSiteSSHUser(siteAccountNameSource("example.com", p)), "qm_deploy");
}

}  // namespace
}  // namespace qm
