#include "base/quoted_text.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(QuotedText, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"ok", R"("ok")"},
      {"line one\nline two", R"("line one\nline two")"},
      {R"(say "hi" \ there)", R"("say \"hi\" \\ there")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      // Printable non-ASCII stays as it is, the replacement character too.
      {"Grüße, 日本, 😀, \xEF\xBF\xBD", "\"Grüße, 日本, 😀, \xEF\xBF\xBD\""},
      // Not valid UTF-8: every offending byte on its own.
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xC3(", R"("\xc3(")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      // Valid but not printable: control, space and format characters,
      // private use, unassigned.
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quotedText(c.in), c.want) << c.want;
}

TEST(QuotedText, PrintableRunes) {
  for (char32_t r : {U' ', U'~', U'A', U'é', U'€', U'あ', U'\u0301', U'\U0001F600'}) {
    EXPECT_TRUE(isPrintableRune(r)) << static_cast<unsigned>(r);
  }
  for (char32_t r : {U'\t', U'\x7f', U'\u0085', U'\u00a0', U'\u2028', U'\u3000', U'\U0010FFFF'}) {
    EXPECT_FALSE(isPrintableRune(r)) << static_cast<unsigned>(r);
  }
}

}  // namespace
}  // namespace qm
