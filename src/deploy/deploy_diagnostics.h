// Read-only reports on a deployment: folders, deploy log, service, journal,
// ownership and the Node.js tool chain. The pipeline attaches the same
// report to a failed health check.
#pragma once

#include <string>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

// The live app directory, else the newest release directory; "" for none.
std::string currentOrLatestDeploymentDir(const std::string& domain);

// Never fails. An empty deploymentDir means: find it.
std::string collectDeployDiagnostics(const std::string& domain, const std::string& deploymentDir);

Result<std::string> capabilityDeployDiagnostics(CapabilityPayload payload);

}  // namespace qm
