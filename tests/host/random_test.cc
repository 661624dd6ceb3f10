/*
 * Checks the length, alphabet and variation of generated passwords and tokens. Since the values
 * are random, the tests compare two draws instead of expecting fixed text.
 */
#include "host/random.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qm {
namespace {

// An empty string passes too, so the callers check the size separately.
bool allIn(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHex = "0123456789abcdef";

TEST(RandomTest, PasswordIsTwentyFourUrlSafeCharacters) {
  std::string a = randomPassword();
  std::string b = randomPassword();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(b.size(), 24u);
  EXPECT_TRUE(allIn(a, kUrlAlphabet)) << a;
  EXPECT_TRUE(allIn(b, kUrlAlphabet)) << b;
  EXPECT_NE(a, b);
}

// The labels must not determine the password: equal labels still give different results, and an
// empty list gives the full length.
TEST(RandomTest, LocalPasswordDiffersForSameLabels) {
  const std::vector<std::string> labels = {"example.com", "qm_example", "database"};
  std::string a = randomLocalPassword(labels);
  std::string b = randomLocalPassword(labels);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(b.size(), 24u);
  EXPECT_TRUE(allIn(a, kUrlAlphabet)) << a;
  EXPECT_TRUE(allIn(b, kUrlAlphabet)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(randomLocalPassword({}).size(), 24u);
}

TEST(RandomTest, TokenLengths) {
  struct Case {
    int n;
    std::size_t want;
  };
  // A positive count is in bytes, two hex digits each, so 8 gives 16. Zero and negative counts
  // fall back to 20 digits, the same as 10 bytes.
  const Case cases[] = {{0, 20}, {-1, 20}, {1, 2}, {8, 16}, {10, 20}, {40, 80}};
  for (const auto& c : cases) {
    std::string t = randomToken(c.n);
    EXPECT_EQ(t.size(), c.want) << c.n;
    EXPECT_TRUE(allIn(t, kHex)) << t;
  }
  EXPECT_NE(randomToken(16), randomToken(16));
}

}  // namespace
}  // namespace qm
