// Which account acts for a site. A name that a request carries (sshUser,
// username) picks an account of that site, one whose home is the site root;
// another site's account, or an account the agent never made for a site, is
// refused. A new account is made for a name only when no domain could ever
// give that name, so that it can never block another site's own account.
// www-data never stands in for a missing one: the site's own account is
// made instead.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_step.h"
#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

// The site's own account: the one recorded at create_site while its home is
// the site root, else the name the domain gives.
Result<std::string> siteOwnAccount(std::string_view domain, const std::string& siteRoot,
                                   const AccountHomeLookup& lookup = systemAccountHome);

// The account a request acts as: the site's own when it names none; else
// the named one when it is an account of the site, the domain's own name,
// or missing with a name no domain gives (it will be made for this site).
// Refused: "site user X already belongs to site Y", "site user X exists and
// is not an account of site D", and a missing name a domain could give.
Result<std::string> siteAccountForRequest(std::string_view domain, const std::string& siteRoot,
                                          const CapabilityPayload& payload,
                                          const AccountHomeLookup& lookup = systemAccountHome);

// The account ready to run the site's code: an account of the site keeps
// its state and gets its own group made sure of; a missing one is made as
// create_site makes it (locked, jailed). Another site's account is refused.
Result<std::string> ensureSiteAccount(std::string_view domain, const std::string& siteRoot, const std::string& user);

// The account of the site whose root holds dir (a document root, a
// release): the one that holds dir when its home is that site root (a
// named SSH account the files were handed to), else the site's own, made
// when missing.
Result<std::string> siteAccountOfDir(std::string_view dir);

}  // namespace qm
