/*
 * Checks the nesting limit twice: first the scanner jsonNestsDeeperThan on its own, then the two
 * parsers that must refuse over-deep text. The scanner counts open brackets of the first value
 * only and needs no valid JSON, so unclosed text gets an answer too.
 */
#include "base/json_depth.h"

#include "base/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Gives balanced arrays: nested(2) is "[[]]", two levels deep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonDepth, CountsOpenArraysAndObjectsOfTheFirstValue) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  // The limit itself is still allowed. For example, {"a":[{"b":{}}]} opens object, array, object,
  // object, which is four levels: fine at 4, deeper at 3.
  const Case cases[] = {
      {"", 0, false},
      {"12", 0, false},
      {"  {}", 0, true},
      {"{}", 1, false},
      {R"({"task":{"commands":["a"]}})", 3, false},
      {R"({"task":{"commands":["a"]}})", 2, true},
      {nested(256), 256, false},
      {nested(257), 256, true},
      {std::string(1 << 20, '['), 256, true},  // never closed
      {R"({"a":[{"b":{}}]})", 4, false},
      {R"({"a":[{"b":{}}]})", 3, true},
      // Brackets inside strings, escaped quotes included, are text.
      {R"({"id":"[[[[{{{{\"[[[[","x":"\\"})", 1, false},
      {R"({"id":"\"}"})", 1, false},
      // What follows the first value is not looked at.
      {"{} [[[[[[", 1, false},
      {"1 [[[[[[", 1, false},
      {"]]]][[[[", 1, false},
      {R"({"a":{}}{"b":[[[[]]]]})", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonNestsDeeperThan(c.text, c.limit), c.deeper) << c.text.substr(0, 60) << " limit " << c.limit;
  }
}

TEST(JsonDepth, ReadersRefuseDeepTextsBeforeParsing) {
  // 16 MiB of "[" once cost over a gigabyte to parse.
  const std::string deep[] = {std::string(16 << 20, '['), nested(kJsonNestingLimit + 1),
                              std::string(100000, '{')};
  for (const std::string& text : deep) {
    for (auto parse : {parseJson, parseFirstJsonValue}) {
      auto r = parse(text);
      ASSERT_FALSE(r);
      // The unclosed texts must fail with this message as well, which shows that depth is judged
      // before syntax.
      EXPECT_EQ(r.error().message(), "parse error: nested deeper than 256 levels");
    }
  }
  for (auto parse : {parseJson, parseFirstJsonValue}) {
    auto r = parse(nested(kJsonNestingLimit));
    ASSERT_TRUE(r) << r.error().message();
  }
}

}  // namespace
}  // namespace qm
