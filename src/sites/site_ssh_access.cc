/*
 * Changes a site's SSH access and, after a grant only, has the services of the site written again.
 */
#include "sites/site_ssh_access.h"

#include "accounts/account_request.h"
#include "accounts/ssh_access.h"
#include "core/site.h"
#include "sites/managed_runtime.h"
#include "sites/php_fpm_pool.h"

namespace qm {

Result<std::string> capabilitySiteSSHAccess(CapabilityPayload payload) {
  const Site site = QM_TRY(requestSite(payload));
  std::string output = QM_TRY(grantSiteSSHAccess(site, accountRequestOf(payload)));
  // Both refreshes depend on the account the grant settles, so they follow it; if one fails, the
  // caller gets the error although the grant was made.
  QM_TRY_CTX(refreshSitePHPFpmPools(site.domain), "serve site as its account");
  QM_TRY_CTX(refreshManagedRuntimeAccount(site), "serve site as its account");
  return output;
}

Result<std::string> capabilitySiteSSHDisable(CapabilityPayload payload) {
  const Site site = QM_TRY(requestSite(payload));
  return disableSiteSSHAccess(site, accountRequestOf(payload));
}

}  // namespace qm
