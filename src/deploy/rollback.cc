// The rollback half of health_check.h.
#include <chrono>

#include "accounts/site_account.h"
#include "deploy/app_detection.h"
#include "deploy/current_link.h"
#include "deploy/deploy_service.h"
#include "deploy/health_check.h"
#include "host/runner.h"
#include "sites/nginx_site.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"
#include "sites/site_identity.h"

namespace qm {

Status rollbackSiteDeployment(const std::string& domain, const std::string& previousAppDir,
                              std::string_view runtime, int port) {
  ConfinedDir app = QM_TRY(openSiteDir(previousAppDir));
  DeployRuntime previous = resolveDeployRuntime(previousAppDir, app, "");

  // The account named after the domain; a site without one ran its
  // releases as www-data, and a unit naming a missing user never starts.
  std::string user = normalizeSiteSSHUser(domain);
  if (!runCommand(std::chrono::seconds(10), "id", {"-u", user}).ok()) user = "www-data";

  // The unit reads the release's root-only copy of its environment.
  QM_TRY_CTX(ensureDeploymentEnvCopy(domain, previousAppDir), "restore previous release environment");
  QM_TRY(writeSiteDeployService({.domain = domain,
                                 .appDir = previousAppDir,
                                 .publicRoot = previous.publicRoot,
                                 .port = port,
                                 .startCommand = previous.startCommand,
                                 .runUser = user}));
  QM_TRY(writeNginxSite(domain, {domain}, previous.publicRoot, false, port, normalizeRuntimeTemplate(runtime), ""));
  const std::string root = siteRoot(domain);
  QM_TRY_CTX(recordLiveRelease(domain, previousAppDir), "record live release");
  if (auto pointed = pointCurrentAt(root, previousAppDir); !pointed) {
    return failWrap("point " + currentLinkPath(root) + " at " + previousAppDir, std::move(pointed).error());
  }
  return {};
}

}  // namespace qm
