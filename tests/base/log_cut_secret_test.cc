#include <string>

#include <gtest/gtest.h>

#include "base/log.h"

namespace qm {
namespace {

// Error bodies are cut to their first 4096 bytes; the cut can land inside a
// secret the control plane echoed back.
TEST(LogText, SecretCutAtTheEndOfTheMessageIsHidden) {
  addLogSecret("cut-secret-0123456789");  // 21 bytes: tails of 8 or more are hidden
  struct Case {
    std::string message, logged;
  } cases[] = {
      {"returned 500: xxxx cut-secret-012345678", "returned 500: xxxx [redacted]"},
      {"returned 500: xxxx cut-secr", "returned 500: xxxx [redacted]"},
      {"returned 500: xxxx cut-sec", "returned 500: xxxx cut-sec"},
      {"cut-secret-0123456789 then cut-secret-01", "[redacted] then [redacted]"},
      {"cut-secret-01 in the middle", "cut-secret-01 in the middle"},
      {std::string(4090, 'x') + "cut-secret", std::string(4090, 'x') + "[redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(logText(c.message), c.logged) << c.message.substr(0, 80);
}

// A token of a few characters is no secret: hiding it would cut every one of
// its letters out of the log. Longer ones are hidden as before.
TEST(LogText, ShortTextsAreNotHidden) {
  addLogSecret("t");
  addLogSecret("1234567");
  addLogSecret("8chars!!");
  struct Case {
    std::string message, logged;
  } cases[] = {
      {"connect to the control plane", "connect to the control plane"},
      {"quillMere agent 0.3.36 polling https://cp.example", "quillMere agent 0.3.36 polling https://cp.example"},
      {"heartbeat returned 401: token 1234567", "heartbeat returned 401: token 1234567"},
      {"heartbeat returned 401: token 8chars!! refused", "heartbeat returned 401: token [redacted] refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(logText(c.message), c.logged) << c.message;
}

}  // namespace
}  // namespace qm
