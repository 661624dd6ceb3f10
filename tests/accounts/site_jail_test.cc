/*
 * Builds site jails in a temporary tree with prepareSiteJail and
 * repairSiteSSHDeploymentEnvironment and checks owners, modes, identity files and logged tool
 * calls. Both hand public to the site user, but only prepare resets the site root itself to root
 * and 0755. Symbolic links standing where the jail needs a directory must be refused, and the
 * tests then look at the link's target to see that it was left alone. The trees are changed with
 * chown, so the tests need to run as root.
 */
#include "accounts/site_jail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <filesystem>

#include "jail_host.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

gid_t wwwData() {
  struct group* g = ::getgrnam("www-data");
  // The hand-over has to arrive at the same number as this helper, including the fallback to 33 on
  // a host without the group.
  return g != nullptr ? g->gr_gid : 33;
}

// The public tree is the site user's (the id stand-in says 1001), group
// www-data, u+rwX,g+rX,o-rwx throughout.
void expectHandedOver(const std::string& publicDir) {
  for (std::string rel : {"", "/index.html", "/css", "/css/site.css"}) {
    // Entries a test did not make are skipped, so the same check serves an empty public and one
    // with files.
    if (!fs::exists(publicDir + rel)) continue;
    struct stat st = test::statOf(publicDir + rel);
    EXPECT_EQ(st.st_uid, 1001u) << rel;
    EXPECT_EQ(st.st_gid, wwwData()) << rel;
    // Directories carry the setgid bit so that new files inherit the group. Files lose access for
    // others and gain group read: 0604 and 0600 both end as 0640.
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 02750u : 0640u) << rel;
  }
}

TEST(SiteJail, PrepareOrdersTheSteps) {
  test::TestJailHost t;
  std::string root = t.tools.file("site");
  fs::create_directories(root + "/public/css");
  t.tools.dir().write("site/public/index.html", "hi", 0604);
  t.tools.dir().write("site/public/css/site.css", "x", 0600);
  // The root starts with the wrong owner and a group-writable mode, so the checks below pass only
  // if prepare corrects both.
  ASSERT_EQ(::chown(root.c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0775), 0);
  ASSERT_TRUE(prepareSiteJail(t.host, root, "qm_a"));
  struct stat st = test::statOf(root);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  expectHandedOver(root + "/public");
  EXPECT_TRUE(fs::exists(t.host.sshd.configDir + "/99-quillmere-sites.conf"));
  EXPECT_TRUE(fs::is_directory(root + "/usr/bin"));
  EXPECT_EQ(test::readFile(root + "/etc/group"), "root:x:0:\nquillmere-sites:x:1002:qm_a\n");
  // The sshd drop-in is written and loaded first. Next come the uid and gid for the jail's
  // identity files, and last a separate uid look-up for handing over public.
  EXPECT_THAT(t.tools.calls(), ElementsAre("systemctl reload ssh", "id -u qm_a", "id -g qm_a", "id -u qm_a"));
}

TEST(SiteJail, RepairLeavesTheSiteRootAloneAndMakesPublic) {
  test::TestJailHost t;
  std::string root = t.tools.file("site");
  fs::create_directories(root);
  // 0711 differs from the 0755 that prepare would set, so finding it unchanged shows that repair
  // skips the root's mode.
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  ASSERT_TRUE(repairSiteSSHDeploymentEnvironment(t.host, root, "qm_a"));
  EXPECT_TRUE(fs::is_directory(root + "/public"));
  EXPECT_EQ(test::statOf(root).st_mode & 07777, 0711u);
  expectHandedOver(root + "/public");
}

// The jail's /tmp belongs to the site user alone (the id stand-in says 1001),
// whatever stood there before: nothing, an older jail's 1777 folder of root,
// or one opened up since. A link in its place is refused, never followed.
TEST(SiteJail, TmpIsTheSiteUsersAlone) {
  struct Case {
    const char* title;
    mode_t before;  // 0: no tmp yet
  } cases[] = {
      {"a new jail", 0},
      {"an older jail's sticky folder for everyone", 01777},
      {"a folder opened up since", 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    test::TestJailHost t;
    std::string root = t.tools.file("site");
    fs::create_directories(root + "/public");
    if (c.before != 0) {
      fs::create_directories(root + "/tmp");
      // The mode is set by a separate chmod because create_directories is subject to the umask and
      // would not give the sticky bit.
      ASSERT_EQ(::chmod((root + "/tmp").c_str(), c.before), 0);
    }
    ASSERT_TRUE(prepareSiteJail(t.host, root, "qm_a"));
    struct stat st = test::statOf(root + "/tmp");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 1001u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  test::TestJailHost t;
  test::TempDir outside;
  std::string root = t.tools.file("site");
  fs::create_directories(root + "/public");
  fs::create_directory_symlink(outside.path(), root + "/tmp");
  Status s = repairSiteSSHDeploymentEnvironment(t.host, root, "qm_a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create shell jail directory tmp: " + root + "/tmp is a symbolic link");
  struct stat st = test::statOf(outside.path().string());
  // The owner is the telling check: 0700 is also the mode the jail gives its own tmp, while 1001
  // would mean the link had been followed.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(SiteJail, UnknownSiteUserStopsTheHandOver) {
  test::TestJailHost t;
  std::string root = t.tools.file("site");
  fs::create_directories(root + "/public");
  // The identity files ask first; the hand-over's own look-up fails.
  std::string asked = t.tools.file("asked");
  // The first id -u finds no marker file, creates it and prints 1001; the second finds it and
  // exits 1. id -g answers 1002 throughout.
  t.tools.program("id", "case \"$1\" in -u) [ -e " + asked + " ] && exit 1; : > " + asked +
                            "; echo 1001;; -g) echo 1002;; esac\n");
  Status s = prepareSiteJail(t.host, root, "qm_a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "set public directory ownership: id -u qm_a failed: exit status 1");
  // The uid is looked up before any ownership changes, so a failed look-up leaves public with
  // root.
  EXPECT_EQ(test::statOf(root + "/public").st_uid, 0u);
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
  // Paths are judged as written: the one with ".." would resolve to /var/etc but is refused
  // without being resolved, and the message repeats it as given.
  for (const auto& c : cases) {
    Status s = prepareSiteJail(t.host, c.root, "qm_a");
    ASSERT_FALSE(s) << c.root;
    EXPECT_EQ(s.error().message(), c.error);
  }
  // Not even the sshd reload ran, so the root is checked before the first step that reaches
  // outside the site.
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
  // Creating public refuses the link before the ownership step, so the directory behind it never
  // becomes the user's.
  EXPECT_EQ(test::statOf(outside.path().string()).st_uid, 0u);
}

}  // namespace
}  // namespace qm
