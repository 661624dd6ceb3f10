/*
 * Checks how a site's system account is created or updated, without touching the accounts of the
 * host. test::StandIns puts scripts in place of groupadd, id, useradd and usermod and records
 * their command lines, so the tests compare both the returned Status and the exact calls.
 * allSucceed comes first and single programs are overridden after it; the result of id decides
 * between useradd and usermod. The home lookup is passed in as a function where a test needs one.
 * SystemLookup is the exception, as it asks the real account database.
 */
#include "accounts/account_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_ins.h"

namespace qm {
namespace {

using ::testing::ElementsAre;

// The expected list holds group, shell, the two group messages, the create message and the update
// message, in the order in which the loop collects them. The flag of sshAccountProfile changes
// only group and shell: without it the account gets the group and the nologin shell of the runtime
// profile but keeps the ssh messages.
TEST(AccountStep, ProfilesSelectGroupShellAndMessages) {
  struct Case {
    AccountProfile profile;
    std::vector<std::string> expected;
  } cases[] = {
      {runtimeAccountProfile(),
       {"quillmere-sftp", "/usr/sbin/nologin", "create site runtime group", "create site sftp group",
        "create site runtime user", "update site runtime user"}},
      {sshAccountProfile(true),
       {"quillmere-sites", "/bin/bash", "create site ssh group", "create site sftp group", "create site ssh user",
        "update site ssh user"}},
      {sshAccountProfile(false),
       {"quillmere-sftp", "/usr/sbin/nologin", "create site ssh group", "create site sftp group",
        "create site ssh user", "update site ssh user"}},
  };
  for (const auto& c : cases) {
    const AccountProfile& p = c.profile;
    EXPECT_EQ((std::vector<std::string>{p.group, p.shell, p.firstGroupFailure, p.secondGroupFailure, p.createFailure,
                                        p.updateFailure}),
              c.expected);
  }
}

// A failing id is read as "no such user" and leads to useradd. ElementsAre also fixes the order:
// both shared groups come before useradd, which names one of them with -g, and the group named
// after the user comes last.
TEST(AccountStep, CreatesAMissingUser) {
  test::StandIns tools;
  tools.allSucceed();
  tools.program("id", "exit 1\n");
  ASSERT_TRUE(runSiteAccountStep("qm_example_com", "/var/www/quillmere/example.com", runtimeAccountProfile()));
  EXPECT_THAT(tools.calls(),
              ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_example_com",
                          "useradd --home-dir /var/www/quillmere/example.com --shell /usr/sbin/nologin "
                          "--no-create-home -g quillmere-sftp qm_example_com",
                          "groupadd -f qm_example_com"));
}

TEST(AccountStep, UpdatesAnExistingUser) {
  test::StandIns tools;
  tools.allSucceed();
  ASSERT_TRUE(runSiteAccountStep("qm_deploy", "/srv/site", sshAccountProfile(true)));
  EXPECT_THAT(tools.calls(), ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_deploy",
                                         "usermod --home /srv/site --shell /bin/bash -g quillmere-sites qm_deploy",
                                         "groupadd -f qm_deploy"));
}

// An error is the profile's message, the full command line and the exit status. For useradd and
// usermod the tool's output follows on a new line; for groupadd it does not, which the first row
// pins by printing boom and expecting no trace of it. In the second row $1 is -f and $2 the group
// name, so the script lets the call for quillmere-sites pass and fails only the one for
// quillmere-sftp.
TEST(AccountStep, FailuresCarryTheStepAndTheOutput) {
  struct Case {
    std::string program, body;
    bool exists;
    std::string error;
  } cases[] = {
      {"groupadd", "echo boom >&2; exit 3\n", true,
       "create site runtime group: groupadd -f quillmere-sites failed: exit status 3"},
      {"groupadd", "[ \"$2\" = quillmere-sftp ] && exit 4; exit 0\n", true,
       "create site sftp group: groupadd -f quillmere-sftp failed: exit status 4"},
      {"useradd", "echo 'useradd: bad' >&2; exit 9\n", false,
       "create site runtime user: useradd --home-dir /srv/s --shell /usr/sbin/nologin --no-create-home -g "
       "quillmere-sftp qm_s failed: exit status 9\nuseradd: bad"},
      {"usermod", "echo 'usermod: no' >&2; exit 6\n", true,
       "update site runtime user: usermod --home /srv/s --shell /usr/sbin/nologin -g quillmere-sftp qm_s failed: "
       "exit status 6\nusermod: no"},
  };
  for (const auto& c : cases) {
    test::StandIns tools;
    tools.allSucceed();
    // The useradd row needs a missing user; with id succeeding the step would go to usermod and
    // the failing script would never run.
    if (!c.exists) tools.program("id", "exit 1\n");
    tools.program(c.program, c.body);
    Status s = runSiteAccountStep("qm_s", "/srv/s", runtimeAccountProfile());
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(AccountStep, LockedAccountDatabaseIsRetried) {
  test::StandIns tools;
  tools.allSucceed();
  tools.program("id", "exit 1\n");
  // Locked on the first call only.
  tools.program("useradd", "if [ ! -e " + tools.file("once") + " ]; then : > " + tools.file("once") +
                               "; echo 'useradd: cannot lock /etc/passwd; try again later.' >&2; exit 1; fi\n");
  ASSERT_TRUE(runSiteAccountStep("qm_s", "/srv/s", runtimeAccountProfile()));
  // The first call creates the file "once" and fails with the lock message; the second finds the
  // file and succeeds. Two calls therefore mean exactly one retry.
  EXPECT_EQ(tools.callsOf("useradd").size(), 2u);
}

// A lookup that knows one account and its home.
AccountHomeLookup knownHome(std::string home) {
  return [home](const std::string& user) -> Result<std::optional<std::string>> {
    // An unknown account is a successful result without a value, which is not the same as a failed
    // lookup.
    if (user != "qm_a_b_com") return std::optional<std::string>();
    return std::optional<std::string>(home);
  };
}

// Two domains that give one site user: the account that is another site's
// home is refused before any tool runs; this site's own account, a missing
// one and one with a home elsewhere go through the step.
TEST(AccountStep, AccountOfAnotherSiteIsRefused) {
  // An empty error marks a row that must pass. The refused rows show that doubled and trailing
  // slashes do not matter, that a home below the other site's root counts as that site, and that a
  // site root outside /var/www/quillmere is checked as well. The accepted rows hold the near
  // misses: the parent directory itself, a directory that merely shares the prefix (quillmere-old)
  // and an empty home.
  struct Case {
    std::string home, siteRoot, error;
  } cases[] = {
      {"/var/www/quillmere/a-b.com", "/var/www/quillmere/a.b.com",
       "site user qm_a_b_com already belongs to site a-b.com"},
      {"/var/www/quillmere//a-b.com/", "/var/www/quillmere/a.b.com",
       "site user qm_a_b_com already belongs to site a-b.com"},
      {"/var/www/quillmere/a-b.com/public", "/var/www/quillmere/a.b.com",
       "site user qm_a_b_com already belongs to site a-b.com"},
      {"/var/www/quillmere/a-b.com", "/srv/elsewhere", "site user qm_a_b_com already belongs to site a-b.com"},
      {"/var/www/quillmere/a.b.com", "/var/www/quillmere/a.b.com", ""},
      {"/var/www/quillmere/a.b.com/", "/var/www/quillmere/a.b.com", ""},
      {"/home/qm_a_b_com", "/var/www/quillmere/a.b.com", ""},
      {"/var/www/quillmere", "/var/www/quillmere/a.b.com", ""},
      {"/var/www/quillmere-old/a-b.com", "/var/www/quillmere/a.b.com", ""},
      {"", "/var/www/quillmere/a.b.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home + " for " + c.siteRoot);
    test::StandIns tools;
    tools.allSucceed();
    for (const AccountProfile& profile : {runtimeAccountProfile(), sshAccountProfile(true)}) {
      tools.clearCalls();
      Status s = runSiteAccountStep("qm_a_b_com", c.siteRoot, profile, knownHome(c.home));
      if (c.error.empty()) {
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(tools.callsOf("usermod").size(), 1u);
        continue;
      }
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_TRUE(tools.calls().empty());
    }
  }
  // Only the account of that name counts.
  test::StandIns tools;
  tools.allSucceed();
  EXPECT_TRUE(runSiteAccountStep("qm_other", "/var/www/quillmere/other.com", runtimeAccountProfile(),
                                 knownHome("/var/www/quillmere/a-b.com")));
}

// The lookup's message has to come back unchanged, with no prefix, and no tool may run: an
// unanswered lookup must not be treated as an account that does not exist.
TEST(AccountStep, FailedLookupStopsTheStep) {
  test::StandIns tools;
  tools.allSucceed();
  auto broken = [](const std::string&) -> Result<std::optional<std::string>> {
    return fail("look up site user qm_a_b_com: input/output error");
  };
  Status s = runSiteAccountStep("qm_a_b_com", "/var/www/quillmere/a.b.com", runtimeAccountProfile(), broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "look up site user qm_a_b_com: input/output error");
  EXPECT_TRUE(tools.calls().empty());
}

// Runs against the host, so it expects root's home to be /root. The double dereference goes
// through the Result first and the optional second.
TEST(AccountStep, SystemLookup) {
  Result<std::optional<std::string>> root = systemAccountHome("root");
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE(root->has_value());
  EXPECT_EQ(**root, "/root");
  Result<std::optional<std::string>> none = systemAccountHome("qm_no_such_account_here");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace qm
