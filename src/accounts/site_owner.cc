#include "accounts/site_owner.h"

#include "accounts/site_account.h"
#include "core/site_identity.h"

namespace qm {

Result<std::string> siteAccountForRequest(std::string_view domain, const std::string& siteRoot,
                                          const CapabilityPayload& payload, const AccountHomeLookup& lookup) {
  std::string requested = normalizeSiteSSHUser(siteAccountNameSource(domain, payload));
  std::optional<std::string> home = QM_TRY(lookup(requested));
  if (!home || QM_TRY(accountBelongsToSite(requested, siteRoot, lookup))) return requested;
  return normalizeSiteSSHUser(domain);
}

Result<std::string> ensureSiteAccount(std::string_view domain, const std::string& siteRoot, const std::string& user) {
  if (QM_TRY(accountBelongsToSite(user, siteRoot))) {
    QM_TRY(ensureSiteUserGroups(user));
    return user;
  }
  CapabilityPayload payload;
  payload.sshUser = user;
  return ensureSiteRuntimeUser(domain, siteRoot, payload);
}

Result<std::string> siteAccountOfDir(std::string_view dir) {
  std::optional<std::string> site = siteOfPath(std::string(dir));
  if (!site || site->empty()) return fail("directory " + std::string(dir) + " lies in no site");
  std::string root = siteRoot(*site);
  if (root != std::string(kSitesBaseDir) + "/" + *site) return fail("directory " + std::string(dir) + " lies in no site");
  return ensureSiteAccount(*site, root, normalizeSiteSSHUser(*site));
}

}  // namespace qm
