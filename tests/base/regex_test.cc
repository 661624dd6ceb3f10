/*
 * Checks the RE2 helpers with string views and captured groups. fullMatch needs the pattern to
 * cover the whole text, while partialMatch accepts it anywhere.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm {
namespace {

TEST(Regex, MatchesTakeStringViewsThatAreNotWholeStrings) {
  static const RE2 word("[a-z]+");
  const std::string text = "abc def";
  // This view has no terminator after "abc"; reading past its end would reach the space and fail
  // the full match.
  const std::string_view first = std::string_view(text).substr(0, 3);
  EXPECT_TRUE(fullMatch(first, word));
  EXPECT_FALSE(fullMatch(text, word));
  EXPECT_TRUE(partialMatch(text, word));
  EXPECT_FALSE(partialMatch("123", word));
}

TEST(Regex, ReplaceMatchesCountsAndKeepsGroups) {
  static const RE2 pair("([a-z])=([0-9])");
  std::string text = "a=1 b=2 c";
  // Edits the text in place and returns the number of replacements.
  EXPECT_EQ(replaceMatches(text, pair, "\\2:\\1"), 2);
  EXPECT_EQ(text, "1:a 2:b c");
}

TEST(Regex, FindAndConsumeWalksTheTextAndFillsGroups) {
  static const RE2 entry("(\\w+)=(\\w+);");
  std::string_view rest = "one=1; junk two=2; tail";
  std::string key, value;
  ASSERT_TRUE(findAndConsume(rest, entry, &key, &value));
  EXPECT_EQ(key + value, "one1");
  ASSERT_TRUE(findAndConsume(rest, entry, &key, &value));
  EXPECT_EQ(key + value, "two2");
  // The view is moved past each match, skipping junk before it.
  EXPECT_EQ(rest, " tail");
  EXPECT_FALSE(findAndConsume(rest, entry, &key, &value));
}

}  // namespace
}  // namespace qm
