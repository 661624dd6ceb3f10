// The capability table: every capability name the agent answers, with its
// handler.
#pragma once

#include "core/capability_command.h"

namespace qm {

const CapabilityTable& capabilityTable();

}  // namespace qm
