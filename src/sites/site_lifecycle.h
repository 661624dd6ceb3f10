// The site lifecycle capabilities: create_site, add_domain, site_status and
// site_runtime. Each canonicalises the domain, makes sure of the directories,
// the site user, the managed runtime and the nginx file, and answers one line.
#pragma once

#include <string>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

Result<std::string> capabilityCreateSite(CapabilityPayload payload);
Result<std::string> capabilityAddDomain(CapabilityPayload payload);
Result<std::string> capabilitySiteStatus(CapabilityPayload payload);
Result<std::string> capabilitySiteRuntime(CapabilityPayload payload);

}  // namespace qm
