/*
 * Checks writing and deleting files in a site's public directory, using real files and links in a
 * temporary tree. A path is trimmed, reduced to one below the public directory and checked for
 * links that lead out before the file is touched. Results carry either a success text or an error,
 * which errorOf flattens into one string for comparison. The capability functions add a check of
 * the domain in front of this.
 */
#include "sites/site_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A temporary tree with a public directory and a sibling "outside" that stands for files the site
// must not reach. The member order matters: dir has to be declared first because both paths are
// initialized from it.
struct Site {
  test::TempDir dir;
  fs::path publicDir = dir.path() / "site/public";
  fs::path outside = dir.path() / "outside";
  Site() {
    fs::create_directories(publicDir);
    fs::create_directories(outside);
    dir.write("outside/hosts", "127.0.0.1 localhost\n");
  }
  std::string pub() const { return publicDir.string(); }
};

// lstat reports on a link itself rather than its target. The mask keeps the permission and special
// bits and drops the file type.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The "ok: " prefix keeps a success from being mistaken for an error with the same text, and shows
// the result when a refusal was expected.
std::string errorOf(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().message(); }

// Steps upwards stop at the public directory instead of failing: "a/../../../b" ends up as b, and
// "../../../etc/passwd" as etc/passwd inside the site. Missing directories are created, and empty
// content is allowed.
TEST(SiteFiles, WritesInsideThePublicDirectory) {
  Site site;
  struct Case {
    std::string path;
    std::string content;
    std::string file;  // below the public directory
  } cases[] = {
      {"css/site.css", "body{}", "css/site.css"},
      {"/index.html", "<h1>hi</h1>", "index.html"},
      {"../../../etc/passwd", "not the system file", "etc/passwd"},
      {"a/../../../b", "", "b"},
      {"  deep/er/file.txt  ", "x", "deep/er/file.txt"},
  };
  for (const auto& c : cases) {
    auto r = writeSiteFile(site.pub(), c.path, c.content);
    fs::path expected = site.publicDir / c.file;
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(*r, "wrote " + std::to_string(c.content.size()) + " bytes to " + expected.string());
    EXPECT_EQ(test::readFile(expected), c.content);
    EXPECT_EQ(modeOf(expected), 0644u);
  }
  EXPECT_EQ(modeOf(site.publicDir / "css"), 0755u);
  EXPECT_EQ(modeOf(site.publicDir / "deep/er"), 0755u);
}

TEST(SiteFiles, SizeLimitIsExact) {
  Site site;
  // The limit itself, 256 * 1024 = 262144 bytes, is accepted; one byte more is refused before a
  // file appears.
  std::string atLimit(kFileEditLimit, 'a');
  auto ok = writeSiteFile(site.pub(), "big.txt", atLimit);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(fs::file_size(site.publicDir / "big.txt"), 262144u);

  auto over = writeSiteFile(site.pub(), "bigger.txt", atLimit + "a");
  EXPECT_EQ(errorOf(over), "file content exceeds 256KB edit limit");
  EXPECT_FALSE(fs::exists(site.publicDir / "bigger.txt"));
  // A bad path is reported before the size.
  EXPECT_EQ(errorOf(writeSiteFile(site.pub(), "", atLimit + "a")), "file path is required");
  // After trimming, "/" names the public directory itself, which counts as no file path.
  EXPECT_EQ(errorOf(writeSiteFile(site.pub(), " / ", "x")), "file path is required");
}

TEST(SiteFiles, ExistingFileKeepsItsModeAndGetsNewContent) {
  Site site;
  // Mode 0600 differs from the 0644 given to new files, so a file that was replaced by a new one
  // would show.
  fs::path file = site.dir.write("site/public/page.html", "old old old", 0600);
  ASSERT_TRUE(writeSiteFile(site.pub(), "page.html", "new"));
  EXPECT_EQ(test::readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(SiteFiles, LinksLeadingOutsideAreRefused) {
  Site site;
  fs::create_symlink(site.outside / "hosts", site.publicDir / "hosts");
  fs::create_symlink(site.outside, site.publicDir / "conf");
  fs::create_symlink(site.dir.path() / "nowhere", site.publicDir / "dangling");
  // Seen from site/public this leads to the top of the temporary tree, so up/outside/hosts names a
  // file that exists but lies outside.
  fs::create_symlink("../..", site.publicDir / "up");
  // Covers a link as the last element, as a directory on the way, with directories still to be
  // created behind it, and with a target that doesn't exist.
  for (const char* path : {"hosts", "conf/passwd", "conf/new/file", "dangling", "dangling/x", "up/outside/hosts"}) {
    EXPECT_EQ(errorOf(writeSiteFile(site.pub(), path, "owned")), "path traversal blocked") << path;
  }
  using namespace std::string_literals;
  // The s suffix keeps the zero byte and what follows it. A system call would stop reading there
  // and see "conf" or "index.html", a different path from the one checked.
  for (std::string path : {"conf\0x/passwd"s, "\0"s, "index.html\0.txt"s}) {
    EXPECT_EQ(errorOf(writeSiteFile(site.pub(), path, "x")), "path traversal blocked");
    EXPECT_EQ(errorOf(deleteSiteFile(site.pub(), path)), "path traversal blocked");
  }
  EXPECT_EQ(test::readFile(site.outside / "hosts"), "127.0.0.1 localhost\n");
  EXPECT_FALSE(fs::exists(site.outside / "passwd"));
  EXPECT_FALSE(fs::exists(site.outside / "new"));
  // The file is reached through a linked directory, so deleting it would remove something outside;
  // deleting a link itself, as below, is allowed.
  EXPECT_EQ(errorOf(deleteSiteFile(site.pub(), "conf/hosts")), "path traversal blocked");
  EXPECT_TRUE(fs::exists(site.outside / "hosts"));

  // Deleting the link removes the link only.
  auto del = deleteSiteFile(site.pub(), "hosts");
  EXPECT_EQ(errorOf(del), "ok: deleted " + (site.publicDir / "hosts").string());
  EXPECT_FALSE(fs::is_symlink(site.publicDir / "hosts"));
  EXPECT_EQ(test::readFile(site.outside / "hosts"), "127.0.0.1 localhost\n");
}

TEST(SiteFiles, LinksInsideAreFollowed) {
  Site site;
  fs::path real = site.dir.write("site/public/real/page.html", "old");
  fs::create_symlink(site.publicDir / "real", site.publicDir / "alias");
  // This link is relative and the one above absolute, so both kinds of target are resolved.
  fs::create_symlink("real/page.html", site.publicDir / "page-link.html");
  ASSERT_TRUE(writeSiteFile(site.pub(), "alias/page.html", "via dir link"));
  EXPECT_EQ(test::readFile(real), "via dir link");
  auto r = writeSiteFile(site.pub(), "page-link.html", "via file link");
  ASSERT_TRUE(r) << r.error().message();
  // The message names the path that was asked for, not the file the link leads to. "via file link"
  // is 13 bytes.
  EXPECT_EQ(*r, "wrote 13 bytes to " + (site.publicDir / "page-link.html").string());
  // The content goes through the link into its target; the link isn't replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(site.publicDir / "page-link.html"));
  EXPECT_EQ(test::readFile(real), "via file link");
}

TEST(SiteFiles, DeleteFilesAndEmptyDirectoriesOnly) {
  Site site;
  site.dir.write("site/public/full/a.txt", "a");
  fs::create_directories(site.publicDir / "empty");
  site.dir.write("site/public/old.txt", "x");
  std::string pub = site.pub();

  EXPECT_EQ(errorOf(deleteSiteFile(pub, "old.txt")), "ok: deleted " + pub + "/old.txt");
  EXPECT_FALSE(fs::exists(site.publicDir / "old.txt"));
  EXPECT_EQ(errorOf(deleteSiteFile(pub, "empty")), "ok: deleted " + pub + "/empty");
  // Deletion is not recursive: a directory has to be empty, and its files stay when the call
  // fails.
  EXPECT_EQ(errorOf(deleteSiteFile(pub, "full")), "remove " + pub + "/full: directory not empty");
  EXPECT_TRUE(fs::exists(site.publicDir / "full/a.txt"));
  EXPECT_EQ(errorOf(deleteSiteFile(pub, "missing.txt")), "remove " + pub + "/missing.txt: no such file or directory");
  EXPECT_EQ(errorOf(deleteSiteFile(pub, "no/such/dir.txt")), "remove " + pub + "/no/such/dir.txt: no such file or directory");
  EXPECT_EQ(errorOf(deleteSiteFile(pub, "/")), "file path is required");
}

TEST(SiteFiles, CapabilitiesCheckTheDomainFirst) {
  // The path is valid throughout, so each error can only come from the domain fields.
  CapabilityPayload p;
  p.path = "index.html";
  EXPECT_EQ(errorOf(capabilityFileWrite(p)), "domain is required");
  EXPECT_EQ(errorOf(capabilityFileDelete(p)), "domain is required");
  p.domain = "bad domain";
  EXPECT_EQ(errorOf(capabilityFileWrite(p)), "invalid domain: bad domain");
  // A blank domain counts as missing, and the hostname is used instead. The port makes that
  // hostname invalid, and the message repeats it unchanged.
  p.domain = " ";
  p.hostname = "Example.com:81";
  EXPECT_EQ(errorOf(capabilityFileDelete(p)), "invalid domain: Example.com:81");
}

}  // namespace
}  // namespace qm
