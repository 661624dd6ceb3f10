/*
 * Routes one command text through runText and brings its outcome into one result shape. Capability
 * commands are taken out first, the remaining texts must pass the policy, and what passes goes to
 * the updater or the shell. Handlers and the updater share fillFromOutcome, whereas runShell maps
 * the ways a process can end to exit codes itself.
 */
#include "core/allowed_command.h"

#include "base/text.h"
#include "core/command_policy.h"
#include "core/self_update.h"
#include "host/process.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Success: code 0 with the output; failure: code 1 with the error text.
void fillFromOutcome(CommandResult& r, const Result<std::string>& outcome) {
  if (outcome) {
    r.exitCode = 0;
    r.stdoutText = cutOutput(*outcome);
  } else {
    r.exitCode = 1;
    r.stderrText = cutOutput(outcome.error().message());
  }
}

void runShell(CommandResult& r, std::string_view command, Clock::time_point start) {
  ProcessRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", std::string(command)};
  request.limit = kPlainCommandLimit;
  ProcessOutcome o = runProcess(request);
  r.stdoutText = o.out.cut();
  r.stderrText = o.err.cut();
  r.durationMs = elapsedMs(start);
  // The timeout is looked at first and gets 124, the code timeout(1) uses. Output gathered until
  // then is kept, with the reason appended.
  if (o.timedOut) {
    r.exitCode = 124;
    r.stderrText = cutOutput(r.stderrText + "\ncommand timed out");
  } else if (o.startError) {
    r.exitCode = 1;
    r.stderrText = cutOutput(r.stderrText + "\n" + o.startError->message());
  } else if (!o.exited) {
    r.exitCode = -1;
  } else {
    r.exitCode = o.exitStatus;
  }
}

// Everything of the result but the command text.
CommandResult runText(std::string_view command, const AgentConfig& config, const CapabilityTable& capabilities) {
  Clock::time_point start = Clock::now();
  CommandResult r;
  if (command.starts_with(kCapabilityPrefix)) {
    Result<std::string> outcome = runCapability(command, capabilities);
    r.durationMs = elapsedMs(start);
    fillFromOutcome(r, outcome);
    return r;
  }
  if (Status allowed = validateCommand(command); !allowed) {
    r.durationMs = elapsedMs(start);
    r.exitCode = 126;
    r.stderrText = allowed.error().message();
    return r;
  }
  // This text is on the allowlist too, so it must be caught here or it would go to the shell.
  if (command == kSelfUpdateCommand) {
    Result<std::string> outcome = selfUpdate(config);
    r.durationMs = elapsedMs(start);
    fillFromOutcome(r, outcome);
    return r;
  }
  runShell(r, command, start);
  return r;
}

}  // namespace

CommandResult runAllowedCommand(std::string command, const AgentConfig& config,
                                const CapabilityTable& capabilities) {
  // runText reads the text through a view, so the string may be moved into the result only after
  // the run.
  CommandResult r = runText(command, config, capabilities);
  r.command = std::move(command);
  return r;
}

}  // namespace qm
