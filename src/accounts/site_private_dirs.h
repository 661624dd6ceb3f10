// The folders of a site that only its user may enter, beside "public" in the
// site root: "tmp" (the jail's /tmp, and PHP's upload and temporary folder)
// and "sessions" (PHP's session files, whose names are logins). Nobody else
// may list them, so no other local user learns a session id or reads an
// upload in flight.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/confined_dir.h"
#include "base/error.h"

namespace qm {

inline constexpr std::string_view kSiteTmpDir = "tmp";
inline constexpr std::string_view kSiteSessionsDir = "sessions";

// Makes name in the site root when missing and gives it to owner with mode
// 0700, also when it was there before (an older jail's 1777 /tmp, a restored
// backup). The group is left as it is: the mode grants it nothing.
Status ensureSitePrivateDir(const ConfinedDir& siteRoot, std::string_view name, uid_t owner);

}  // namespace qm
