#include "host/output_capture.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace qm {
namespace {

// What the runner must produce, computed the simple way on whole strings.
std::string reference(const std::string& out, const std::string& err) {
  return cutOutput(trimSpace(out + "\n" + err));
}

OutputCapture captured(const std::string& s, std::size_t chunk) {
  OutputCapture c;
  for (std::size_t i = 0; i < s.size(); i += chunk) c.append(std::string_view(s).substr(i, chunk));
  return c;
}

TEST(OutputCapture, JoinedTrimmedOutputMatchesWholeStringRule) {
  const std::string big(kOutputLimit, 'x');
  const std::string spaces(kOutputLimit + 10, ' ');
  struct Case {
    std::string out, err;
  } cases[] = {
      {"  ok \n", ""},
      {"a", "b"},
      {"", "only err\n"},
      {"\n\n", "  \n"},
      {big, ""},
      {big, "   \n"},
      {big, "e"},
      {big + "y", ""},
      {big.substr(1), "e"},          // out plus the line feed fill the limit exactly
      {big.substr(2), "  e"},         // err's leading spaces kept inside, text beyond the limit
      {big.substr(2), " "},
      {spaces + "hello", ""},         // leading white space longer than the limit
      {"  ", spaces + "err"},
      {"x", big + "   "},
      {"x", big + "  z"},
      {big + "   ", "   "},
      {big + std::string(100, ' ') + "z", ""},
  };
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
    for (const auto& c : cases) {
      OutputCapture out = captured(c.out, chunk), err = captured(c.err, chunk);
      EXPECT_EQ(OutputCapture::joinTrimmedCut(out, err), reference(c.out, c.err))
          << "out=" << c.out.size() << " err=" << c.err.size() << " chunk=" << chunk;
    }
  }
}

TEST(OutputCapture, RawCutKeepsTrailingLineFeedsAndMarksOverflow) {
  EXPECT_EQ(captured("active\n", 3).cut(), "active\n");
  std::string big(kOutputLimit + 5, 'a');
  EXPECT_EQ(captured(big, 1000).cut(), std::string(kOutputLimit, 'a') + "\n[TRUNCATED]");
  EXPECT_EQ(captured(std::string(kOutputLimit, 'a'), 1000).cut(), std::string(kOutputLimit, 'a'));
}

}  // namespace
}  // namespace qm
