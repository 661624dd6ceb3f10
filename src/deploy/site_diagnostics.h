// A read-only report on a site: folders, runtime, nginx, its service and
// what local HTTP probes answer.
#pragma once

#include <string>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

Result<std::string> capabilitySiteDiagnostics(CapabilityPayload payload);

}  // namespace qm
