#include "base/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(FileWrite, WritesWithExactModeAndReplacesWhole) {
  test::TempDir dir;
  fs::path file = dir.path() / "site.conf";
  mode_t old = ::umask(077);
  ASSERT_TRUE(writeFileAtomic(file, "first version, quite long\n", 0644));
  ::umask(old);
  EXPECT_EQ(modeOf(file), 0644u);
  ASSERT_TRUE(writeFileAtomic(file, "short\n", 0600));
  EXPECT_EQ(test::readFile(file), "short\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left beside it
}

TEST(FileWrite, KeepingAttributesKeepsModeOfExistingFile) {
  test::TempDir dir;
  fs::path file = dir.write("map", "old", 0640);
  ASSERT_TRUE(writeFileKeepingAttributes(file, "new", 0600));
  EXPECT_EQ(test::readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0640u);
  fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(writeFileKeepingAttributes(fresh, "x", 0600));
  EXPECT_EQ(modeOf(fresh), 0600u);
}

TEST(FileWrite, ReplacesALinkInsteadOfWritingThroughIt) {
  test::TempDir dir;
  fs::path outside = dir.write("outside.txt", "keep me");
  fs::path link = dir.path() / "index.html";
  fs::create_symlink(outside, link);
  ASSERT_TRUE(writeFileAtomic(link, "page", 0644));
  EXPECT_EQ(test::readFile(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::readFile(link), "page");
}

TEST(FileWrite, Errors) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "adir");
  auto isDir = writeFileAtomic(dir.path() / "adir", "x", 0644);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "open " + (dir.path() / "adir").string() + ": is a directory");
  auto missing = writeFileAtomic(dir.path() / "no/such/file", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "no/such/file").string() + ": no such file or directory");
}

TEST(FileWrite, MakeDirsCreatesMissingWithModeAndLeavesExisting) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a");
  ::chmod((dir.path() / "a").c_str(), 0711);
  mode_t old = ::umask(077);
  ASSERT_TRUE(makeDirs(dir.path() / "a/b/c", 0755));
  ::umask(old);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0711u);
  EXPECT_EQ(modeOf(dir.path() / "a/b"), 0755u);
  EXPECT_EQ(modeOf(dir.path() / "a/b/c"), 0755u);
  ASSERT_TRUE(makeDirs(dir.path() / "a/b/c", 0700));
  EXPECT_EQ(modeOf(dir.path() / "a/b/c"), 0755u);

  dir.write("file", "x");
  auto s = makeDirs(dir.path() / "file/sub", 0755);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + (dir.path() / "file").string() + ": not a directory");
}

TEST(FileWrite, ReadFileText) {
  test::TempDir dir;
  fs::path file = dir.write("f", "hello");
  auto r = readFileText(file, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hello");
  EXPECT_FALSE(readFileText(file, 4));
  fs::create_symlink(file, dir.path() / "l");
  EXPECT_TRUE(readFileText(dir.path() / "l", 100));
  EXPECT_FALSE(readFileText(dir.path() / "l", 100, true));
}

}  // namespace
}  // namespace qm
