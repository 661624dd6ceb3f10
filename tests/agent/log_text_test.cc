#include <gtest/gtest.h>

#include "base/log.h"

namespace qm {
namespace {

TEST(LogText, ControlCharactersAreEscapedAndSecretsHidden) {
  addLogSecret("s3cr3t-token");
  addLogSecret("");  // never registered: it would match everywhere
  struct Case {
    std::string message, logged;
  } cases[] = {
      {"claimed task t-1 intent=x commands=1", "claimed task t-1 intent=x commands=1"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0bel\x07" "del\x7f" "esc\x1b[2J", 19), "nul\\x00bel\\x07del\\x7fesc\\x1b[2J"},
      {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},
      {"heartbeat returned 401: bad token s3cr3t-token", "heartbeat returned 401: bad token [redacted]"},
      {"s3cr3t-tokens3cr3t-token", "[redacted][redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(logText(c.message), c.logged) << c.message;
}

}  // namespace
}  // namespace qm
