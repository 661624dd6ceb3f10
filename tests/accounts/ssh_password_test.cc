#include "accounts/ssh_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_ins.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SshPassword, GivenOrGenerated) {
  AccountRequest p;
  // Only the outer blanks go; the space inside the password is part of it.
  p.sshPassword = "  s3cret pass  ";
  EXPECT_EQ(siteSSHPassword("example.com", "qm_example_com", p), "s3cret pass");
  p.sshPassword = " \t ";
  std::string a = siteSSHPassword("example.com", "qm_example_com", p);
  std::string b = siteSSHPassword("example.com", "qm_example_com", p);
  EXPECT_EQ(a.size(), 24u);
  // A blank password counts as none, and each call then generates a new one, so a caller must keep
  // the result instead of asking twice.
  EXPECT_NE(a, b);
}

// The length 3 is needed for the value with a NUL, as a plain C string would end after "a".
TEST(SshPassword, LineBreaksAndControlCharactersAreRefused) {
  for (const std::string& bad :
       std::vector<std::string>{"a\nroot:x", "a\rb", std::string("a\0b", 3), "tab\there", "del\x7f"}) {
    Status s = checkSiteSSHPassword(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "ssh password must not contain control characters");
  }
  // A colon is allowed because the user name ends at the first one on chpasswd's line. Bytes above
  // 0x7f, as in UTF-8, must not be taken for control characters.
  for (const std::string& good : std::vector<std::string>{"p:ss w0rd", "\"quoted\"\\",
                                                          "b\xC3\xBC"
                                                          "cher"})
    EXPECT_TRUE(checkSiteSSHPassword(good));
}

TEST(SshPassword, HideSecrets) {
  EXPECT_EQ(hideSecrets("pw pwpw x", "pw"), "[hidden] [hidden][hidden] x");
  EXPECT_EQ(hideSecrets("a $6$h b", "zz", "$6$h"), "a [hidden] b");
  // Empty secrets have to be skipped, since an empty string matches at every position.
  EXPECT_EQ(hideSecrets("nothing", "", ""), "nothing");
}

// chpasswd and openssl keep what they read on standard input.
struct PasswordTools {
  test::StandIns tools;
  PasswordTools() {
    tools.allSucceed();
    tools.program("chpasswd", "/bin/cat > " + tools.file("chpasswd.in") + "\n");
    // The blanks around the printed hash must be trimmed before it reaches usermod as an argument.
    tools.program("openssl", "/bin/cat > " + tools.file("openssl.in") + "; echo ' $6$salt$hashhashhashhashhash '\n");
  }
};

TEST(SshPassword, ChpasswdGetsTheLineOnStandardInput) {
  PasswordTools t;
  ASSERT_TRUE(setSiteSSHPassword("qm_a", "Pa:ss word"));
  EXPECT_EQ(test::readFile(t.tools.file("chpasswd.in")), "qm_a:Pa:ss word\n");
  EXPECT_THAT(t.tools.calls(), ElementsAre("chpasswd"));
}

TEST(SshPassword, FallbackHashesWithOpensslAndSetsTheHash) {
  PasswordTools t;
  // Replaces the working chpasswd from the constructor, which forces the fallback.
  t.tools.program("chpasswd", "exit 1\n");
  ASSERT_TRUE(setSiteSSHPassword("qm_a", "Secret-1"));
  EXPECT_EQ(test::readFile(t.tools.file("openssl.in")), "Secret-1\n");
  EXPECT_THAT(t.tools.calls(),
              ElementsAre("chpasswd", "openssl passwd -6 -stdin", "usermod -p $6$salt$hashhashhashhashhash qm_a"));
}

TEST(SshPassword, FailuresNeverCarryThePasswordOrTheHash) {
  struct Case {
    std::string openssl, usermod, error;
  } cases[] = {
      {"echo 'openssl: error' >&2; exit 1\n", "exit 0\n",
       "set site ssh password: chpasswd  failed: exit status 1\nchpasswd: bad line qm_a:[hidden]"},
      // An empty or malformed hash would leave no usable password.
      {"echo ''\n", "exit 0\n",
       "set site ssh password: chpasswd  failed: exit status 1\nchpasswd: bad line qm_a:[hidden]"},
      {"echo 'Secret-1'\n", "exit 0\n",
       "set site ssh password: chpasswd  failed: exit status 1\nchpasswd: bad line qm_a:[hidden]"},
      {"echo '$6$salt$hashhashhashhashhash'\n", "echo 'usermod: cannot set $6$salt$hashhashhashhashhash' >&2; exit 4\n",
       "set site ssh password: chpasswd  failed: exit status 1\nchpasswd: bad line qm_a:[hidden]\n"
       "fallback usermod: usermod -p [hidden] qm_a failed: exit status 4\nusermod: cannot set [hidden]"},
  };
  for (const auto& c : cases) {
    PasswordTools t;
    // This chpasswd repeats its input in its error, as qm_a:Secret-1, so the password does reach
    // the message unless it is hidden.
    t.tools.program("chpasswd", "echo \"chpasswd: bad line $(/bin/cat)\" >&2; exit 1\n");
    t.tools.program("openssl", c.openssl);
    t.tools.program("usermod", c.usermod);
    Status s = setSiteSSHPassword("qm_a", "Secret-1");
    ASSERT_FALSE(s) << c.error;
    // If openssl fails or prints something that is not a hash, only chpasswd's error is reported.
    // A usermod failure is added on a line of its own, with the hash hidden too.
    EXPECT_EQ(s.error().message(), c.error);
    for (const std::string& call : t.tools.calls()) EXPECT_THAT(call, Not(HasSubstr("Secret-1")));
  }
}

}  // namespace
}  // namespace qm
