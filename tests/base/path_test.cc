/*
 * Tables for path functions that work on the text alone; none of the paths needs to exist.
 * parentDir and baseName cut at the last slash without tidying, whereas cleanPath and cleanAnyPath
 * resolve dots and repeated slashes. isWithinPath compares whole components after such tidying.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// A trailing slash counts as an empty last name, so the parent of "/a/b/" is "/a/b". The root is
// its own parent, and a bare name lies in ".".
TEST(Path, ParentDir) {
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/c", "/a/b"},
           {"/a", "/"},
           {"/", "/"},
           {"a/b", "a"},
           {"name", "."},
           {"", "."},
           {"/a/b/", "/a/b"},
       }) {
    EXPECT_EQ(parentDir(c.in), c.want) << c.in;
  }
}

TEST(Path, BaseName) {
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/c", "c"},
           {"/a", "a"},
           {"name", "name"},
           {"a/b.txt", "b.txt"},
           {"/a/", ""},
           {"/", ""},
       }) {
    EXPECT_EQ(baseName(c.in), c.want) << c.in;
  }
}

// The result is always absolute here: a relative path is taken from the root, and ".." cannot
// climb above it.
TEST(Path, CleanPath) {
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b", "/a/b"},
           {"a/b", "/a/b"},
           {"//a///b//", "/a/b"},
           {"/a/./b/.", "/a/b"},
           {"/a/b/../c", "/a/c"},
           {"/../../a", "/a"},
           {"/a/..", "/"},
           {"", "/"},
       }) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
}

// Unlike cleanPath, this keeps a relative path relative. Leading ".." parts then have to stay: in
// "a/../../x" the first one cancels "a" and the second remains, giving "../x".
TEST(Path, CleanAnyPath) {
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b", "/a/b"},
           {"a/b", "a/b"},
           {"//a///b//", "/a/b"},
           {"a/./b/.", "a/b"},
           {"/a/b/../c", "/a/c"},
           {"a/../../x", "../x"},
           {"../../a", "../../a"},
           {"a/b/../../..", ".."},
           {"/../../a", "/a"},
           {"/a/..", "/"},
           {"..", ".."},
           {"./", "."},
           {"a/..", "."},
           {"", "."},
           {"/", "/"},
       }) {
    EXPECT_EQ(cleanAnyPath(c.in), c.want) << c.in;
  }
}

// A path is within itself. "/a/bc" shares the letters of "/a/b" but not the component, so a plain
// prefix test would be wrong. A relative and an absolute path never match, even with "/" as the
// base.
TEST(Path, IsWithinPath) {
  struct Within {
    std::string base;
    std::string candidate;
    bool want;
  };
  for (const Within& c : std::initializer_list<Within>{
           {"/a/b", "/a/b", true},
           {"/a/b", "/a/b/c/../d", true},
           {"/a/b/", "/a/b", true},
           {"/a/b/", "/a/b/c/../d", true},
           {"/a/b", "/a/b/", true},
           {"/a/b", "/a/bc", false},
           {"/a/b", "/a", false},
           {"/a/b", "/a/b/..", false},
           {"/a/b", "/a/b/../bc", false},
           {"/a/b", "a/b/c", false},
           {"a/b", "a/b/c", true},
           {"/", "/etc", true},
           {"/", "etc", false},
       }) {
    EXPECT_EQ(isWithinPath(c.base, c.candidate), c.want) << c.base << " " << c.candidate;
  }
}

}  // namespace
}  // namespace qm
