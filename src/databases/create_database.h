// The create_database capability: a database and a user with a password on
// the host's MySQL/MariaDB or PostgreSQL server, driven through the
// command-line clients, and the credentials left in a root-only file. Only
// names the agent's records hold, or names the server does not hold yet, are
// used (see managed_names.h); a PostgreSQL database admits its owner only.
// Also the provisioning step of application deployments.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

Result<std::string> capabilityCreateDatabase(CapabilityPayload payload);

// The same with the credentials written under another directory.
Result<std::string> createDatabaseWithCredentialsIn(CapabilityPayload payload, std::string_view credentialsDir);

}  // namespace qm
