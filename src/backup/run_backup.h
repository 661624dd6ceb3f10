// run_backup, server_full_backup and agency_server_backup: a gzip-compressed
// tar archive of a site root or the web tree in the backup root, with local
// retention or an upload to Google Drive.
#pragma once

#include <string>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

// scope is "site", "server" or "agency-server".
Result<std::string> capabilityRunBackup(std::string scope, CapabilityPayload payload);

}  // namespace qm
