#include "core/task_record.h"

#include "base/text.h"
#include "core/capability_command.h"
#include "core/command_policy.h"
#include "host/process.h"

namespace qm {
namespace {

constexpr std::size_t kShownTextLimit = 200;
constexpr std::string_view kNotRunText = "not run: the agent is stopping";

bool isCapability(std::string_view command) { return command.starts_with(kCapabilityPrefix); }

// Refused by the policy, told apart from an allowlisted command whose shell
// happened to exit 126.
bool refusedByPolicy(std::string_view command) { return !isCapability(command) && !validateCommand(command); }

std::string shownRefusedText(std::string_view command) {
  // A refused text is the control plane's, not a fixed row: it may be a
  // mangled capability command with its payload.
  if (toLower(command).find("payload") != std::string::npos) return "(text not shown: it carries a payload)";
  if (command.size() > kShownTextLimit) return "\"" + std::string(command.substr(0, kShownTextLimit)) + "\"...";
  return "\"" + std::string(command) + "\"";
}

}  // namespace

std::string commandKind(std::string_view command) {
  if (isCapability(command)) {
    std::string_view rest = command.substr(kCapabilityPrefix.size());
    std::string_view name = rest.substr(0, rest.find(' '));
    if (name.empty() || name.size() > 64 || !safeToken(name)) return "capability (malformed name)";
    return "capability " + std::string(name);
  }
  if (refusedByPolicy(command)) return shownRefusedText(command);
  if (command == kSelfUpdateCommand) return "self-update";
  return "allowlisted \"" + std::string(command) + "\"";
}

CommandLine commandLogLine(std::string_view taskId, std::size_t index, std::size_t count, const CommandResult& r,
                           CommandFate fate) {
  std::string head = "task " + std::string(taskId) + " command " + std::to_string(index) + "/" +
                     std::to_string(count) + " ";
  std::string kind = commandKind(r.command);
  std::string took = " in " + std::to_string(r.durationMs) + " ms";
  switch (fate) {
    case CommandFate::Interrupted:
      return {LogLevel::Warning, head + kind + ": interrupted, the agent is stopping (exit " +
                                     std::to_string(r.exitCode) + took + ")"};
    case CommandFate::NotRun:
      return {LogLevel::Warning, head + kind + ": not run, the agent is stopping"};
    case CommandFate::Ran:
      break;
  }
  if (refusedByPolicy(r.command)) {
    // The refusal's reason without the text, which kind already shows.
    std::string reason = r.stderrText.starts_with("blocked dangerous command pattern: ") ? r.stderrText
                                                                                          : "not in the local allowlist";
    return {LogLevel::Warning, head + "refused " + kind + ": " + reason};
  }
  return {LogLevel::Info, head + kind + ": exit " + std::to_string(r.exitCode) + took};
}

std::string taskOutcome(const std::vector<CommandResult>& results, const std::vector<CommandFate>& fates) {
  std::size_t ok = 0, failed = 0, refused = 0, interrupted = 0, notRun = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    CommandFate fate = i < fates.size() ? fates[i] : CommandFate::Ran;
    if (fate == CommandFate::Interrupted) {
      ++interrupted;
    } else if (fate == CommandFate::NotRun) {
      ++notRun;
    } else if (results[i].exitCode == 0) {
      ++ok;
    } else if (refusedByPolicy(results[i].command)) {
      ++refused;
    } else {
      ++failed;
    }
  }
  std::string text = std::to_string(results.size()) + (results.size() == 1 ? " command" : " commands");
  text += ", " + std::to_string(ok) + " ok, " + std::to_string(failed) + " failed, " + std::to_string(refused) +
          " refused";
  if (interrupted > 0) text += ", " + std::to_string(interrupted) + " interrupted";
  if (notRun > 0) text += ", " + std::to_string(notRun) + " not run";
  return text;
}

void markInterrupted(CommandResult& r) {
  if (isCapability(r.command) || r.command == kSelfUpdateCommand) {
    r.exitCode = 1;
    r.stdoutText.clear();
    r.stderrText = std::string(kStoppingText);
    return;
  }
  // A plain command keeps what it printed; the shell was ended by a signal.
  r.exitCode = -1;
  r.stderrText = cutOutput(r.stderrText + (r.stderrText.empty() ? "" : "\n") + std::string(kStoppingText));
}

CommandResult notRunResult(std::string command) {
  CommandResult r;
  r.command = std::move(command);
  r.exitCode = 1;
  r.stderrText = std::string(kNotRunText);
  return r;
}

}  // namespace qm
