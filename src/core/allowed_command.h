// Runs one command of a task and turns every outcome, refusals included, into
// a command result: capability commands go to their handler, the self-update
// command to the updater, and allowlisted texts to /bin/sh with a 20 s limit.
#pragma once

#include <string>

#include "core/agent_config.h"
#include "core/capability_command.h"
#include "core/wire_records.h"

namespace qm {

inline constexpr std::chrono::seconds kPlainCommandLimit{20};

// The result keeps the command text, which is taken over rather than copied.
CommandResult runAllowedCommand(std::string command, const AgentConfig& config,
                                const CapabilityTable& capabilities);

}  // namespace qm
