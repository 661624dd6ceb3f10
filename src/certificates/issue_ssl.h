// issue_ssl: a Let's Encrypt certificate through certbot's webroot mode for
// the site's names that already point here, then the site's nginx file with
// the HTTPS block. When the local check or certbot fails, the nginx file the
// site had before is put back, so a site that served HTTPS keeps doing so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

struct DeployedRuntime {
  std::string documentRoot;
  int port = 0;
  bool found = false;
};

// The live release of the site (inside its deployments directory, and
// existing) with the site's backend port.
DeployedRuntime currentDeployedRuntime(std::string_view domain);

// certbot's arguments for the ready names, in order.
std::vector<std::string> certbotArguments(const std::vector<std::string>& readyNames);

Result<std::string> capabilityIssueSSL(CapabilityPayload payload);

}  // namespace qm
