// Installing a release of a site's application from an archive the control
// plane has placed on the server: unpack, build as the site user, write the
// environment and the service, point nginx at it, check it answers, and move
// the site's current link, or put the previous release back.
#pragma once

#include <string>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

Result<std::string> capabilitySiteAppDeploy(CapabilityPayload payload);

// <site root>/.npm made (0750) and handed to the run user, by descriptor.
Status prepareDeployBuildCache(const std::string& siteRoot, const std::string& cacheDir, const std::string& runUser);

}  // namespace qm
