// The two capabilities that open and close a site user's SSH door:
// site_ssh_access sets a password and gives either SFTP only or a jailed
// shell; site_ssh_disable locks the account again.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/site_jail.h"
#include "base/error.h"
#include "accounts/account_request.h"
#include "core/site.h"

namespace qm {

// "shell" for "shell" in any letter case, else "sftp".
std::string normalizeSiteAccessMode(std::string_view text);

std::string siteSSHAccessOutput(std::string_view mode, std::string_view domain, std::string_view user);
std::string siteSSHDisabledOutput(std::string_view domain, const std::vector<std::string>& users);
std::string siteSSHAlreadyDisabledOutput(std::string_view domain, std::string_view siteRoot);

// Creates or updates the site user for the request's access mode, prepares
// the jail, sets the password and unlocks it. A failure after the account
// step locks the account again. Returns the user.
Result<std::string> ensureSiteSSHUser(const Site& site, const AccountRequest& request);
Result<std::string> ensureSiteSSHUser(const JailHost& host, const Site& site, const AccountRequest& request);
// The same with the jail preparation given (site root, user); tests pass a stand-in.
using PrepareJail = std::function<Status(const std::string& siteRoot, const std::string& user)>;
Result<std::string> ensureSiteSSHUser(const PrepareJail& prepareJail, const Site& site,
                                      const AccountRequest& request);

// What site_ssh_access does to the account (the capability itself, in
// sites/, then serves the site as the account that holds its files).
// Returns the output.
Result<std::string> grantSiteSSHAccess(const Site& site, const AccountRequest& request);
// Locks each account, takes its login shell and puts it in the group sshd
// refuses (the drop-in made sure of); the output names them.
Result<std::string> disableSiteSSHAccounts(const SshdSetup& sshd, std::string_view domain,
                                           const std::vector<std::string>& users);
// What site_ssh_disable does: closes every account whose home is the site
// root (a name in the request is not needed, and another site's is
// refused): password locked, no login shell, and a member of the group sshd
// refuses. Returns the output.
Result<std::string> disableSiteSSHAccess(const Site& site, const AccountRequest& request);

}  // namespace qm
