/*
 * Runs the file-reading helpers on real files, links, directories and a FIFO in a temporary
 * directory. Reads and directory lookups are tried both by plain path and relative to an opened
 * ConfinedDir, where symbolic links must be turned down. Failure shows in two ways: whole-file
 * reads and directory lookups give an empty string, while tails and digests return an error whose
 * message or errno is checked.
 */
#include "host/file_reads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class FileReads : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::string path(const std::string& rel) const { return (tmp.path() / rel).string(); }
};

TEST_F(FileReads, ReadTextFileTrimsAndGivesEmptyOnFailure) {
  tmp.write("t.txt", "  \n hello world \t\n");
  tmp.write("empty", "");
  fs::create_directories(tmp.path() / "dir");
  EXPECT_EQ(readTextFile(path("t.txt")), "hello world");
  EXPECT_EQ(readTextFile(path("empty")), "");
  EXPECT_EQ(readTextFile(path("dir")), "");
  EXPECT_EQ(readTextFile(path("missing")), "");

  ConfinedDir dir = ConfinedDir::open(tmp.path().string()).value();
  // The link leads to a file in the same directory that reads well under its own name, so being
  // reached through a link is what makes the result empty.
  fs::create_symlink(tmp.path() / "t.txt", tmp.path() / "link");
  EXPECT_EQ(readTextFile(dir, "t.txt", 100), "hello world");
  EXPECT_EQ(readTextFile(dir, "link", 100), "");
  // The file holds 18 bytes, 11 after trimming; with a limit of 5 the answer is empty, not the
  // first 5 bytes.
  EXPECT_EQ(readTextFile(dir, "t.txt", 5), "");
}

TEST_F(FileReads, TailCountsBytesFromTheEnd) {
  std::string content;
  // The letters repeat every 26 bytes, so a tail that starts a few bytes off gives other text: the
  // last 40 bytes start at index 60, an 'i' (60 % 26 = 8).
  for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
  tmp.write("log", content);
  tmp.write("empty", "");
  ConfinedDir dir = ConfinedDir::open(tmp.path().string()).value();
  struct Case {
    std::int64_t count;
    std::string want;
  };
  // Counts of 100 or more give the whole file, and so do zero and negative counts, which do not
  // mean an empty tail.
  for (const Case& c : std::vector<Case>{
           {40, content.substr(60)},
           {1, content.substr(99)},
           {99, content.substr(1)},
           {100, content},
           {1000, content},
           {0, content},
           {-3, content},
       }) {
    auto byPath = readFileTail(path("log"), c.count);
    ASSERT_TRUE(byPath) << c.count << ": " << byPath.error().message();
    EXPECT_EQ(*byPath, c.want) << c.count;
    auto confined = readFileTail(dir, "log", c.count);
    ASSERT_TRUE(confined) << c.count << ": " << confined.error().message();
    EXPECT_EQ(*confined, c.want) << c.count;
  }
  EXPECT_EQ(readFileTail(path("empty"), 10).value(), "");
  EXPECT_EQ(readFileTail(dir, "empty", 10).value(), "");

  auto missing = readFileTail(path("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
}

TEST_F(FileReads, ConfinedTailRefusesLinksAndSpecialFiles) {
  tmp.write("outside/log", "secret");
  fs::create_directories(tmp.path() / "site");
  fs::create_symlink(tmp.path() / "outside/log", tmp.path() / "site/deploy.log");
  fs::create_symlink(tmp.path() / "outside", tmp.path() / "site/logs");
  ::mkfifo((tmp.path() / "site/fifo").c_str(), 0644);
  fs::create_directories(tmp.path() / "site/dir");
  ConfinedDir site = ConfinedDir::open(path("site")).value();
  // One path ends in a link, the other passes through a linked directory; both must fail with
  // ELOOP.
  for (const char* rel : {"deploy.log", "logs/log"}) {
    auto got = readFileTail(site, rel, 10);
    ASSERT_FALSE(got) << rel;
    EXPECT_EQ(got.error().sysErrno(), ELOOP) << rel;
  }
  // A blocking open of a FIFO for reading waits for a writer, and this one has none, so a helper
  // that opened it that way would hang the test.
  for (const char* rel : {"fifo", "dir"}) {
    auto got = readFileTail(site, rel, 10);
    ASSERT_FALSE(got) << rel;
    EXPECT_EQ(got.error().message(), "read " + path("site/") + rel + ": not a regular file");
  }
}

TEST_F(FileReads, SHA256) {
  tmp.write("empty", "");
  tmp.write("abc", "abc");
  tmp.write("big", std::string(200000, 'a'));
  EXPECT_EQ(fileSHA256Hex(path("empty")).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fileSHA256Hex(path("abc")).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than one read buffer (digest from Python's hashlib).
  EXPECT_EQ(fileSHA256Hex(path("big")).value(), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  auto missing = fileSHA256Hex(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
}

TEST_F(FileReads, DirectoryProbes) {
  fs::create_directories(tmp.path() / "app/public");
  fs::create_directories(tmp.path() / "elsewhere");
  tmp.write("app/out", "a file");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "app/dist");

  EXPECT_TRUE(directoryExists(path("app/public")));
  EXPECT_TRUE(directoryExists(path("app/dist")));
  EXPECT_FALSE(directoryExists(path("app/out")));
  EXPECT_FALSE(directoryExists(path("app/missing")));
  // Order decides: the missing path and the plain file are passed over, then the linked directory
  // wins over the real one listed after it.
  EXPECT_EQ(firstExistingDir({path("app/missing"), path("app/out"), path("app/dist"), path("app/public")}),
            path("app/dist"));
  EXPECT_EQ(firstExistingDir({path("app/missing"), path("app/out")}), "");
  EXPECT_EQ(firstExistingDir({}), "");

  // Confined: a link is not a directory, nor is anything behind one.
  ConfinedDir app = ConfinedDir::open(path("app")).value();
  EXPECT_EQ(firstExistingDirIn(app, {"missing", "out", "dist", "public"}), "public");
  EXPECT_EQ(firstExistingDirIn(app, {"dist/x", "out", "dist"}), "");
}

}  // namespace
}  // namespace qm
