/*
 * Checks that replacing a file swaps in a whole new one with the right content, owner and mode,
 * and never writes into whatever the name referred to before. The tests go from the one-call
 * helper to the staged object (create, write, finish, commit) and then to a replacement that can
 * be undone. Counting directory entries afterwards shows that no temporary or saved file is left
 * behind. Several tests change ownership to foreign ids and so need the privilege to do that.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The umask of 077 would cut a plain create with 0644 down to 0600, so seeing 0644 proves the mode
// is set regardless of the umask. The second text is shorter on purpose: overwriting in place
// without truncation would leave the tail of the first one.
TEST(AtomicFile, WritesWithExactModeAndReplacesWhole) {
  test::TempDir dir;
  fs::path file = dir.path() / "site.conf";
  mode_t old = ::umask(077);
  ASSERT_TRUE(writeFileAtomic(file, "first version, quite long\n", 0644));
  ::umask(old);
  EXPECT_EQ(test::statOf(file).st_mode & 07777, 0644u);
  ASSERT_TRUE(writeFileAtomic(file, "short\n", 0600));
  EXPECT_EQ(test::readFile(file), "short\n");
  EXPECT_EQ(test::statOf(file).st_mode & 07777, 0600u);
  EXPECT_EQ(test::entries(dir.path()), 1u);  // no temporary file left beside it
}

TEST(AtomicFile, OwnerAndModeOnTheDescriptorAndKeepingExisting) {
  test::TempDir dir;
  fs::path map = dir.write("map", "old", 0640);
  ASSERT_EQ(::chown(map.c_str(), 1234, 2345), 0);
  // keepExisting makes the old file's owner and mode win over the options, so the result is 0640
  // and not the requested 0600.
  ASSERT_TRUE(writeFileAtomic(map, "new", {.mode = 0600, .keepExisting = true}));
  EXPECT_EQ(test::readFile(map), "new");
  struct stat st = test::statOf(map);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);

  fs::path fresh = dir.path() / "fresh";
  // There is no file to take anything from here, so the mode, uid and gid in the options apply
  // even with keepExisting set.
  ASSERT_TRUE(writeFileAtomic(fresh, "x", {.mode = 0750, .uid = 4321, .gid = 5432, .keepExisting = true}));
  st = test::statOf(fresh);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 5432u);
}

TEST(AtomicFile, ReplacesLinksInsteadOfWritingThroughThem) {
  test::TempDir dir;
  fs::path outside = dir.write("outside.txt", "keep me");
  fs::path link = dir.path() / "index.html";
  // If the write followed this link, outside.txt would receive the page. Instead the link's own
  // name becomes a regular file.
  fs::create_symlink(outside, link);
  ASSERT_TRUE(writeFileAtomic(link, "page", 0644));
  EXPECT_EQ(test::readFile(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::readFile(link), "page");

  // A hard link keeps the old content under its other name.
  fs::path hard = dir.path() / "hard";
  // The replacement is a new inode, so the other name still refers to the old one with "page".
  // Without keepExisting a second hard link is no reason to refuse.
  fs::create_hard_link(link, hard);
  ASSERT_TRUE(writeFileAtomic(link, "page 2", 0644));
  EXPECT_EQ(test::readFile(hard), "page");
  EXPECT_EQ(test::readFile(link), "page 2");
}

// What an existing file passes on to its replacement: its owner and its
// permission bits, never a set-id bit, and nothing at all from a file with a
// second name, which may be someone else's file.
TEST(AtomicFile, KeepingExistingTakesPermissionBitsFromAFileOfItsOwn) {
  struct Case {
    std::string title;
    mode_t mode;
    bool hardLinked;
    mode_t want;  // 0: refused
  };
  // The kept mode is the old one masked to its permission bits, for example 02750 becomes 0750 and
  // 04755 becomes 0755. The requested 0600 shows up in no result, so a fallback to the options
  // would be noticed.
  const Case cases[] = {
      {"a plain file keeps its mode", 0640, false, 0640},
      {"set-group-ID is dropped", 02750, false, 0750},
      {"set-user-ID is dropped", 04755, false, 0755},
      {"sticky is dropped", 01644, false, 0644},
      {"a file with a second name is refused", 0640, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    test::TempDir dir;
    fs::path file = dir.write("map", "old");
    ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
    // The chmod has to follow the chown, because changing the owner can clear the set-id bits that
    // the case needs.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.hardLinked) fs::create_hard_link(file, dir.path() / "other-name");
    Status written = writeFileAtomic(file, "new", {.mode = 0600, .keepExisting = true});
    if (c.want == 0) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().sysErrno(), EMLINK);
      EXPECT_EQ(written.error().message(), file.string() + " has more than one hard link");
      EXPECT_EQ(test::readFile(file), "old");
      // The two entries are the file and its second name, so a refusal leaves no temporary file
      // either.
      EXPECT_EQ(test::entries(dir.path()), 2u);
      continue;
    }
    ASSERT_TRUE(written) << written.error().message();
    struct stat st = test::statOf(file);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(test::readFile(file), "new");
  }
}

TEST(AtomicFile, Errors) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "adir");
  auto isDir = writeFileAtomic(dir.path() / "adir", "x", 0644);
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message(), "open " + (dir.path() / "adir").string() + ": is a directory");
  auto missing = writeFileAtomic(dir.path() / "no/such/file", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "no/such/file").string() + ": no such file or directory");
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

TEST(AtomicFile, UncommittedFileLeavesNothingBehind) {
  test::TempDir dir;
  fs::path file = dir.write("conf", "old");
  // The descriptor is declared outside the inner block, so it is still open when the uncommitted
  // file is destroyed and cleans up.
  UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  {
    auto f = AtomicFile::create(d.get(), "conf", {}, file.string());
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("half"));
  }
  EXPECT_EQ(test::readFile(file), "old");
  EXPECT_EQ(test::entries(dir.path()), 1u);
}

TEST(AtomicFile, FixedCandidateNameReplacesALeftover) {
  test::TempDir dir;
  fs::path target = dir.write("agent", "v1", 0755);
  fs::path victim = dir.write("victim", "keep");
  // A leftover under the candidate name may be a link. Creating the candidate must replace that
  // link, or "v2" would end up in the victim file.
  fs::create_symlink(victim, dir.path() / "agent.new");
  UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  auto f = AtomicFile::create(d.get(), "agent", {.mode = 0755}, target.string(), "agent.new");
  ASSERT_TRUE(f);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "agent.new"));
  ASSERT_TRUE(f->write("v2"));
  ASSERT_TRUE(f->finish());
  // After finish the complete content can be read under the candidate name. Only commit moves it
  // to the target name, which also makes agent.new disappear.
  EXPECT_EQ(test::readFile(dir.path() / "agent.new"), "v2");
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(test::readFile(target), "v2");
  EXPECT_EQ(test::readFile(victim), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "agent.new"));
}

// The previous file comes back whatever its size; without one, the new file goes.
TEST(AtomicFile, KeepingThePreviousFile) {
  test::TempDir dir;
  // 3 << 20 is 3145728 bytes, so the saved copy cannot depend on the file being small.
  std::string big(3 << 20, 'x');
  fs::path file = dir.write("site.conf", big, 0640);
  {
    auto previous = replaceKeepingPrevious(file, "broken", {.mode = 0644});
    ASSERT_TRUE(previous);
    EXPECT_TRUE(previous->hadPrevious());
    EXPECT_EQ(test::readFile(file), "broken");
    // Restoring brings back the mode as well as the content: the replacement asked for 0644, yet
    // the file is 0640 again afterwards.
    ASSERT_TRUE(previous->restore());
  }
  EXPECT_EQ(test::readFile(file), big);
  EXPECT_EQ(test::statOf(file).st_mode & 07777, 0640u);
  EXPECT_EQ(test::entries(dir.path()), 1u);

  {
    auto previous = replaceKeepingPrevious(file, "good", {.mode = 0644});
    ASSERT_TRUE(previous);
    // release gives up the way back, so the new file stays and the saved one is gone by the end of
    // the block.
    previous->release();
  }
  EXPECT_EQ(test::readFile(file), "good");
  EXPECT_EQ(test::entries(dir.path()), 1u);
  {
    // Dropped without a word: the new file stays, the kept one goes.
    auto previous = replaceKeepingPrevious(file, "newer", {.mode = 0644});
    ASSERT_TRUE(previous);
  }
  EXPECT_EQ(test::readFile(file), "newer");
  EXPECT_EQ(test::entries(dir.path()), 1u);

  fs::path fresh = dir.path() / "fresh.conf";
  {
    auto previous = replaceKeepingPrevious(fresh, "broken", {.mode = 0644});
    ASSERT_TRUE(previous);
    EXPECT_FALSE(previous->hadPrevious());
    // With no earlier file, going back means that the name does not exist.
    ASSERT_TRUE(previous->restore());
  }
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace qm
