// The agent's only loop: heartbeat, one poll, pause; once ends after a turn.
// A failing control plane stretches the pause (see plane_watch.h); a stop
// request ends the loop after the running task.
#pragma once

#include <string>

#include "core/agent_config.h"
#include "core/capability_command.h"

namespace qm {

// runtimeDir holds the status file.
void runAgentLoop(const AgentConfig& config, const CapabilityTable& capabilities, const std::string& runtimeDir);

}  // namespace qm
