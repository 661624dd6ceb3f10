// The records exchanged with the control plane: the task it hands out, the
// results and heartbeat the agent posts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "host/telemetry.h"

namespace qm {

struct AgentTask {
  std::string id;
  std::string serverId;
  std::string intentName;
  std::vector<std::string> commands;
  std::int64_t riskLevel = 0;
  std::string status;
};

struct CommandResult {
  std::string command;
  int exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  std::int64_t durationMs = 0;
};

// Body of a 200 task-poll answer: the first JSON value, whatever follows it.
// No task (null or absent) gives nullopt.
Result<std::optional<AgentTask>> readTaskEnvelope(std::string_view body);
// The same from the already parsed first value.
Result<std::optional<AgentTask>> readTaskFromEnvelope(const Json& envelope);

std::string writeResultPayload(const std::vector<CommandResult>& results);
std::string writeHeartbeatPayload(std::string_view status, const ServerTelemetry& telemetry);

}  // namespace qm
