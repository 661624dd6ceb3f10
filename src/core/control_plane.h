// The agent's side of the control-plane API: heartbeat, task poll and result
// post, and the per-task flow that ties them to command execution.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/agent_config.h"
#include "core/capability_command.h"
#include "core/http_client.h"
#include "core/wire_records.h"

namespace qm {

inline constexpr std::size_t kErrorBodyLimit = 4096;
inline constexpr std::chrono::seconds kControlPlaneTimeout{30};
// A task-poll answer larger than this is refused unread beyond it.
inline constexpr std::size_t kTaskBodyLimit = 16 * 1024 * 1024;

// "/api/agent/tasks/" + id + "/result" with the id percent-encoded as one
// path segment.
std::string resultPath(std::string_view taskId);

Status postHeartbeat(HttpClient& client, const AgentConfig& config, std::string_view status);
Result<std::optional<AgentTask>> claimTask(HttpClient& client, const AgentConfig& config);
Status postResults(HttpClient& client, const AgentConfig& config, const std::string& taskId,
                   const std::vector<CommandResult>& results);
// What the last task came to, for the agent's status.
struct TaskSummary {
  std::string id;
  std::string outcome;  // "done in 25 ms: 3 commands, 2 ok, ...; results posted"
};

// Claims a task, runs its commands, posts the results and, after a successful
// self-update, asks systemd to restart the agent. Logs a line per command and
// one at the end; fills `summary` when a task was claimed. Once the agent is
// asked to stop, commands not yet started are reported as not run.
Status pollOnce(HttpClient& client, const AgentConfig& config, const CapabilityTable& capabilities,
                TaskSummary* summary = nullptr);

}  // namespace qm
