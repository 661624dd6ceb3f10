// Which account acts for a site. A name that a request carries (sshUser,
// username) is honoured only for an account of that site, one whose home is
// the site root; another site's account is never borrowed, and www-data
// never stands in for a missing one: the site's own account is made instead.
#pragma once

#include <string>
#include <string_view>

#include "accounts/account_step.h"
#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

// The account name the payload asks for (sshUser, username, else the
// domain) when that account is missing (it will be made for this site) or
// belongs to the site; otherwise the site's own name, from the domain.
Result<std::string> siteAccountForRequest(std::string_view domain, const std::string& siteRoot,
                                          const CapabilityPayload& payload,
                                          const AccountHomeLookup& lookup = systemAccountHome);

// The account ready to run the site's code: an account of the site keeps
// its state and gets its own group made sure of; a missing one is made as
// create_site makes it (locked, jailed). Another site's account is refused.
Result<std::string> ensureSiteAccount(std::string_view domain, const std::string& siteRoot, const std::string& user);

// The account a site's files belong to: the owner of its public directory
// (the account create_site handed it to, whatever name it was given) when
// that account belongs to the site, else the site's own, made when missing.
Result<std::string> siteFilesAccount(std::string_view domain, const std::string& siteRoot);

// The account of the site whose root holds dir (a document root, a
// release), named after that site and made when missing.
Result<std::string> siteAccountOfDir(std::string_view dir);

}  // namespace qm
