/*
 * Runs makeDirs and readFileText against a real temporary directory, checking the modes left on
 * disk, the error text and the size limit.
 */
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

// Uses lstat, so a symbolic link would report its own mode; the mask keeps the set-id and sticky
// bits as well.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileWrite, MakeDirsCreatesMissingWithModeAndLeavesExisting) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a");
  ::chmod((dir.path() / "a").c_str(), 0711);
  // Under this umask a plain mkdir with 0755 would leave 0700, so the modes checked below must be
  // set regardless of it.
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
  // The limit is inclusive: five bytes pass with 5 and fail with 4.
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
