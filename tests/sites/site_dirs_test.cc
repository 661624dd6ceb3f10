/*
 * Checks that openSiteDir opens or creates a directory of a site without passing through symbolic
 * links, on a real directory tree. Giving a mode asks for missing directories to be created;
 * without one the call only opens.
 */
#include "sites/site_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(SiteDirs, OpensAndCreatesBelowTheSiteRootWithoutFollowingLinks) {
  test::TempDir tmp;
  fs::path root = tmp.path() / "example.com";

  // Under this umask a plain mkdir with 0750 would yield 0700, so the check below shows that the
  // requested mode is set in full. The umask belongs to the whole process and is put back before
  // any assertion can leave the test.
  mode_t old = ::umask(077);
  auto made = openSiteDir((root / ".quillmere").string(), 0750);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path(), (root / ".quillmere").string());
  EXPECT_EQ(test::statOf(root / ".quillmere").st_mode & 07777, 0750u);

  // The site root itself, and what already exists, open as they are.
  auto site = openSiteDir(root.string());
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->path(), root.string());
  EXPECT_TRUE(openSiteDir((root / ".quillmere").string()));

  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "public");
  for (bool create : {false, true}) {
    auto link = create ? openSiteDir((root / "public").string(), 0755) : openSiteDir((root / "public").string());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), (root / "public").string() + " is a symbolic link");
    // A link in the middle of the path is refused as well, and the emptiness check below shows
    // that no css directory was made in its target.
    EXPECT_FALSE(openSiteDir((root / "public/css").string(), 0755));
  }
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));

  for (std::string refused : {"/", "/var/www/quillmere", "/var/www/quillmere/"}) {
    auto r = openSiteDir(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message(), "invalid site directory: " + refused);
  }
}

}  // namespace
}  // namespace qm
