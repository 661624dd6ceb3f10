/*
 * Makes a site's directories and its locked account, then hands both to the jail step. The name is
 * settled before anything is created under the site root, so a refused name leaves no directories
 * there.
 */
#include "accounts/site_account.h"

#include <chrono>

#include "accounts/account_step.h"
#include "accounts/site_jail.h"
#include "accounts/site_owner.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/text.h"
#include "host/runner.h"

namespace qm {

using namespace std::chrono_literals;

Result<std::string> ensureSiteRuntimeUser(const Site& site, const AccountRequest& request) {
  return ensureSiteRuntimeUser(defaultJailHost(), site, request);
}

Result<std::string> ensureSiteRuntimeUser(const JailHost& host, const Site& site, const AccountRequest& request) {
  const std::string& siteRoot = site.root;
  QM_TRY(checkSiteRootPath(siteRoot));
  std::string user = QM_TRY(siteAccountForRequest(site, request));

  QM_TRY_CTX(makeDirs(siteRoot, 0755), "create site home");
  // Everything below goes inside the site root: it must be a real directory.
  ConfinedDir root = QM_TRY_CTX(ConfinedDir::open(siteRoot), "create site home");
  // prepareSiteJail opens "public" without creating it, so it must exist by then.
  QM_TRY_CTX(root.makeDirs("public", 0755), "create site public directory");

  QM_TRY(runSiteAccountStep(user, siteRoot, runtimeAccountProfile()));

  // An account that is already locked counts as done, so the whole step can run again.
  RunOutput lock = runAccountCommand(20s, "usermod", {"--lock", user});
  if (!lock.ok() && !contains(lock.output, "already locked")) {
    return fail(Error::wrapWithOutput("lock site runtime user", *lock.error, lock.output));
  }

  // Comes last because the jail looks up the user's uid.
  QM_TRY(prepareSiteJail(host, siteRoot, user));
  return user;
}

}  // namespace qm
