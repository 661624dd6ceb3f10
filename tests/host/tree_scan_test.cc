/*
 * Builds small trees in a temporary directory and checks how summarizeTree and findFilesBySuffix
 * walk them. In both, a symbolic link to a directory is not entered, and a missing root gives an
 * empty result, not an error. They differ when the root is a plain file: the summary counts it,
 * the suffix search returns nothing.
 */
#include "host/tree_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TreeScan : public ::testing::Test {
 protected:
  test::TempDir tmp;
};

TEST_F(TreeScan, SummaryCountsEverythingButDirectories) {
  tmp.write("root/a.txt", "12345");
  tmp.write("root/sub/b.PHP", "1234567890");
  tmp.write("outside/big", std::string(1000, 'x'));
  fs::create_directories(tmp.path() / "root/empty");
  fs::create_symlink(tmp.path() / "outside", tmp.path() / "root/link");
  // A link's own size is the length of its target path, which changes with the temporary
  // directory, so it is measured and not written as a constant.
  std::int64_t linkSize = static_cast<std::int64_t>(test::statOf(tmp.path() / "root/link").st_size);

  TreeSummary sum = summarizeTree((tmp.path() / "root").string());
  // Three are a.txt, sub/b.PHP and the link itself. The bytes are 5 + 10 plus the link's size; the
  // 1000 bytes behind the link stay out.
  EXPECT_EQ(sum.files, 3);
  EXPECT_EQ(sum.bytes, 15 + linkSize);

  TreeSummary file = summarizeTree((tmp.path() / "root/a.txt").string());
  EXPECT_EQ(file.files, 1);
  EXPECT_EQ(file.bytes, 5);
  TreeSummary missing = summarizeTree((tmp.path() / "missing").string());
  EXPECT_EQ(missing.files, 0);
  EXPECT_EQ(missing.bytes, 0);
}

TEST_F(TreeScan, FindBySuffixWalksInNameOrderWithoutFollowingLinks) {
  tmp.write("root/b/x.php", "");
  tmp.write("root/a/y.PHP", "");
  tmp.write("root/a/z.txt", "");
  tmp.write("root/c.php", "");
  tmp.write("outside/w.php", "");
  fs::create_directories(tmp.path() / "root/dir.php");
  fs::create_symlink(tmp.path() / "outside", tmp.path() / "root/d");
  std::string root = (tmp.path() / "root").string();
  // The trailing slash is not doubled in the results, and the suffix matches whatever its case.
  // The directory dir.php is left out although its name fits.
  EXPECT_EQ(findFilesBySuffix(root + "/", ".Php"),
            (std::vector<std::string>{root + "/a/y.PHP", root + "/b/x.php", root + "/c.php"}));
  EXPECT_TRUE(findFilesBySuffix(root, ".none").empty());
  EXPECT_TRUE(findFilesBySuffix(root + "/c.php", ".php").empty());
  EXPECT_TRUE(findFilesBySuffix(root + "/missing", ".php").empty());
  EXPECT_TRUE(findFilesBySuffix(root + "/d", ".php").empty());
}

}  // namespace
}  // namespace qm
