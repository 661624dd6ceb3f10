/*
 * Runs ensureStarterFiles and refreshComingSoonRuntime on real temporary directories and checks
 * what is left on disk: contents, permission bits, links and the number of files. Each test builds
 * its own Site, so nothing carries over between tests or runtimes. The expected page text comes
 * from comingSoonHTML itself, so these tests check when a page is written or kept, not its
 * wording.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sites/managed_runtime.h"
#include "sites/starter_pages.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order they are declared, and each path is built from the one
// above it, so the order must stay. Only dir exists on disk at first; the other three are just
// paths until a test or the called function creates them.
struct Site {
  test::TempDir dir;
  fs::path root = dir.path() / "example.com";
  fs::path publicDir = root / "public";
  fs::path index = publicDir / "index.html";
};

TEST(StarterFiles, NewSiteGetsPageAndStarterFile) {
  struct Case {
    const char* runtime;
    const char* file;  // in the site root, or "" for none
  } cases[] = {{"nginx-docker", "Dockerfile.quillmere"}, {"nginx-nodejs", "server.js"},
               {"nginx-fastapi", "app.py"},              {"nginx-gunicorn", "app.py"},
               {"nginx-reverse-proxy", ""},              {"nginx-standalone", ""}};
  for (const auto& c : cases) {
    Site site;
    ASSERT_TRUE(ensureStarterFiles("example.com", c.runtime, site.publicDir.string())) << c.runtime;
    EXPECT_EQ(test::readFile(site.index), comingSoonHTML("example.com", c.runtime));
    struct stat st{};
    ASSERT_EQ(::stat(site.publicDir.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::size_t files = 0;
    // The iterator does not descend, so public and the index.html inside it add nothing:
    // nginx-nodejs gives 1 for server.js, nginx-standalone gives 0.
    for (const auto& e : fs::directory_iterator(site.root)) files += e.is_regular_file();
    if (*c.file) {
      EXPECT_EQ(files, 1u) << c.runtime;
      ASSERT_TRUE(fs::exists(site.root / c.file)) << c.runtime;
      ASSERT_EQ(::stat((site.root / c.file).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
      EXPECT_EQ(files, 0u) << c.runtime;
    }
  }
}

TEST(StarterFiles, StarterFileIsWrittenOnlyOnce) {
  Site site;
  site.dir.write("example.com/app.py", "my own app\n");
  ASSERT_TRUE(ensureStarterFiles("example.com", "nginx-gunicorn", site.publicDir.string()));
  EXPECT_EQ(test::readFile(site.root / "app.py"), "my own app\n");
  // Both Python runtimes use the name app.py, so a change of runtime must also leave the existing
  // file alone.
  ASSERT_TRUE(ensureStarterFiles("example.com", "nginx-fastapi", site.publicDir.string()));
  EXPECT_EQ(test::readFile(site.root / "app.py"), "my own app\n");
}

TEST(StarterFiles, StarterPageFollowsTheRuntimeOwnersPageNever) {
  Site site;
  ASSERT_TRUE(ensureStarterFiles("example.com", "nginx-php-fpm", site.publicDir.string()));
  EXPECT_NE(test::readFile(site.index).find("Runtime: Nginx + PHP-FPM"), std::string::npos);
  ::chmod(site.index.c_str(), 0640);
  ASSERT_TRUE(refreshComingSoonRuntime("example.com", "nginx-gunicorn", site.publicDir.string()));
  EXPECT_EQ(test::readFile(site.index), comingSoonHTML("example.com", "nginx-gunicorn"));
  struct stat st{};
  ASSERT_EQ(::stat(site.index.c_str(), &st), 0);
  // The mode was set to 0640 before the refresh, so a rewrite that reset the permissions would
  // fail here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Any marker makes it a starter page.
  site.dir.write("example.com/public/index.html", "<h1>www.example.com is live on quillMere</h1>");
  ASSERT_TRUE(ensureStarterFiles("example.com", "nginx-nodejs", site.publicDir.string()));
  EXPECT_EQ(test::readFile(site.index), comingSoonHTML("example.com", "nginx-nodejs"));

  // This text holds no marker, so both calls must report success and still leave the page as it
  // is.
  site.dir.write("example.com/public/index.html", "<h1>Mine</h1>");
  ASSERT_TRUE(ensureStarterFiles("example.com", "nginx-docker", site.publicDir.string()));
  ASSERT_TRUE(refreshComingSoonRuntime("example.com", "static", site.publicDir.string()));
  EXPECT_EQ(test::readFile(site.index), "<h1>Mine</h1>");
}

TEST(StarterFiles, LinkedIndexIsNeitherFollowedNorReplaced) {
  Site site;
  // The link target is itself a starter page, which could be replaced if it were reached. An
  // unchanged target therefore shows that the link was not followed, not merely that the page went
  // unrecognised.
  fs::path outside = site.dir.write("outside.html", comingSoonHTML("other.com", "static"));
  fs::create_directories(site.publicDir);
  fs::create_symlink(outside, site.index);
  ASSERT_TRUE(ensureStarterFiles("example.com", "nginx-nodejs", site.publicDir.string()));
  EXPECT_TRUE(fs::is_symlink(site.index));
  EXPECT_EQ(test::readFile(outside), comingSoonHTML("other.com", "static"));
}

TEST(StarterFiles, RefreshWithoutIndexSucceeds) {
  Site site;
  fs::create_directories(site.publicDir);
  EXPECT_TRUE(refreshComingSoonRuntime("example.com", "nginx-nodejs", site.publicDir.string()));
  // A refresh only updates a page that is there; a missing index counts as success and is not
  // created.
  EXPECT_FALSE(fs::exists(site.index));
}

}  // namespace
}  // namespace qm
