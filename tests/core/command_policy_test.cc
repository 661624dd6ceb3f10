#include "core/command_policy.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CommandPolicy, AllowlistIsExact) {
  for (const char* ok : {"uptime", "quillmere-agent self-update", "grep \"Failed password\" /var/log/auth.log | tail -n 50",
                         "systemctl list-timers --all | grep certbot || true", "journalctl -p err -n 100 --no-pager",
                         "test -f /var/run/reboot-required && cat /var/run/reboot-required || true"}) {
    EXPECT_TRUE(validateCommand(ok)) << ok;
  }
  for (const char* refused : {" uptime", "uptime ", "UPTIME", "free  -m", "quillmere-agent self-update ",
                              "quillmere-agent capability", "uptime; rm -rf /", "rm -rf /", ""}) {
    Status s = validateCommand(refused);
    ASSERT_FALSE(s) << refused;
    EXPECT_EQ(s.error().message(), std::string("command is not in local allowlist: ") + refused);
  }
}

TEST(CommandPolicy, DangerousPatternsNamedAsWritten) {
  struct Case {
    const char* text;
    const char* pattern;
  } cases[] = {
      {"sudo IPTABLES -f", "iptables -F"},
      {"echo x | BASH", "| bash"},
      {"now Shutdown", " shutdown"},
      {"mkfs.ext4 /dev/sda", "mkfs"},
      {"rm -rf / && reboot", "rm -rf /"},
  };
  for (const auto& c : cases) {
    Status s = checkDangerousPatterns(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), std::string("blocked dangerous command pattern: ") + c.pattern);
  }
  EXPECT_TRUE(checkDangerousPatterns("shutdown"));  // the leading space belongs to the pattern
}

TEST(CommandPolicy, CapabilityTextsAreCheckedByTheirParser) {
  EXPECT_TRUE(validateCommand("quillmere-agent capability add_dns_record --payload e30"));
  Status s = validateCommand("quillmere-agent capability foo");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid capability command format");
}

}  // namespace
}  // namespace qm
