#include "accounts/site_jail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "jail_host.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// The calls of the tools that set ownership and modes.
std::vector<std::string> ownershipCalls(const test::StandIns& tools) {
  std::vector<std::string> out;
  for (const std::string& c : tools.calls()) {
    if (c.starts_with("chown ") || c.starts_with("chmod ")) out.push_back(c);
  }
  return out;
}

TEST(SiteJail, PrepareOrdersTheSteps) {
  test::TestJailHost t;
  std::string root = t.tools.file("site");
  fs::create_directories(root + "/public");
  ASSERT_TRUE(prepareSiteJail(t.host, root, "qm_a"));
  EXPECT_THAT(ownershipCalls(t.tools),
              ElementsAre("chown root:root " + root, "chmod 0755 " + root, "chown -R qm_a:www-data " + root + "/public",
                          "chmod -R u+rwX,g+rX,o-rwx " + root + "/public"));
  EXPECT_TRUE(fs::exists(t.host.sshd.configDir + "/99-quillmere-sites.conf"));
  EXPECT_TRUE(fs::is_directory(root + "/usr/bin"));
  EXPECT_EQ(test::readFile(root + "/etc/group"), "root:x:0:\nquillmere-sites:x:1002:qm_a\n");
  std::vector<std::string> calls = t.tools.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[2], "systemctl reload ssh");
}

TEST(SiteJail, RepairLeavesTheSiteRootAloneAndMakesPublic) {
  test::TestJailHost t;
  std::string root = t.tools.file("site");
  fs::create_directories(root);
  ASSERT_TRUE(repairSiteSSHDeploymentEnvironment(t.host, root, "qm_a"));
  EXPECT_TRUE(fs::is_directory(root + "/public"));
  EXPECT_THAT(ownershipCalls(t.tools), ElementsAre("chown -R qm_a:www-data " + root + "/public",
                                                   "chmod -R u+rwX,g+rX,o-rwx " + root + "/public"));
}

TEST(SiteJail, CommandFailures) {
  struct Case {
    std::string program, body, error;
  } cases[] = {
      {"chown", "[ \"$1\" = root:root ] && exit 1; exit 0\n",
       "set site jail ownership: chown root:root ROOT failed: exit status 1"},
      {"chmod", "[ \"$1\" = 0755 ] && exit 1; exit 0\n",
       "set site jail permissions: chmod 0755 ROOT failed: exit status 1"},
      {"chown", "[ \"$1\" = -R ] && exit 2; exit 0\n",
       "set public directory ownership: chown -R qm_a:www-data ROOT/public failed: exit status 2"},
      {"chmod", "[ \"$1\" = -R ] && exit 3; exit 0\n",
       "set public directory permissions: chmod -R u+rwX,g+rX,o-rwx ROOT/public failed: exit status 3"},
  };
  for (const auto& c : cases) {
    test::TestJailHost t;
    std::string root = t.tools.file("site");
    fs::create_directories(root);
    t.tools.program(c.program, c.body);
    Status s = prepareSiteJail(t.host, root, "qm_a");
    ASSERT_FALSE(s) << c.error;
    std::string expected = c.error;
    for (std::size_t at; (at = expected.find("ROOT")) != std::string::npos;) expected.replace(at, 4, root);
    EXPECT_EQ(s.error().message(), expected);
  }
}

TEST(SiteJail, RefusesSiteRootsThatAreNotPlainDirectories) {
  test::TestJailHost t;
  test::TempDir outside;
  std::string link = t.tools.file("site-link");
  fs::create_directory_symlink(outside.path(), link);
  struct Case {
    std::string root, error;
  } cases[] = {
      {link, "set site jail ownership: " + link + " is a symbolic link"},
      {"", "invalid site root: "},
      {"/", "invalid site root: /"},
      {"relative/site", "invalid site root: relative/site"},
      {"/var/www/quillmere/../../etc", "invalid site root: /var/www/quillmere/../../etc"},
  };
  for (const auto& c : cases) {
    Status s = prepareSiteJail(t.host, c.root, "qm_a");
    ASSERT_FALSE(s) << c.root;
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_TRUE(t.tools.calls().empty());
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(SiteJail, PublicLinkIsNeverHandedToTheUser) {
  test::TestJailHost t;
  test::TempDir outside;
  std::string root = t.tools.file("site");
  fs::create_directories(root);
  fs::create_directory_symlink(outside.path(), root + "/public");
  Status s = repairSiteSSHDeploymentEnvironment(t.host, root, "qm_a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create shell jail directory public: " + root + "/public is a symbolic link");
  EXPECT_TRUE(ownershipCalls(t.tools).empty());
}

}  // namespace
}  // namespace qm
