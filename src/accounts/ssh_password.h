// Setting a site user's password. The password reaches the host only on the
// standard input of chpasswd or openssl, never in an argument list, and is
// cut out of any program output or error that is passed on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "accounts/account_request.h"

namespace qm {

// The payload's sshPassword trimmed, or a generated one when that is blank.
std::string siteSSHPassword(std::string_view domain, std::string_view user, const AccountRequest& request);

// A line break would start a second "user:password" line for chpasswd.
Status checkSiteSSHPassword(std::string_view password);

// Replaces every occurrence of each non-empty secret with "[hidden]".
std::string hideSecrets(std::string text, std::string_view secret, std::string_view other = {});

// chpasswd, or when that fails an openssl SHA-512 crypt hash set by usermod.
Status setSiteSSHPassword(const std::string& user, const std::string& password);

}  // namespace qm
