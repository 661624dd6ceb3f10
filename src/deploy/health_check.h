// Whether a newly switched release answers, and putting the previous one
// back when it does not.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/port_listeners.h"

namespace qm {

struct HealthCheckTiming {
  std::chrono::milliseconds request{5000};
  std::chrono::milliseconds deadline{45000};
  std::chrono::milliseconds pause{2000};
};

// Runtimes nginx proxies to, which get probed over HTTP.
bool isProxiedTemplate(std::string_view normalRuntime);
// The trimmed health path with a leading "/"; "/" when blank.
std::string healthProbePath(std::string_view healthPath);

// Proxied runtimes: GET http://127.0.0.1:<port><path> until a status below
// 500 from a listener of the owner, or the deadline; a listener of anyone
// else on the port fails the check at once, naming the port. Others: the
// public root must exist.
Status healthCheckDeployedSite(std::string_view runtime, int port, const std::string& publicRoot,
                               std::string_view healthPath, const PortOwner& owner,
                               const HealthCheckTiming& timing = {});

// Service, nginx and current pointed back at previousAppDir with its
// detected default start command, run by runUser: the account of the
// deployment that owns every release by now.
Status rollbackSiteDeployment(const std::string& domain, const std::string& previousAppDir,
                              std::string_view runtime, int port, const std::string& runUser);

}  // namespace qm
