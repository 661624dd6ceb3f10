// The Linux account of each site: how its name is derived from the payload or
// the domain, and the idempotent step that creates or updates it, leaves it
// locked without a login shell and prepares its chroot jail.
#pragma once

#include <string>
#include <string_view>

#include "accounts/site_jail.h"
#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

// "qm_" + a-z, 0-9 and "_", at most 31 characters; never fails.
std::string normalizeSiteSSHUser(std::string_view text);

// The first non-blank of the payload's sshUser and username, else the domain.
std::string siteAccountNameSource(std::string_view domain, const CapabilityPayload& payload);

// The first non-blank of the payload's sshUser and username, "" when both
// are blank.
std::string requestedAccountName(const CapabilityPayload& payload);

// True when some valid domain gives this site user name: a new account of
// that name, made for one site, would later block the other site's own.
// Domains give "qm_" and runs of a-z0-9 joined by single "_" that end in a
// label of two letters or more (or any name cut at 31 characters).
bool couldBeDomainUserName(std::string_view user);

// Creates the site root and its public directory, creates or updates the
// locked site user (group "quillmere-sftp", no login shell) and prepares the
// jail. Reads only sshUser and username from the payload, under the rules of
// siteAccountForRequest. Returns the user.
Result<std::string> ensureSiteRuntimeUser(std::string_view domain, const std::string& siteRoot,
                                          const CapabilityPayload& payload);
Result<std::string> ensureSiteRuntimeUser(const JailHost& host, std::string_view domain, const std::string& siteRoot,
                                          const CapabilityPayload& payload);

}  // namespace qm
