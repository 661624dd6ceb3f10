#include "accounts/ssh_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "jail_host.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

TEST(SshAccess, AccessMode) {
  struct Case {
    std::string in, mode;
  } cases[] = {{"shell", "shell"}, {" SHELL ", "shell"}, {"Shell\n", "shell"}, {"ssh", "sftp"},
               {"bash", "sftp"},   {"", "sftp"},         {"sftp", "sftp"},     {"shells", "sftp"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeSiteAccessMode(c.in), c.mode) << c.in;
}

TEST(SshAccess, Outputs) {
  EXPECT_EQ(siteSSHAccessOutput("shell", "example.com", "qm_x"),
            "enabled jailed shell and SFTP access for example.com as qm_x");
  EXPECT_EQ(siteSSHAccessOutput("sftp", "example.com", "qm_x"),
            "enabled jailed SFTP-only access for example.com as qm_x");
  EXPECT_EQ(siteSSHDisabledOutput("example.com", "qm_x"), "disabled site SSH access for example.com as qm_x");
  EXPECT_EQ(siteSSHAlreadyDisabledOutput("example.com", "qm_x"),
            "site SSH access for example.com is already disabled; user qm_x does not exist");
}

// The calls before the jail is prepared.
std::vector<std::string> accountCalls(const test::StandIns& tools) {
  std::vector<std::string> out;
  for (const std::string& c : tools.calls()) {
    if (c.starts_with("chown ")) break;
    out.push_back(c);
  }
  return out;
}

TEST(SshAccess, ShellUserGetsGroupShellPasswordUnlockAndJail) {
  test::TestJailHost t;
  t.tools.program("chpasswd", "/bin/cat > " + t.tools.file("chpasswd.in") + "\n");
  std::string root = t.tools.file("site");
  fs::create_directories(root);
  CapabilityPayload payload;
  payload.sshUser = "deploy";
  payload.sshPassword = " Secret-1 ";
  payload.accessMode = " SHELL ";
  Result<std::string> user = ensureSiteSSHUser(t.host, "example.com", root, payload);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "qm_deploy");
  EXPECT_THAT(accountCalls(t.tools),
              ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_deploy",
                          "usermod --home " + root + " --shell /bin/bash -g quillmere-sites qm_deploy", "chpasswd",
                          "usermod --unlock qm_deploy"));
  EXPECT_EQ(test::readFile(t.tools.file("chpasswd.in")), "qm_deploy:Secret-1\n");
  EXPECT_EQ(t.tools.calls().back(), "chmod -R u+rwX,g+rX,o-rwx " + root + "/public");
  for (const std::string& call : t.tools.calls()) EXPECT_THAT(call, Not(HasSubstr("Secret-1")));
}

TEST(SshAccess, SftpUserIsCreatedWithoutShell) {
  test::TestJailHost t;
  t.tools.program("id", "[ -e " + t.tools.file("made") + " ] || exit 1; echo 1001\n");
  t.tools.program("useradd", ": > " + t.tools.file("made") + "\n");
  std::string root = t.tools.file("site");
  fs::create_directories(root);
  Result<std::string> user = ensureSiteSSHUser(t.host, "example.com", root, CapabilityPayload{});
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(accountCalls(t.tools)[3], "useradd --home-dir " + root +
                                          " --shell /usr/sbin/nologin --no-create-home -g quillmere-sftp "
                                          "qm_example_com");
}

TEST(SshAccess, UnlockRulesAndRefusedPasswords) {
  struct Case {
    std::string usermod, password, error;
  } cases[] = {
      {"[ \"$1\" = --unlock ] && { echo 'usermod: already unlocked' >&2; exit 1; }; exit 0\n", "pw", ""},
      {"[ \"$1\" = --unlock ] && { echo 'usermod: no (pw-x)' >&2; exit 1; }; exit 0\n", "pw-x",
       "unlock site ssh user: usermod --unlock qm_example_com failed: exit status 1\nusermod: no ([hidden])"},
      {"exit 0\n", "line\nroot:owned", "ssh password must not contain control characters"},
  };
  for (const auto& c : cases) {
    test::TestJailHost t;
    t.tools.program("usermod", c.usermod);
    std::string root = t.tools.file("site");
    fs::create_directories(root);
    CapabilityPayload payload;
    payload.sshPassword = c.password;
    Result<std::string> user = ensureSiteSSHUser(t.host, "example.com", root, payload);
    if (c.error.empty()) {
      EXPECT_TRUE(user) << user.error().message();
      continue;
    }
    ASSERT_FALSE(user) << c.error;
    EXPECT_EQ(user.error().message(), c.error);
    EXPECT_TRUE(t.tools.callsOf("chown").empty());
  }
}

TEST(SshAccess, RefusedPasswordChangesNothing) {
  test::TestJailHost t;
  CapabilityPayload payload;
  payload.sshPassword = "a\nqm_other:b";
  ASSERT_FALSE(ensureSiteSSHUser(t.host, "example.com", t.tools.file("site"), payload));
  EXPECT_TRUE(t.tools.calls().empty());
}

TEST(SshAccess, BadDomainsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string domain, error;
  } cases[] = {{"", "domain is required"},
               {"../../etc", "invalid domain: ../../etc"},
               {"example.com:22", "invalid domain: example.com:22"},
               {"-oProxyCommand=x.com", "invalid domain: -oProxyCommand=x.com"}};
  for (const auto& c : cases) {
    test::StandIns tools;
    tools.allSucceed();
    CapabilityPayload payload;
    payload.domain = c.domain;
    for (auto* capability : {&capabilitySiteSSHAccess, &capabilitySiteSSHDisable}) {
      Result<std::string> r = (*capability)(payload);
      ASSERT_FALSE(r) << c.domain;
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(tools.calls().empty());
  }
}

TEST(SshAccessDisable, LocksAnExistingUser) {
  test::StandIns tools;
  tools.allSucceed();
  CapabilityPayload payload;
  payload.hostname = "Example.com";
  Result<std::string> r = capabilitySiteSSHDisable(payload);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "disabled site SSH access for example.com as qm_example_com");
  EXPECT_THAT(tools.calls(),
              ElementsAre("id -u qm_example_com", "usermod --lock --shell /usr/sbin/nologin qm_example_com"));
}

TEST(SshAccessDisable, MissingUserIsAlreadyDisabled) {
  test::StandIns tools;
  tools.allSucceed();
  tools.program("id", "echo \"id: '$2': no such user\" >&2; exit 1\n");
  CapabilityPayload payload;
  payload.domain = "example.com";
  payload.sshUser = "never-made-here";
  Result<std::string> r = capabilitySiteSSHDisable(payload);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "site SSH access for example.com is already disabled; user qm_never_made_here does not exist");
  EXPECT_TRUE(tools.callsOf("usermod").empty());
}

TEST(SshAccessDisable, LockFailureCarriesTheOutput) {
  test::StandIns tools;
  tools.allSucceed();
  tools.program("usermod", "echo 'usermod: cannot lock /etc/passwd; try again later.' >&2; exit 1\n");
  CapabilityPayload payload;
  payload.domain = "example.com";
  Result<std::string> r = capabilitySiteSSHDisable(payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "disable site ssh user: usermod --lock --shell /usr/sbin/nologin qm_example_com failed: exit status 1\n"
            "usermod: cannot lock /etc/passwd; try again later.");
  EXPECT_EQ(tools.callsOf("usermod").size(), 1u);
}

}  // namespace
}  // namespace qm
