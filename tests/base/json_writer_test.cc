/*
 * Checks the exact bytes JsonWriter, jsonQuote and jsonNumber produce. The writer's calls chain
 * and emit text in call order, with commas and colons added by the writer; the two functions are
 * tested alone on strings and numbers.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(JsonWriter, KeysInWrittenOrderAndEmptyValuesKept) {
  JsonWriter w;
  w.beginObject().field("zeta", "").field("alpha", 0).field("list", false);
  // Inside an object, key must come before the container it names.
  w.key("arr").beginArray().endArray();
  w.key("obj").beginObject().endObject().endObject();
  EXPECT_EQ(w.str(), R"({"zeta":"","alpha":0,"list":false,"arr":[],"obj":{}})");
}

TEST(JsonWriter, EscapesHtmlSeparatorsAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"tab\tnl\ncr\r\x01", R"("tab\tnl\ncr\r\u0001")"},
      {"back\\slash", R"("back\\slash")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(jsonQuote("a\xFF" "b"), "\"a" + fffd + "b\"");
  // A multi-byte character cut in the middle, as output cut at a byte limit is.
  EXPECT_EQ(jsonQuote("x\xE2\x82"), "\"x" + fffd + fffd + "\"");
  // Each offending byte gets its own replacement, so two bytes give two characters and the
  // surrogate below gives three.
  EXPECT_EQ(jsonQuote("\xC0\xAF"), "\"" + fffd + fffd + "\"");           // overlong
  EXPECT_EQ(jsonQuote("\xED\xA0\x80"), "\"" + fffd + fffd + fffd + "\"");  // surrogate
}

TEST(JsonWriter, NumbersInShortestRoundTripForm) {
  // The exponent form starts at 1e21 and is used for 1e-7, while 0.000001 is still written out.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},           {12.5, "12.5"},       {33.333333333333336, "33.333333333333336"},
      {100, "100"},       {0.1, "0.1"},         {-2.25, "-2.25"},
      {1e21, "1e+21"},    {1e-7, "1e-7"},       {123456789012, "123456789012"},
      {0.000001, "0.000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.in), c.out) << c.in;
}

TEST(JsonWriter, IndentedOutput) {
  // The argument is the number of spaces for each level; without it the output is one line.
  JsonWriter w(2);
  w.beginObject().field("a", 1).key("b").beginArray().value("x").endArray().endObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ]\n}");
}

}  // namespace
}  // namespace qm
