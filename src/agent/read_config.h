// Reading the agent's configuration from its flags and environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/agent_config.h"

namespace qm {

// What start-up should do: run with the configuration, or end the process
// with the exit code after printing the message (usage or problem).
struct ConfigOutcome {
  bool run = false;
  AgentConfig config;
  int exitCode = 0;
  std::string stdoutText;  // help
  std::string stderrText;  // problems, usage after a bad flag
  std::string logLine;     // fatal log line
};

// args exclude the program name; getenv supplies the environment.
ConfigOutcome readConfig(const std::vector<std::string>& args,
                         const std::function<const char*(const char*)>& getenv);

}  // namespace qm
