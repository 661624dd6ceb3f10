// Reading the agent's configuration from its flags and environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_config.h"

namespace qm {

// What start-up should do: run with the configuration, or end the process
// with the exit code after printing the message (usage or problem).
struct ConfigOutcome {
  bool run = false;
  // -list-capabilities: print the capability names and end with status 0.
  bool listCapabilities = false;
  AgentConfig config;
  int exitCode = 0;
  std::string stdoutText;  // help
  std::string stderrText;  // problems, usage after a bad flag
  std::string logLine;     // fatal log line
  // -check: the configuration as far as given (url and token may be empty)
  // and where each value came from ("" when not given).
  bool check = false;
  std::string urlFrom;
  std::string tokenFrom;
  std::string releaseKeyFrom;
  // -check: what would stop the agent at start (a bad URL, poll interval or
  // setting), in the words of the fatal log line.
  std::vector<std::string> problems;
};

// A warning when the token is too short to be hidden in the log (and so to
// be a secret at all); "" for a token of usual length or none.
std::string shortTokenWarning(std::string_view token);

// args exclude the program name; getenv supplies the environment.
ConfigOutcome readConfig(const std::vector<std::string>& args,
                         const std::function<const char*(const char*)>& getenv);

}  // namespace qm
