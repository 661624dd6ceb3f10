#include "accounts/site_jail.h"

#include <sys/stat.h>

#include <chrono>

#include "accounts/confined_fs.h"
#include "accounts/jail_identity.h"
#include "accounts/jail_shell.h"
#include "base/path.h"
#include "host/runner.h"
#include "sites/site_identity.h"

namespace qm {

using namespace std::chrono_literals;

const JailHost& defaultJailHost() {
  static const JailHost host{SshdSetup{}, jailPrograms()};
  return host;
}

Status checkSiteRootPath(const std::string& siteRoot) {
  if (siteRoot.empty() || siteRoot == "/" || !siteRoot.starts_with('/') || cleanPath(siteRoot) != siteRoot) {
    return fail("invalid site root: " + siteRoot);
  }
  return {};
}

namespace {

// Shared tail of both procedures: the jail's contents and the public
// directory handed to the site user.
Status buildJail(const JailHost& host, const std::string& siteRoot, const std::string& user, bool createPublic) {
  QM_TRY(ensureSiteSSHJailConfig(host.sshd));
  QM_TRY(ensureSiteShellEnvironment(siteRoot, host.programs));
  QM_TRY(writeSiteJailIdentity(siteRoot, user));

  std::string publicDir = siteRoot + "/public";
  if (createPublic) {
    ConfinedDir root = QM_TRY_CTX(ConfinedDir::open(siteRoot), "create site public directory");
    QM_TRY_CTX(root.makeDirs("public", 0755), "create site public directory");
  }
  // chmod -R follows a link given as its argument: the public directory must
  // be a real directory, not a link planted in its place.
  QM_TRY_CTX(ConfinedDir::open(publicDir), "set public directory ownership");
  RunOutput chown = runCommand(60s, "chown", {"-R", user + ":www-data", publicDir});
  if (!chown.ok()) return failWrap("set public directory ownership", *chown.error);
  RunOutput chmod = runCommand(30s, "chmod", {"-R", "u+rwX,g+rX,o-rwx", publicDir});
  if (!chmod.ok()) return failWrap("set public directory permissions", *chmod.error);
  return {};
}

}  // namespace

Status prepareSiteJail(const std::string& siteRoot, const std::string& user) {
  return prepareSiteJail(defaultJailHost(), siteRoot, user);
}

Status prepareSiteJail(const JailHost& host, const std::string& siteRoot, const std::string& user) {
  QM_TRY(checkSiteRootPath(siteRoot));
  // chown follows a link given as its argument; a site root that is a link
  // would hand its target to root. A missing one is left to chown to report.
  if (struct stat st{}; ::lstat(siteRoot.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return fail("set site jail ownership: " + siteRoot +
                (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a directory"));
  }
  RunOutput chown = runCommand(30s, "chown", {"root:root", siteRoot});
  if (!chown.ok()) return failWrap("set site jail ownership", *chown.error);
  RunOutput chmod = runCommand(30s, "chmod", {"0755", siteRoot});
  if (!chmod.ok()) return failWrap("set site jail permissions", *chmod.error);
  return buildJail(host, siteRoot, user, false);
}

Status repairSiteSSHDeploymentEnvironment(const std::string& siteRoot, const std::string& user) {
  return repairSiteSSHDeploymentEnvironment(defaultJailHost(), siteRoot, user);
}

Status repairSiteSSHDeploymentEnvironment(const JailHost& host, const std::string& siteRoot, const std::string& user) {
  QM_TRY(checkSiteRootPath(siteRoot));
  return buildJail(host, siteRoot, user, true);
}

}  // namespace qm
