// The rollback half of health_check.h.
#include "deploy/app_detection.h"
#include "deploy/current_link.h"
#include "deploy/deploy_service.h"
#include "deploy/health_check.h"
#include "sites/nginx_site.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"

namespace qm {

// Opening the previous app directory comes first, so a release that is gone fails before the
// service is touched. The start command and public root are worked out again from its files, as no
// command is passed in. The environment copy precedes the restart, because the unit would start
// without it unnoticed.
Status rollbackSiteDeployment(const std::string& domain, const std::string& previousAppDir,
                              std::string_view runtime, int port, const std::string& runUser) {
  ConfinedDir app = QM_TRY(openSiteDir(previousAppDir));
  DeployRuntime previous = resolveDeployRuntime(previousAppDir, app, "");

  // The unit reads the release's root-only copy of its environment.
  QM_TRY_CTX(ensureDeploymentEnvCopy(domain, previousAppDir), "restore previous release environment");
  QM_TRY(writeSiteDeployService({.domain = domain,
                                 .appDir = previousAppDir,
                                 .publicRoot = previous.publicRoot,
                                 .port = port,
                                 .startCommand = previous.startCommand,
                                 .runUser = runUser}));
  QM_TRY(writeNginxSite(domain, {domain}, previous.publicRoot, false, port, normalizeRuntimeTemplate(runtime), ""));
  const std::string root = siteRoot(domain);
  // The record and then the link change only after service and nginx were written, so a failure
  // there leaves both alone. An error from here on undoes nothing: the service already runs the
  // previous release.
  QM_TRY_CTX(recordLiveRelease(domain, previousAppDir), "record live release");
  if (auto pointed = pointCurrentAt(root, previousAppDir); !pointed) {
    return failWrap("point " + currentLinkPath(root) + " at " + previousAppDir, std::move(pointed).error());
  }
  return {};
}

}  // namespace qm
