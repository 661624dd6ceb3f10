// The agent's state under /run: the lock that keeps one agent loop per host,
// and the status file that tells people (and monitoring) what the loop last
// did. systemd names the directory in RUNTIME_DIRECTORY when the unit has
// RuntimeDirectory=; otherwise it is /run/quillmere-agent.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qm {

inline constexpr std::string_view kRuntimeDir = "/run/quillmere-agent";
inline constexpr std::string_view kLockName = "agent.lock";
inline constexpr std::string_view kStatusName = "status";
// Exit status of an agent that finds another loop holding the lock: not 1,
// which the unit keeps for configuration errors that a restart cannot mend.
inline constexpr int kExitLockHeld = 3;
// A configuration error of a program still on trial after a self-update: the
// unit must restart it, so that its start check can restore the previous one.
inline constexpr int kExitConfigOnTrial = 4;

// RUNTIME_DIRECTORY's first entry when absolute, else kRuntimeDir.
std::string runtimeDirFrom(const char* runtimeDirectory);

// Creates the directory (0755, root) when missing and takes the lock without
// waiting. An error's text says who holds it.
Result<UniqueFd> takeAgentLock(const std::string& dir);

// What the status shows.
struct AgentStatus {
  std::string state = "starting";  // polling, running a task, backing off, stopping
  std::optional<std::time_t> lastHeartbeat;  // wall clock of the last accepted one
  int failedTurns = 0;
  std::string lastError;
  std::string lastTask;
  std::string lastTaskOutcome;
};

// One line for STATUS= ("heartbeat accepted 12 s ago (…); last task …").
std::string statusLine(const AgentStatus& status, std::time_t now);
// The status file: "key=value" lines, values on one line each.
std::string statusFileText(const AgentStatus& status, std::time_t now, long pid);
// Writes it atomically as dir/status, mode 0644.
Status writeStatusFile(const std::string& dir, const AgentStatus& status, std::time_t now);

}  // namespace qm
