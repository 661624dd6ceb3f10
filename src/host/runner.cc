/*
 * Wraps the process layer in calls that return output and one readable error. Each variant builds
 * a request, adds its input or sink, and passes it to a shared function that runs it and turns the
 * outcome into an error text. The account variants repeat that whole run while the failure looks
 * like a held lock.
 */
#include "host/runner.h"

#include <thread>

#include "base/text.h"
#include "host/process.h"

namespace qm {
namespace {

RunOutput run(ProcessRequest request) {
  ProcessOutcome o = runProcess(request);
  RunOutput result;
  // Joined before the outcome is examined, so a timeout or failure still returns what was printed.
  result.output = OutputCapture::joinTrimmedCut(o.out, o.err);
  // A program killed at its limit is reported as timed out, not as signalled.
  if (o.timedOut) {
    result.error = Error(request.program + " timed out");
    return result;
  }
  std::optional<Error> cause;
  if (o.startError) {
    cause = *o.startError;
  } else if (o.exited && o.exitStatus != 0) {
    cause = Error("exit status " + std::to_string(o.exitStatus));
  } else if (!o.exited) {
    cause = Error("signal: " + signalName(o.termSignal));
  }
  if (cause) {
    // The message includes the full argument list, so a secret passed as an argument would show up
    // in it; standard input is not included.
    result.error = Error::wrap(request.program + " " + join(request.args, " ") + " failed", *cause);
  }
  return result;
}

ProcessRequest requestFor(milliseconds limit, std::string_view program, const Args& args) {
  ProcessRequest r;
  r.program = std::string(program);
  r.args = args;
  r.limit = limit;
  return r;
}

template <class Attempt>
RunOutput retryWhileLocked(Attempt attempt) {
  RunOutput last;
  // The pause grows by 750 ms an attempt, from 750 ms to 6 s. Eight locked attempts pause 27
  // seconds in all, on top of their run time, so the caller's limit bounds one attempt and not the
  // call.
  for (int n = 1; n <= 8; ++n) {
    last = attempt();
    // Testing ok() first makes the dereference valid: past it, error is set. Failures other than a
    // lock return at once.
    if (last.ok() || !isAccountDatabaseLockError(last.output, &*last.error)) return last;
    std::this_thread::sleep_for(milliseconds(750 * n));
  }
  return last;
}

}  // namespace

RunOutput runCommand(milliseconds limit, std::string_view program, const Args& args) {
  return run(requestFor(limit, program, args));
}

Status runCommandNoOutput(milliseconds limit, std::string_view program, const Args& args) {
  RunOutput r = runCommand(limit, program, args);
  if (r.error) return fail(*r.error);
  return {};
}

RunOutput runCommandWithOutputSink(milliseconds limit, const OutputSink& sink, std::string_view program,
                                   const Args& args) {
  ProcessRequest r = requestFor(limit, program, args);
  // Only the address is stored. That holds because the run ends before this function returns,
  // while the caller's sink still exists.
  r.outputSink = &sink;
  return run(std::move(r));
}

RunOutput runCommandWithInput(milliseconds limit, std::string_view input, std::string_view program,
                              const Args& args) {
  ProcessRequest r = requestFor(limit, program, args);
  r.inputText = input;
  return run(std::move(r));
}

RunOutput runCommandWithReader(milliseconds limit, const InputReader& input, std::string_view program,
                               const Args& args) {
  ProcessRequest r = requestFor(limit, program, args);
  r.inputReader = &input;
  return run(std::move(r));
}

RunOutput runAccountCommand(milliseconds limit, std::string_view program, const Args& args) {
  return retryWhileLocked([&] { return runCommand(limit, program, args); });
}

RunOutput runAccountCommandWithInput(milliseconds limit, std::string_view input, std::string_view program,
                                     const Args& args) {
  // The text is captured by reference and supplied from its start on every attempt, so it must
  // stay valid across all of them.
  return retryWhileLocked([&] { return runCommandWithInput(limit, input, program, args); });
}

bool isAccountDatabaseLockError(std::string_view output, const Error* error) {
  std::string text = toLower(output);
  if (error != nullptr) {
    // The line break keeps a phrase from matching across the end of the output and the start of
    // the error.
    text += '\n';
    text += toLower(error->message());
  }
  // Matched against lower-cased text, so entries added here must be lower case.
  for (std::string_view lock : {"cannot lock /etc/passwd", "cannot lock /etc/group",
                                "unable to lock password file", "try again later"}) {
    if (contains(text, lock)) return true;
  }
  return false;
}

bool binaryExists(std::string_view program) { return lookPath(program).has_value(); }

}  // namespace qm
