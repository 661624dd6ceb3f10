// The Linux account of each site: how its name is derived from the payload or
// the domain, and the idempotent step that creates or updates it, leaves it
// locked without a login shell and prepares its chroot jail.
#pragma once

#include <string>
#include <string_view>

#include "accounts/site_jail.h"
#include "base/error.h"
#include "accounts/account_request.h"
#include "core/site.h"

namespace qm {

// "qm_" + a-z, 0-9 and "_", at most 31 characters; never fails.
std::string normalizeSiteSSHUser(std::string_view text);

// A name of that shape: what normalizeSiteSSHUser gives, a name cut to 31
// characters with its trailing "_" included (which a second normalisation
// would trim), and the names with a random ending that a site gets when its
// own is taken.
bool isSiteUserName(std::string_view user);

// The first non-blank of the payload's sshUser and username, else the domain.
std::string siteAccountNameSource(std::string_view domain, const AccountRequest& request);

// The first non-blank of the payload's sshUser and username, "" when both
// are blank.
std::string requestedAccountName(const AccountRequest& request);

// Creates the site root and its public directory, creates or updates the
// locked site user (group "quillmere-sftp", no login shell) and prepares the
// jail. Reads only sshUser and username from the payload, under the rules of
// siteAccountForRequest. Returns the user.
Result<std::string> ensureSiteRuntimeUser(const Site& site, const AccountRequest& request);
Result<std::string> ensureSiteRuntimeUser(const JailHost& host, const Site& site, const AccountRequest& request);

}  // namespace qm
