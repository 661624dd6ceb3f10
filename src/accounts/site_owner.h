// Which account acts for a site. A name that a request carries (sshUser,
// username) picks an account of that site, one whose home is the site root,
// or a new one made for it; another site's account, or an account the agent
// never made for a site, is refused. A name taken first can never block a
// site: a site whose domain's name is held elsewhere gets a name of its own,
// recorded. www-data never stands in for a missing one: the site's own
// account is made instead.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_step.h"
#include "accounts/site_account_record.h"
#include "base/error.h"
#include "accounts/account_request.h"
#include "core/site.h"

namespace qm {

// The site's own account: the recorded one while it is missing or its home
// is the site root, else the name the domain gives while nobody else holds
// it, else a new name with a random ending, recorded.
Result<std::string> siteOwnAccount(const Site& site, const AccountHomeLookup& lookup = systemAccountHome,
                                   std::string_view registry = kSiteAccountDir);

// The account a request acts as: the site's own when it names none or names
// the domain; else the named one when it is an account of the site, or
// missing (it will be made for this site). Refused: "site user X already
// belongs to site Y" and "site user X exists and is not an account of site D".
Result<std::string> siteAccountForRequest(const Site& site, const AccountRequest& request,
                                          const AccountHomeLookup& lookup = systemAccountHome,
                                          std::string_view registry = kSiteAccountDir);

// The account ready to run the site's code: an account of the site keeps
// its state and gets its own group made sure of; a missing one is made as
// create_site makes it (locked, jailed). Another site's account is refused.
Result<std::string> ensureSiteAccount(const Site& site, const std::string& user);

// The account a site's files belong to: the owner of its public directory
// (the account create_site handed it to, whatever name it was given) when
// that account belongs to the site, else the site's own, made when missing.
Result<std::string> siteFilesAccount(const Site& site);

// The account of the site whose root holds dir (a document root, a
// release): the one that holds dir when its home is that site root (a
// named SSH account the files were handed to), else the site's own, made
// when missing.
Result<std::string> siteAccountOfDir(std::string_view dir);

}  // namespace qm
