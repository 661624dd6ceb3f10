#include "accounts/account_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stand_ins.h"

namespace qm {
namespace {

using ::testing::ElementsAre;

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

TEST(AccountStep, CreatesAMissingUser) {
  test::StandIns tools;
  tools.allSucceed();
  tools.program("id", "exit 1\n");
  ASSERT_TRUE(runSiteAccountStep("qm_example_com", "/var/www/quillmere/example.com", runtimeAccountProfile()));
  EXPECT_THAT(tools.calls(),
              ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_example_com",
                          "useradd --home-dir /var/www/quillmere/example.com --shell /usr/sbin/nologin "
                          "--no-create-home -g quillmere-sftp qm_example_com"));
}

TEST(AccountStep, UpdatesAnExistingUser) {
  test::StandIns tools;
  tools.allSucceed();
  ASSERT_TRUE(runSiteAccountStep("qm_deploy", "/srv/site", sshAccountProfile(true)));
  EXPECT_THAT(tools.calls(), ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_deploy",
                                         "usermod --home /srv/site --shell /bin/bash -g quillmere-sites qm_deploy"));
}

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
  EXPECT_EQ(tools.callsOf("useradd").size(), 2u);
}

}  // namespace
}  // namespace qm
