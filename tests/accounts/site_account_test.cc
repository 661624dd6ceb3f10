/*
 * Runs ensureSiteRuntimeUser against a temporary host whose system tools are scripts that log
 * their calls, then compares that log, the files on disk and the error text. The log shows the
 * order: the shared groups, a look-up of the user, useradd or usermod, the user's own group, the
 * lock, and then the jail. Ownership is read back with stat, so the tests need to run as root.
 */
#include "accounts/site_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "jail_host.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The account tools' calls, in order.
std::vector<std::string> accountCalls(const test::StandIns& tools) {
  std::vector<std::string> out;
  for (const std::string& c : tools.calls()) {
    for (const char* p : {"groupadd ", "useradd ", "usermod ", "id -u "}) {
      // The jail step looks the user up again with id -u after the account step. Stopping at six
      // calls keeps those later look-ups out, since a full account step makes exactly six.
      if (c.starts_with(p) && out.size() < 6) out.push_back(c);
    }
  }
  return out;
}

TEST(SiteAccount, CreatesRootPublicLockedUserAndJail) {
  test::TestJailHost t;
  // The user exists only once useradd has run: id fails until the file "made" is there, then
  // answers 1001 and 1002. That failing first look-up is what selects useradd instead of usermod.
  t.tools.program(
      "id", "[ -e " + t.tools.file("made") + " ] || exit 1; case \"$1\" in -u) echo 1001;; -g) echo 1002;; esac\n");
  t.tools.program("useradd", ": > " + t.tools.file("made") + "\n");
  std::string root = t.tools.file("www/example.com");
  AccountRequest payload;
  Result<std::string> user = ensureSiteRuntimeUser(t.host, Site{"example.com", root}, payload);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, "qm_example_com");
  EXPECT_TRUE(fs::is_directory(root + "/public"));
  EXPECT_THAT(accountCalls(t.tools),
              ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_example_com",
                          "useradd --home-dir " + root +
                              " --shell /usr/sbin/nologin --no-create-home -g quillmere-sftp qm_example_com",
                          "groupadd -f qm_example_com", "usermod --lock qm_example_com"));
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Only public goes to the user. The root above it stays root's at 0755, so the site user cannot
  // add or replace entries beside public.
  ASSERT_EQ(::stat((root + "/public").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(test::readFile(root + "/etc/passwd"),
            "root:x:0:0:root:/root:/bin/bash\nqm_example_com:x:1001:1002:quillMere site user:/:/bin/bash\n");
}

TEST(SiteAccount, SecondRunUpdatesTheUserAndNamesItFromThePayload) {
  test::TestJailHost t;
  std::string root = t.tools.file("www/example.com");
  AccountRequest payload;
  // A blank sshUser counts as not given, so username decides: "Deploy-1" is lower-cased, "-"
  // becomes "_" and the prefix is added, giving qm_deploy_1.
  payload.sshUser = " ";
  payload.username = "Deploy-1";
  for (int run = 0; run < 2; ++run) {
    // The log grows across runs and accountCalls keeps its first six entries, so without clearing,
    // the second pass would compare the first run's calls again.
    t.tools.clearCalls();
    Result<std::string> user = ensureSiteRuntimeUser(t.host, Site{"example.com", root}, payload);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(*user, "qm_deploy_1");
    EXPECT_THAT(accountCalls(t.tools),
                ElementsAre("groupadd -f quillmere-sites", "groupadd -f quillmere-sftp", "id -u qm_deploy_1",
                            "usermod --home " + root + " --shell /usr/sbin/nologin -g quillmere-sftp qm_deploy_1",
                            "groupadd -f qm_deploy_1", "usermod --lock qm_deploy_1"));
  }
}

TEST(SiteAccount, LockRules) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"[ \"$1\" = --lock ] && { echo 'usermod: user qm_a is already locked' >&2; exit 1; }; exit 0\n", ""},
      {"[ \"$1\" = --lock ] && { echo 'usermod: nope' >&2; exit 1; }; exit 0\n",
       "lock site runtime user: usermod --lock qm_a failed: exit status 1\nusermod: nope"},
  };
  // Both scripts fail only for --lock, with the same exit status 1. The message alone tells them
  // apart: "already locked" counts as success, other text is an error.
  for (const auto& c : cases) {
    test::TestJailHost t;
    t.tools.program("usermod", c.body);
    AccountRequest payload;
    payload.sshUser = "a";
    Result<std::string> user = ensureSiteRuntimeUser(t.host, Site{"example.com", t.tools.file("site")}, payload);
    if (c.error.empty()) {
      EXPECT_TRUE(user) << user.error().message();
    } else {
      ASSERT_FALSE(user);
      EXPECT_EQ(user.error().message(), c.error);
      struct stat st{};
      ASSERT_EQ(::stat(t.tools.file("site/public").c_str(), &st), 0);
      // The lock comes before the jail, so a failed lock leaves public made but still root's.
      EXPECT_EQ(st.st_uid, 0u);  // not handed over
    }
  }
}

TEST(SiteAccount, SiteRootMustBeAPlainDirectory) {
  test::TestJailHost t;
  test::TempDir outside;
  std::string link = t.tools.file("link.example");
  fs::create_directory_symlink(outside.path(), link);
  std::string file = t.tools.dir().write("file.example", "x").string();
  struct Case {
    std::string root, error;
  } cases[] = {
      {link, "create site home: " + link + " is a symbolic link"},
      {file, "create site home: mkdir " + file + ": not a directory"},
      {"site/relative", "invalid site root: site/relative"},
  };
  for (const auto& c : cases) {
    Result<std::string> user = ensureSiteRuntimeUser(t.host, Site{"example.com", c.root}, AccountRequest{});
    ASSERT_FALSE(user) << c.root;
    EXPECT_EQ(user.error().message(), c.error);
  }
  // The cases share one host, so an empty log here proves that none of the bad roots reached a
  // tool, not even groupadd.
  EXPECT_TRUE(t.tools.calls().empty());
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(SiteAccount, JailErrorsPassUnchanged) {
  test::TestJailHost t;
  // With no sshd at this path the jail step fails. Its text arrives without a step name in front,
  // unlike "lock site runtime user: ...".
  t.host.sshd.sshdPath = t.tools.file("no/sshd");
  Result<std::string> user = ensureSiteRuntimeUser(t.host, Site{"example.com", t.tools.file("site")}, AccountRequest{});
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), "openssh server is not installed");
}

}  // namespace
}  // namespace qm
