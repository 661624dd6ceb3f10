// Starting one child process and waiting for it under a time limit, with its
// two output streams drained into bounded captures. The child leads its own
// process group so that, at the limit, everything it started is killed with
// it and no grandchild holding the pipes can keep the agent waiting.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/output_capture.h"
#include "host/runner.h"

namespace qm {

struct ProcessRequest {
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args;
  std::chrono::milliseconds limit{0};
  std::optional<std::string_view> inputText;  // empty standard input when neither is set
  const InputReader* inputReader = nullptr;
  const OutputSink* outputSink = nullptr;  // also receives standard output as it arrives
};

struct ProcessOutcome {
  std::optional<Error> startError;  // not found, could not start, input failed
  bool timedOut = false;
  bool exited = false;
  int exitStatus = 0;
  int termSignal = 0;
  bool stopped = false;  // ended (or never started) because the agent is stopping
  OutputCapture out;
  OutputCapture err;
};

// What a command ended by the agent's own stop reports.
inline constexpr std::string_view kStoppingText = "interrupted: the agent is stopping";

ProcessOutcome runProcess(const ProcessRequest& request);

// The agent's environment for a child, without the agent's token: no program
// the agent starts gets to read it. The entries point into the agent's own
// environment, which must not change while this is in use.
inline constexpr std::string_view kTokenVariable = "QUILLMERE_AGENT_TOKEN";
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** data() { return entries_.data(); }

 private:
  std::vector<char*> entries_;
};

// Overwrites the token's value in the agent's own environment block once it
// has been read: /proc/PID/environ shows that block, to root, for the agent
// and for every child between its fork and its exec.
void scrubTokenFromEnvironment();

// Starts a program with no input or output and does not wait for it; the
// agent is not its parent, so nothing is left to reap.
Status startDetached(std::string_view program, const std::vector<std::string>& args);

// PATH lookup: a name with "/" is taken as it is; entries of PATH that are
// empty or relative are skipped.
Result<std::string> lookPath(std::string_view program);

// "killed", "terminated", ...: the lower-case name of a signal.
std::string signalName(int sig);

}  // namespace qm
