// Opening a file only root can have placed: the file and every directory
// above it root's and writable by no one else, no link on the way.
#include "base/root_owned_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace qm {
namespace {

// Builds a fresh tree for each test, with uploads/app.tar.gz owned by root and closed to other
// writers. Each test then changes one thing about it.
class RootOwnedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the chown calls below are made
    // only as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and give away files";
    // The temporary directory's parents belong to root; /tmp is sticky.
    ::chmod(dir_.path().c_str(), 0755);
    uploads_ = dir_.path() / "uploads";
    std::filesystem::create_directories(uploads_);
    ::chmod(uploads_.c_str(), 0755);
    archive_ = dir_.write("uploads/app.tar.gz", "archive bytes", 0644).string();
  }

  // Gives the error text, or an empty string when the file opens, so one comparison covers both
  // outcomes.
  std::string refusal(const std::string& path) {
    auto got = openRootOwnedFile(path);
    return got ? "" : got.error().message();
  }

  test::TempDir dir_;
  std::filesystem::path uploads_;
  std::string archive_;
};

TEST_F(RootOwnedFileTest, RootsOwnFileOpens) {
  auto fd = openRootOwnedFile(archive_);
  ASSERT_TRUE(fd) << fd.error().message();
  char buf[32] = {};
  // "archive bytes" is 13 bytes long; the zeroed buffer leaves a terminator for the string
  // comparison.
  ASSERT_EQ(::read(fd->get(), buf, sizeof buf), 13);
  EXPECT_STREQ(buf, "archive bytes");
}

TEST_F(RootOwnedFileTest, WhatOthersCouldHaveChangedIsRefused) {
  const std::string uploads = uploads_.string();
  struct Case {
    std::string what;
    // Each step spoils a single property of the good tree, and the error must name the path at
    // fault: the directory or the file.
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"directory 0777", [&] { ::chmod(uploads.c_str(), 0777); }, uploads + " is writable by group or others"},
      {"directory 0775", [&] { ::chmod(uploads.c_str(), 0775); }, uploads + " is writable by group or others"},
      {"directory of a user", [&] { ::chown(uploads.c_str(), 1234, 0); }, uploads + " is not owned by root"},
      {"sticky directory of a user", [&] { ::chown(uploads.c_str(), 1234, 0), ::chmod(uploads.c_str(), 01777); },
       uploads + " is not owned by root"},
      {"file of a user", [&] { ::chown(archive_.c_str(), 1234, 1234); }, archive_ + " is not owned by root"},
      {"file 0666", [&] { ::chmod(archive_.c_str(), 0666); }, archive_ + " is writable by group or others"},
      {"directory is a link",
       [&] {
         // The old name still leads to the same file after this, so only the check for links can
         // refuse it.
         std::filesystem::rename(uploads_, dir_.path() / "real");
         std::filesystem::create_directory_symlink(dir_.path() / "real", uploads_);
       },
       uploads + " is a symbolic link"},
      {"file is a link",
       [&] {
         std::filesystem::rename(archive_, uploads_ / "real.tar.gz");
         std::filesystem::create_symlink(uploads_ / "real.tar.gz", archive_);
       },
       archive_ + " is a symbolic link"},
      {"file is a directory", [&] { std::filesystem::remove(archive_), std::filesystem::create_directory(archive_); },
       archive_ + " is not a regular file"},
  };
  for (const Case& c : cases) {
    // SetUp is called again by hand because the loop runs inside one test and the previous case
    // has spoilt the tree.
    SetUp();
    c.make();
    EXPECT_EQ(refusal(archive_), c.error) << c.what;
    // If uploads is a link, this removes just the link, and the directory moved to "real" needs
    // its own removal. Left behind, either would carry over into the next case.
    std::filesystem::remove_all(uploads_);
    std::filesystem::remove_all(dir_.path() / "real");
  }
}

TEST_F(RootOwnedFileTest, RootsStickyDirectoryCounts) {
  ::chmod(uploads_.c_str(), 01777);
  // The mode is open to all, yet accepted: in a sticky directory owned by root, other users cannot
  // rename or delete root's file.
  EXPECT_TRUE(openRootOwnedFile(archive_));
}

TEST_F(RootOwnedFileTest, OnlyCleanAbsolutePaths) {
  // The second path leads to the good archive and is refused for its ".." alone.
  for (std::string bad : {std::string("relative/a.tgz"), uploads_.string() + "/../uploads/app.tar.gz", std::string("/")}) {
    EXPECT_FALSE(openRootOwnedFile(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm
