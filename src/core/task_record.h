// The local record of what a task ran as root: one log line per command
// (task, "i/n", kind, exit status, duration) and one when the task ends.
// A capability is named, never shown with its payload (it can hold
// passwords); an allowlisted command is shown as its fixed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "core/wire_records.h"

namespace qm {

// How each result came about, beyond its exit code.
enum class CommandFate { Ran, Interrupted, NotRun };

// "capability create_site", "self-update", "allowlisted \"uptime\"", or, for
// a text the policy refused, the text quoted (cut, and hidden when it looks
// like it carries a payload).
std::string commandKind(std::string_view command);

struct CommandLine {
  LogLevel level;
  std::string text;
};
CommandLine commandLogLine(std::string_view taskId, std::size_t index, std::size_t count, const CommandResult& result,
                           CommandFate fate);

// "3 commands, 1 ok, 1 failed, 1 refused" and so on, counted from the results.
std::string taskOutcome(const std::vector<CommandResult>& results, const std::vector<CommandFate>& fates);

// The results of an interrupted command and of one never started.
void markInterrupted(CommandResult& result);
CommandResult notRunResult(std::string command);

}  // namespace qm
