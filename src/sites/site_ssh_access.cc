#include "sites/site_ssh_access.h"

#include "accounts/ssh_access.h"
#include "core/site_identity.h"
#include "sites/php_fpm_pool.h"

namespace qm {

Result<std::string> capabilitySiteSSHAccess(CapabilityPayload payload) {
  std::string output = QM_TRY(grantSiteSSHAccess(payload));
  // The grant succeeded, so the domain is canonical here.
  std::string domain = QM_TRY(normalizeDomain(payloadSiteDomain(payload)));
  QM_TRY_CTX(refreshSitePHPFpmPools(domain), "serve site as its account");
  return output;
}

}  // namespace qm
