/*
 * Checks the texts the agent writes about a task's commands: a name for each command, one log line
 * per command, a closing count, and the stderr left on commands cut short by a stop. The expected
 * log lines carry the same command names that the first test pins down. Two inputs travel side by
 * side, the command's result and its fate, and the fate decides how an exit code is read.
 */
#include "core/task_record.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

CommandResult result(std::string command, int exitCode, std::int64_t ms = 7, std::string err = "") {
  CommandResult r;
  r.command = std::move(command);
  r.exitCode = exitCode;
  r.durationMs = ms;
  r.stderrText = std::move(err);
  return r;
}

// A capability shows its name without the payload, and a name that breaks the naming rules is not
// echoed. The leading space in one case keeps the text from matching as a capability, yet it still
// holds a payload, so the whole text is withheld. Text of 300 characters is cut to 200, with the
// dots after the closing quote.
TEST(CommandKind, NamesACapabilityNeverItsPayload) {
  struct Case {
    std::string command;
    std::string kind;
  } cases[] = {
      {"quillmere-agent capability create_site --payload eyJwYXNzd29yZCI6InNlY3JldCJ9", "capability create_site"},
      {"quillmere-agent capability Bad.Name --payload e30", "capability (malformed name)"},
      {"quillmere-agent capability ", "capability (malformed name)"},
      {"quillmere-agent self-update", "self-update"},
      {"uptime", "allowlisted \"uptime\""},
      {"rm -rf /tmp/x", "\"rm -rf /tmp/x\""},
      {" quillmere-agent capability create_site --payload eyJwYXNzd29yZCI6InNlY3JldCJ9",
       "(text not shown: it carries a payload)"},
      {std::string(300, 'x'), "\"" + std::string(200, 'x') + "\"..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(commandKind(c.command), c.kind);
  }
}

// A non-zero exit alone does not raise the level: exit 3 stays Info. The refusal has fate Ran too,
// but its 126 with the allowlist message makes it a Warning.
TEST(CommandLogLine, OneLinePerCommandWithItsPriority) {
  struct Case {
    CommandResult r;
    CommandFate fate;
    LogLevel level;
    std::string text;
  } cases[] = {
      {result("uptime", 0, 12), CommandFate::Ran, LogLevel::Info, "task t1 command 2/3 allowlisted \"uptime\": exit 0 in 12 ms"},
      {result("systemctl is-active nginx", 3, 40), CommandFate::Ran, LogLevel::Info,
       "task t1 command 2/3 allowlisted \"systemctl is-active nginx\": exit 3 in 40 ms"},
      {result("quillmere-agent capability create_database --payload eyJwYXNzd29yZCI6InNlY3JldCJ9", 1, 5),
       CommandFate::Ran, LogLevel::Info, "task t1 command 2/3 capability create_database: exit 1 in 5 ms"},
      {result("quillmere-agent self-update", 0, 900), CommandFate::Ran, LogLevel::Info,
       "task t1 command 2/3 self-update: exit 0 in 900 ms"},
      {result("cat /etc/shadow", 126, 0, "command is not in local allowlist: cat /etc/shadow"), CommandFate::Ran,
       LogLevel::Warning, "task t1 command 2/3 refused \"cat /etc/shadow\": not in the local allowlist"},
      {result("quillmere-agent capability deploy --payload e30", 1, 90000), CommandFate::Interrupted,
       LogLevel::Warning,
       "task t1 command 2/3 capability deploy: interrupted, the agent is stopping (exit 1 in 90000 ms)"},
      {result("uptime", 1, 0), CommandFate::NotRun, LogLevel::Warning,
       "task t1 command 2/3 allowlisted \"uptime\": not run, the agent is stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CommandLine line = commandLogLine("t1", 2, 3, c.r, c.fate);
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.text, c.text);
  }
}

TEST(TaskOutcome, CountsEachKindOfEnd) {
  std::vector<CommandResult> results{result("uptime", 0), result("nope", 126, 0, "command is not in local allowlist: nope"),
                                     result("quillmere-agent capability x --payload e30", 1),
                                     result("df -h", -1), result("free -m", 1)};
  // Fates pair with results by index, so both lists need the same order and length. The last
  // result has exit code 1 but counts as not run, not as failed.
  std::vector<CommandFate> fates{CommandFate::Ran, CommandFate::Ran, CommandFate::Ran, CommandFate::Interrupted,
                                 CommandFate::NotRun};
  EXPECT_EQ(taskOutcome(results, fates), "5 commands, 1 ok, 1 failed, 1 refused, 1 interrupted, 1 not run");
  // Zero counts of interrupted and not run are left out, while ok, failed and refused are printed
  // even at zero.
  EXPECT_EQ(taskOutcome({}, {}), "0 commands, 0 ok, 0 failed, 0 refused");
  EXPECT_EQ(taskOutcome({result("uptime", 0)}, {CommandFate::Ran}), "1 command, 1 ok, 0 failed, 0 refused");
}

TEST(MarkInterrupted, ReplacesAHandlerErrorAndKeepsAShellsOutput) {
  CommandResult capability = result("quillmere-agent capability site_app_deploy --payload e30", 1, 5,
                                    "build failed: signal: terminated");
  markInterrupted(capability);
  EXPECT_EQ(capability.exitCode, 1);
  EXPECT_EQ(capability.stderrText, "interrupted: the agent is stopping");

  CommandResult shell = result("uptime", -1, 5, "partial\n");
  shell.stdoutText = "printed";
  markInterrupted(shell);
  EXPECT_EQ(shell.exitCode, -1);
  EXPECT_EQ(shell.stdoutText, "printed");
  // The first newline is the shell's own; the second is put in before the notice, which leaves a
  // blank line between them.
  EXPECT_EQ(shell.stderrText, "partial\n\ninterrupted: the agent is stopping");

  CommandResult never = notRunResult("df -h");
  EXPECT_EQ(never.exitCode, 1);
  EXPECT_EQ(never.stderrText, "not run: the agent is stopping");
}

}  // namespace
}  // namespace qm
