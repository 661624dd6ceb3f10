#include "core/allowed_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

class AllowedCommand : public ::testing::Test {
 protected:
  CommandResult run(std::string_view command) { return runAllowedCommand(std::string(command), config_, table_); }

  AgentConfig config_;
  CapabilityTable table_ = {
      {"ok_cap", [](CapabilityPayload) -> Result<std::string> { return std::string(kOutputLimit + 1, 'o'); }},
      {"bad_cap", [](CapabilityPayload) -> Result<std::string> { return fail("create document root: denied"); }},
  };
};

TEST_F(AllowedCommand, CapabilityOutcomes) {
  CommandResult ok = run("quillmere-agent capability ok_cap --payload e30");
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.stdoutText, std::string(kOutputLimit, 'o') + "\n[TRUNCATED]");
  EXPECT_EQ(ok.stderrText, "");

  CommandResult bad = run("quillmere-agent capability bad_cap --payload e30");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.stdoutText, "");
  EXPECT_EQ(bad.stderrText, "create document root: denied");

  CommandResult format = run("quillmere-agent capability foo");
  EXPECT_EQ(format.exitCode, 1);
  EXPECT_EQ(format.stderrText, "invalid capability command format");
  EXPECT_EQ(format.command, "quillmere-agent capability foo");
}

TEST_F(AllowedCommand, RefusalsDoNotRun) {
  for (const char* text : {"quillmere-agent capability", "uptime ", "quillmere-agent self-update "}) {
    CommandResult r = run(text);
    EXPECT_EQ(r.exitCode, 126) << text;
    EXPECT_EQ(r.stdoutText, "");
    EXPECT_EQ(r.stderrText, std::string("command is not in local allowlist: ") + text);
    EXPECT_EQ(r.command, text);
  }
}

// Allowlisted texts run through /bin/sh; stand-ins first on PATH play the programs.
TEST_F(AllowedCommand, ShellOutcomesMapToExitCodes) {
  test::TempDir dir;
  dir.script("bin/systemctl", "echo inactive; exit 3\n");
  dir.script("bin/uptime", "head -c 200000 /dev/zero | tr '\\0' u; echo warn >&2\n");
  // Kills the shell that runs it: the command ends by a signal.
  dir.script("bin/nginx", "echo 'nginx: configuration file test failed' >&2; kill -KILL $PPID\n");
  test::ScopedPath path(dir.path().string() + "/bin:" + ::getenv("PATH"));

  CommandResult inactive = run("systemctl is-active nginx");
  EXPECT_EQ(inactive.exitCode, 3);
  EXPECT_EQ(inactive.stdoutText, "inactive\n");  // not trimmed

  CommandResult big = run("uptime");
  EXPECT_EQ(big.exitCode, 0);
  EXPECT_EQ(big.stdoutText, std::string(kOutputLimit, 'u') + "\n[TRUNCATED]");
  EXPECT_EQ(big.stderrText, "warn\n");

  CommandResult killed = run("nginx -t");
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.stderrText, "nginx: configuration file test failed\n");

  CommandResult missing = run("test -d /var/backups/quillmere/imports-none && echo imports-ready");
  EXPECT_EQ(missing.exitCode, 126);  // not a row: only the exact text runs
}

TEST_F(AllowedCommand, TimeLimitReportsPartialOutputAndNote) {
  test::TempDir dir;
  // The background child keeps the pipes open; the whole group goes at the limit.
  dir.script("bin/fail2ban-client", "echo partial; echo progress >&2; sleep 60 & sleep 60\n");
  test::ScopedPath path(dir.path().string() + "/bin:" + ::getenv("PATH"));
  CommandResult r = run("fail2ban-client status");
  EXPECT_EQ(r.exitCode, 124);
  EXPECT_EQ(r.stdoutText, "partial\n");
  EXPECT_EQ(r.stderrText, "progress\n\ncommand timed out");
  EXPECT_GE(r.durationMs, 20000);
}

}  // namespace
}  // namespace qm
