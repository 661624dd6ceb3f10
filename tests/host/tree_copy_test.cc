/*
 * Runs copyTree and copyFile on real directories under one temporary root, then checks what landed
 * on disk, with which mode bits, and which errno a refusal carries. The fixture puts src, dst and
 * outside next to each other; outside holds what a link planted in src or dst must not reach.
 * Tests arrange files through plain paths first and copy afterwards, either through copy(), which
 * opens both ends anew for each call, or through ConfinedDir handles they open themselves.
 */
#include "host/tree_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TreeCopy : public ::testing::Test {
 protected:
  // Must stay the first member: the three paths below are initialised from tmp.path(), and members
  // are built in declaration order.
  test::TempDir tmp;
  fs::path src = tmp.path() / "src";
  fs::path dst = tmp.path() / "dst";
  fs::path outside = tmp.path() / "outside";

  void SetUp() override {
    fs::create_directories(src);
    fs::create_directories(dst);
    fs::create_directories(outside);
  }
  Status copy(const std::string& destRel) {
    ConfinedDir source = ConfinedDir::open(src.string()).value();
    ConfinedDir destination = ConfinedDir::open(dst.string()).value();
    return copyTree(source, destination, destRel);
  }
};

// Files end up with their source mode masked by 0644 and directories with theirs masked by 0755.
// So 04777 becomes 0644, losing setuid and execute, while 0640 and 0700 already fit and stay as
// they are.
TEST_F(TreeCopy, CopiesFilesAndDirectoriesWithReducedModes) {
  tmp.write("src/run.sh", "#!/bin/sh\n", 0755);
  tmp.write("src/private.txt", "p", 0640);
  tmp.write("src/suid", "s", 04777);
  tmp.write("src/css/site.css", "css", 0666);
  fs::create_directories(src / "empty");
  ::chmod((src / "css").c_str(), 0777);
  ::chmod((src / "empty").c_str(), 0700);

  // With a mask of 0 the modes seen below come from the copy alone; a usual 022 would turn 0666
  // into 0644 by itself and hide a missing reduction. The old mask is put back before the ASSERT,
  // which returns from the test on failure.
  mode_t old = ::umask(0);
  Status got = copy("a/b");
  ::umask(old);
  ASSERT_TRUE(got) << got.error().message();
  struct Case {
    std::string rel;
    mode_t mode;
  };
  for (const Case& c : std::vector<Case>{
           {"a/b/run.sh", 0644},
           {"a/b/private.txt", 0640},
           {"a/b/suid", 0644},
           {"a/b/css", 0755},
           {"a/b/css/site.css", 0644},
           {"a/b/empty", 0700},
       }) {
    // 07777 keeps the setuid, setgid and sticky bits in the comparison, so a surviving setuid
    // would show as 04644.
    EXPECT_EQ(test::statOf(dst / c.rel).st_mode & 07777, c.mode) << c.rel;
  }
  EXPECT_EQ(test::readFile(dst / "a/b/css/site.css"), "css");
  EXPECT_EQ(test::readFile(dst / "a/b/run.sh"), "#!/bin/sh\n");
}

TEST_F(TreeCopy, LinksAndSpecialFilesAreNotCopied) {
  tmp.write("outside/secret", "secret");
  tmp.write("src/keep.txt", "k");
  fs::create_symlink(outside / "secret", src / "file-link");
  fs::create_symlink(outside, src / "dir-link");
  ::mkfifo((src / "fifo").c_str(), 0644);
  ASSERT_TRUE(copy("out"));
  // Skipped entries are no error: the copy succeeds and leaves just the one regular file out of
  // four entries.
  EXPECT_EQ(test::entries(dst / "out"), 1u);
  EXPECT_EQ(test::readFile(dst / "out/keep.txt"), "k");
}

// A second name in the source tree may belong to a file outside it.
TEST_F(TreeCopy, HardLinkedFilesAreNotCopied) {
  tmp.write("outside/secret", "secret", 0600);
  tmp.write("src/page.html", "page");
  // To lstat this is an ordinary regular file; what gives it away is a link count of 2. The tree
  // copy passes over it silently, whereas copyFile, asked for it by name, fails with EMLINK.
  fs::create_hard_link(outside / "secret", src / "stolen");
  ASSERT_TRUE(copy("public"));
  EXPECT_EQ(test::readFile(dst / "public/page.html"), "page");
  EXPECT_FALSE(fs::exists(dst / "public/stolen"));

  ConfinedDir source = ConfinedDir::open(src.string()).value();
  ConfinedDir destination = ConfinedDir::open(dst.string()).value();
  Status single = copyFile(source, "stolen", destination, "stolen", 0644);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().sysErrno(), EMLINK);
  // Nor is one written through on the destination side.
  tmp.write("src/target.txt", "new");
  // The destination name now shares its inode with outside/secret, so truncating or writing it
  // would change the secret. The final read checks that the refusal came before any such change.
  fs::create_hard_link(outside / "secret", dst / "target.txt");
  Status through = copyFile(source, "target.txt", destination, "target.txt", 0644);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().sysErrno(), EMLINK);
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");
}

// A sparse file is small on the source's disk and large once copied.
TEST_F(TreeCopy, FreeSpaceFloorIsKept) {
  fs::path mnt = tmp.path() / "small";
  fs::create_directories(mnt);
  tmp.write("src/small.txt", "small");
  tmp.write("src/sparse", "");
  // Sets the length to 1 GiB without writing data, so the source needs next to no disk space.
  ASSERT_EQ(::truncate((src / "sparse").c_str(), 1ll << 30), 0);
  test::SmallTmpfsRun run = test::inSmallTmpfs(mnt, [&] {
    ConfinedDir source = ConfinedDir::open(src.string()).value();
    ConfinedDir destination = ConfinedDir::open(mnt.string()).value();
    Status got = copyTree(source, destination, "copy");
    struct stat st {};
    // Looked up inside the callback, while the small file system is in use, and folded into the
    // returned text, since that text is what the test gets to compare.
    bool partial = ::lstat((mnt / "copy/sparse").c_str(), &st) == 0;
    return (got ? std::string("ok") : got.error().message()) + (partial ? " (sparse written)" : "");
  });
  if (!run.mounted) GTEST_SKIP() << "no private tmpfs here: " << run.text;
  ASSERT_TRUE(run.exited) << run.text;
  const std::string& out = run.text;
  // The exact match also proves that no partial file was left behind, because " (sparse written)"
  // would then follow the message.
  EXPECT_EQ(out, "copy " + (mnt / "copy/sparse").string() +
                     ": not enough free space: writing it would leave less than 3.2 MB free on the file system");
}

// The destination directory is not made up front: neither an empty source nor one holding nothing
// but a link leaves an "out" behind.
TEST_F(TreeCopy, NothingToCopyCreatesNothing) {
  ASSERT_TRUE(copy("out"));
  EXPECT_FALSE(fs::exists(dst / "out"));
  fs::create_symlink(outside, src / "only-link");
  ASSERT_TRUE(copy("out"));
  EXPECT_FALSE(fs::exists(dst / "out"));
}

TEST_F(TreeCopy, ALinkOnTheDestinationSideIsRefused) {
  tmp.write("src/x.txt", "x");
  tmp.write("src/d/y.txt", "y");
  fs::create_symlink(outside, dst / "to-outside");
  // The link is tried both as the last component and as a parent of the destination path.
  for (const char* rel : {"to-outside", "to-outside/deeper"}) {
    Status got = copy(rel);
    ASSERT_FALSE(got) << rel;
    EXPECT_EQ(got.error().sysErrno(), ELOOP) << rel << ": " << got.error().message();
  }
  fs::create_directories(dst / "out");
  // The link dangles, so an open that followed it while creating would make x.txt in outside. The
  // count of 0 entries at the end would catch that, for this copy and the two before it.
  fs::create_symlink(outside / "x.txt", dst / "out/x.txt");
  Status planted = copy("out");
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().sysErrno(), ELOOP);
  EXPECT_EQ(test::entries(outside), 0u);
}

TEST_F(TreeCopy, CopyFile) {
  tmp.write("src/a.txt", "abc", 0600);
  tmp.write("dst/existing.txt", "old content", 0640);
  fs::create_symlink(src / "a.txt", src / "link.txt");
  ConfinedDir source = ConfinedDir::open(src.string()).value();
  ConfinedDir destination = ConfinedDir::open(dst.string()).value();

  mode_t old = ::umask(0);
  // The 0644 comes from the argument, as the source file is 0600. Missing parent directories are
  // created as 0750, seen unmasked because the umask is 0 here.
  Status made = copyFile(source, "a.txt", destination, "new/dir/a.txt", 0644);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(test::readFile(dst / "new/dir/a.txt"), "abc");
  EXPECT_EQ(test::statOf(dst / "new/dir/a.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(test::statOf(dst / "new").st_mode & 07777, 0750u);

  // An existing file is truncated and keeps its mode.
  ASSERT_TRUE(copyFile(source, "a.txt", destination, "existing.txt", 0644));
  // The old content is longer than the new, so without truncation this would read "abc content".
  EXPECT_EQ(test::readFile(dst / "existing.txt"), "abc");
  EXPECT_EQ(test::statOf(dst / "existing.txt").st_mode & 07777, 0640u);

  // The link's target lies inside src and is still refused: being a link is enough, wherever it
  // leads. A failed copy leaves no file under the destination name either.
  auto link = copyFile(source, "link.txt", destination, "l.txt", 0644);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().sysErrno(), ELOOP);
  EXPECT_FALSE(copyFile(source, "missing", destination, "m.txt", 0644));
  EXPECT_FALSE(fs::exists(dst / "l.txt"));
  EXPECT_FALSE(fs::exists(dst / "m.txt"));
}

}  // namespace
}  // namespace qm
