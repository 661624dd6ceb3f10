// site_ssh_access and site_ssh_disable: the site a request names, worked
// out once, then the account work of accounts/. A grant to a named account
// hands the public tree to it, so the site's PHP pools and its starter unit
// are written again to run as the account that holds the files.
#pragma once

#include <string>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

Result<std::string> capabilitySiteSSHAccess(CapabilityPayload payload);
Result<std::string> capabilitySiteSSHDisable(CapabilityPayload payload);

}  // namespace qm
