/*
 * Covers granting and withdrawing SSH access for a site, using scripts in place of the system
 * tools and comparing their shared call log. A grant prepares the account, builds the jail, sets
 * the password and unlocks last; a failure after the account step must lock the account again.
 * Withdrawing locks the accounts, puts them in a group that sshd denies, and then checks and
 * reloads sshd. The jail is passed in as a function, so a grant can be tested without building
 * one. Messages are compared whole, because they must name the failing step and keep passwords
 * out.
 */
#include "accounts/ssh_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <fstream>

#include "stand_ins.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the whole word "shell", after trimming and lower-casing, opens a shell. Anything else,
// including "ssh", "bash" and an empty value, falls back to the narrower sftp.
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
  EXPECT_EQ(siteSSHDisabledOutput("example.com", {"qm_x"}),
            "disabled site SSH access for example.com as qm_x: password locked, login shell /usr/sbin/nologin, and "
            "sshd refuses its logins, keys included");
  // With more than one account the names are joined by a comma and "its logins" becomes "their
  // logins".
  EXPECT_EQ(siteSSHDisabledOutput("example.com", {"qm_x", "qm_dev1"}),
            "disabled site SSH access for example.com as qm_x, qm_dev1: password locked, login shell "
            "/usr/sbin/nologin, and sshd refuses their logins, keys included");
  EXPECT_EQ(siteSSHAlreadyDisabledOutput("example.com", "/var/www/quillmere/example.com"),
            "site SSH access for example.com is already disabled; no account has its home at "
            "/var/www/quillmere/example.com");
}

// Stand-ins for the account tools and a jail that only notes that it ran
// ("jail ROOT USER" in the same log) and answers with jailResult.
struct Grant {
  test::StandIns tools;
  // Members are initialised in the order they are declared, so tools has to stay above root, which
  // asks it for a path.
  std::string root = tools.file("site");
  // A default Status means success; a test assigns a failure here before run, and the jail
  // function reads it when called.
  Status jailResult;
  // Sets the default for the tools first; a test then replaces single programs with its own
  // scripts.
  Grant() { tools.allSucceed(); }
  Result<std::string> run(const AccountRequest& payload) {
    auto jail = [this](const std::string& siteRoot, const std::string& user) -> Status {
      // Appending to the tools' own log places the jail among the commands, so one list shows the
      // order of both.
      std::ofstream(tools.log(), std::ios::app) << "jail " << siteRoot << " " << user << "\n";
      return jailResult;
    };
    return ensureSiteSSHUser(jail, Site{"example.com", root}, payload);
  }
};

TEST(SshAccess, ShellUserGetsGroupShellJailThenPasswordAndUnlock) {
  Grant g;
  // The log holds only command lines, so chpasswd saves its standard input to a file for the
  // password check below.
  g.tools.program("chpasswd", "/bin/cat > " + g.tools.file("chpasswd.in") + "\n");
  AccountRequest payload;
  payload.sshUser = "deploy-1";
  payload.sshPassword = " Secret-1 ";
  payload.accessMode = " SHELL ";
  Result<std::string> user = g.run(payload);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "qm_deploy_1");
  // The unlock comes last, so a locked account is not opened before its jail stands and its
  // password is set. Shell access also uses quillmere-sites as the primary group, where sftp uses
  // quillmere-sftp.
  EXPECT_THAT(g.tools.calls(),
              ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_deploy_1",
                          "usermod --home " + g.root + " --shell /bin/bash -g quillmere-sites qm_deploy_1",
                          "groupadd -f qm_deploy_1", "jail " + g.root + " qm_deploy_1", "chpasswd", "usermod --unlock qm_deploy_1"));
  EXPECT_EQ(test::readFile(g.tools.file("chpasswd.in")), "qm_deploy_1:Secret-1\n");
  // Command lines can be read by other users in the process list, so the password may travel only
  // through standard input.
  for (const std::string& call : g.tools.calls()) EXPECT_THAT(call, Not(HasSubstr("Secret-1")));
}

TEST(SshAccess, SftpUserIsCreatedWithoutShell) {
  Grant g;
  // A failing id means the user does not exist yet, which leads to useradd instead of usermod.
  // chpasswd still runs although the request has no password, because one is generated.
  g.tools.program("id", "exit 1\n");
  Result<std::string> user = g.run(AccountRequest{});
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_THAT(g.tools.calls(),
              ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_example_com",
                          "useradd --home-dir " + g.root +
                              " --shell /usr/sbin/nologin --no-create-home -g quillmere-sftp qm_example_com",
                          "groupadd -f qm_example_com", "jail " + g.root + " qm_example_com", "chpasswd", "usermod --unlock qm_example_com"));
}

// Whatever fails after the account step, the account ends locked without a
// login shell and the failure keeps its own text; a failure of the account
// step itself leaves the account as it was. The calls after the account step:
TEST(SshAccess, FailureAfterTheAccountStepLocksTheAccountAgain) {
  // One usermod call both locks the password and takes the login shell away.
  const std::string relock = "usermod --lock --shell /usr/sbin/nologin qm_example_com";
  const std::string jail = "jail {root} qm_example_com";
  struct Case {
    std::string name, program, body;
    bool jailFails;
    std::string error;
    std::vector<std::string> after;
  } cases[] = {
      {"jail", "", "", true, "set site jail ownership: {root} is not a directory", {jail, relock}},
      {"password",
       "chpasswd",
       "echo 'chpasswd: no (pw-x)' >&2; exit 1\n",
       false,
       "set site ssh password: chpasswd  failed: exit status 1\nchpasswd: no ([hidden])",
       {jail, "chpasswd", "openssl passwd -6 -stdin", relock}},
      {"unlock",
       "usermod",
       "[ \"$1\" = --unlock ] && { echo 'usermod: no (pw-x)' >&2; exit 1; }; exit 0\n",
       false,
       "unlock site ssh user: usermod --unlock qm_example_com failed: exit status 1\nusermod: no ([hidden])",
       {jail, "chpasswd", "usermod --unlock qm_example_com", relock}},
      {"unlock, then the lock",
       "usermod",
       "case \"$1\" in --unlock) echo 'usermod: no' >&2; exit 1;; --lock) echo 'usermod: locked out' >&2; exit 7;; "
       "esac; exit 0\n",
       false,
       "unlock site ssh user: usermod --unlock qm_example_com failed: exit status 1\nusermod: no\n"
       "lock site ssh user again: usermod --lock --shell /usr/sbin/nologin qm_example_com failed: exit status "
       "7\nusermod: locked out",
       {jail, "chpasswd", "usermod --unlock qm_example_com", relock}},
      {"account step",
       "usermod",
       "[ \"$1\" = --home ] && { echo 'usermod: busy' >&2; exit 6; }; exit 0\n",
       false,
       "update site ssh user: usermod --home {root} --shell /usr/sbin/nologin -g quillmere-sftp qm_example_com "
       "failed: exit status 6\nusermod: busy",
       {}},
  };
  // Puts the real directory in place of each {root}; 6 is the length of that marker. The search
  // restarts from the beginning after each replacement, so root must not contain the marker itself
  // or the loop would not end.
  auto fill = [](std::string text, const std::string& root) {
    for (std::size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
      text.replace(at, 6, root);
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grant g;
    // A failed chpasswd falls back to hashing with openssl. Making that fail too ends the password
    // step there, so no usermod -p appears among the expected calls.
    g.tools.program("openssl", "exit 1\n");
    if (!c.program.empty()) g.tools.program(c.program, c.body);
    // The jail returns the very text the case expects, which shows that the error is passed on
    // without a prefix.
    if (c.jailFails) g.jailResult = fail(fill(c.error, g.root));
    AccountRequest payload;
    payload.sshPassword = "pw-x";
    Result<std::string> user = g.run(payload);
    ASSERT_FALSE(user);
    // When the relock fails as well, its error follows on a new line and the first failure stays
    // in front.
    EXPECT_EQ(user.error().message(), fill(c.error, g.root));
    std::vector<std::string> calls = g.tools.calls();
    // The default id succeeds, so the account already exists and the step is found by usermod
    // --home, not useradd.
    auto step = std::find_if(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.starts_with("usermod --home "); });
    ASSERT_NE(step, calls.end());
    // The account step ends with the user's own group.
    if (step + 1 != calls.end() && *(step + 1) == "groupadd -f qm_example_com") ++step;
    // If usermod --home itself failed, it is the last call in the log; the test against end()
    // keeps the next element from being read. The remaining list is then empty: no jail and no
    // relock.
    std::vector<std::string> expected;
    for (const std::string& e : c.after) expected.push_back(fill(e, g.root));
    EXPECT_EQ(std::vector<std::string>(step + 1, calls.end()), expected);
  }
}

// usermod exits 1 here, but its "already unlocked" message makes it a success. The unlock being
// the last call shows that no relock followed.
TEST(SshAccess, AlreadyUnlockedCountsAsUnlocked) {
  Grant g;
  g.tools.program("usermod", "[ \"$1\" = --unlock ] && { echo 'usermod: already unlocked' >&2; exit 1; }; exit 0\n");
  Result<std::string> user = g.run(AccountRequest{});
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(g.tools.calls().back(), "usermod --unlock qm_example_com");
}

// chpasswd reads one user:password pair per line. The first value would turn into two lines,
// qm_example_com:a and qm_other:b, and so set another account's password. The check comes before
// the first groupadd, hence the empty log.
TEST(SshAccess, RefusedPasswordsChangeNothing) {
  for (const char* password : {"a\nqm_other:b", "line\nroot:owned", "tab\there"}) {
    Grant g;
    AccountRequest payload;
    payload.sshPassword = password;
    Result<std::string> user = g.run(payload);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "ssh password must not contain control characters");
    EXPECT_TRUE(g.tools.calls().empty());
  }
}

// Stand-ins for the account tools and an sshd of its own (a script and a
// config directory in the temporary tree).
struct Disable {
  test::StandIns tools;
  SshdSetup sshd;
  Disable() {
    tools.allSucceed();
    tools.program("sshd");
    sshd.sshdPath = tools.file("bin/sshd");
    sshd.configDir = tools.file("etc/ssh/sshd_config.d");
  }
};

TEST(SshAccessDisable, ClosesEveryAccountAndTheDoorForKeys) {
  Disable t;
  Result<std::string> r = disableSiteSSHAccounts(t.sshd, "example.com", {"qm_example_com", "qm_devx1"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "disabled site SSH access for example.com as qm_example_com, qm_devx1: password locked, login shell "
                "/usr/sbin/nologin, and sshd refuses their logins, keys included");
  // The group must exist before usermod can add anyone to it, and -a keeps the groups an account
  // already has. sshd -t checks the new configuration before the reload makes it take effect.
  EXPECT_THAT(t.tools.calls(),
              ElementsAre("groupadd -f quillmere-ssh-off",
                          "usermod --lock --shell /usr/sbin/nologin -a -G quillmere-ssh-off qm_example_com",
                          "usermod --lock --shell /usr/sbin/nologin -a -G quillmere-ssh-off qm_devx1", "sshd -t",
                          "systemctl reload ssh"));
  // sshd refuses the group before any Match block applies.
  std::string dropIn = test::readFile(t.sshd.configDir + "/99-quillmere-sites.conf");
  // A directive after a Match line belongs to that block, so DenyGroups has to open the file to
  // hold for every connection.
  EXPECT_TRUE(dropIn.starts_with("DenyGroups quillmere-ssh-off\n\nMatch Group quillmere-sftp\n")) << dropIn;
}

TEST(SshAccessDisable, LockFailureCarriesTheOutput) {
  Disable t;
  t.tools.program("usermod", "echo 'usermod: cannot lock /etc/passwd; try again later.' >&2; exit 1\n");
  Result<std::string> r = disableSiteSSHAccounts(t.sshd, "example.com", {"qm_example_com"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "disable site ssh user: usermod --lock --shell /usr/sbin/nologin -a -G quillmere-ssh-off qm_example_com "
            "failed: exit status 1\nusermod: cannot lock /etc/passwd; try again later.");
  // The failed usermod ends the run before sshd's configuration is tested.
  EXPECT_TRUE(t.tools.callsOf("sshd").empty());
}

TEST(SshAccessDisable, ASiteWithoutAccountsIsAlreadyDisabled) {
  test::StandIns tools;
  tools.allSucceed();
  AccountRequest request;
  request.sshUser = "ghost";
  // Accounts are found by their home under /var/www/quillmere, so this domain must not exist on
  // the machine running the test. The requested name "ghost" makes no difference, and no tool is
  // called.
  Result<std::string> r = disableSiteSSHAccess(*siteNamed("never-made-here.example"), request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "site SSH access for never-made-here.example is already disabled; no account has its home at "
                "/var/www/quillmere/never-made-here.example");
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace qm
