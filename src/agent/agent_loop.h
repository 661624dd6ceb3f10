// The agent's only loop: heartbeat, one poll, pause; once ends after a turn.
#pragma once

#include "core/agent_config.h"
#include "core/capability_command.h"

namespace qm {

void runAgentLoop(const AgentConfig& config, const CapabilityTable& capabilities);

}  // namespace qm
