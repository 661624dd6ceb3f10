// site_ssh_access: the account step of accounts/, then the site's PHP pools
// written again, since a grant to a named account hands the public tree to
// it and the pools must run as the account that holds the files.
#pragma once

#include <string>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

Result<std::string> capabilitySiteSSHAccess(CapabilityPayload payload);

}  // namespace qm
