#include "accounts/site_jail.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "accounts/jail_identity.h"
#include "accounts/jail_shell.h"
#include "accounts/site_private_dirs.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "host/runner.h"
#include "host/user_ids.h"
#include "core/site_identity.h"

namespace qm {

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

// The public tree handed to the site user, walked by descriptor: a link
// planted anywhere in it is changed itself, never what it points to.
Status handOverPublic(const ConfinedDir& root, uid_t uid) {
  ConfinedDir::TreeChange owner;
  owner.uid = uid;
  owner.gid = QM_TRY_CTX(groupIdOf("www-data"), "set public directory ownership");
  QM_TRY_CTX(root.changeTree("public", owner), "set public directory ownership");
  ConfinedDir::TreeChange mode;
  mode.modeFor = publicTreeMode;
  QM_TRY_CTX(root.changeTree("public", mode), "set public directory permissions");
  return {};
}

// Shared tail of both procedures: the jail's contents, the public directory
// handed to the site user, and the jail's /tmp made the user's alone (no
// other local user may write into another tenant's chroot).
Status buildJail(const JailHost& host, const ConfinedDir& root, const std::string& user, bool createPublic) {
  QM_TRY(ensureSiteSSHJailConfig(host.sshd));
  QM_TRY(ensureSiteShellEnvironment(root.path(), host.programs));
  QM_TRY(writeSiteJailIdentity(root.path(), user));
  if (createPublic) QM_TRY_CTX(root.makeDirs("public", 0755), "create site public directory");
  // The public directory itself must be a directory, not a link planted in
  // its place.
  QM_TRY_CTX(root.openDir("public"), "set public directory ownership");
  uid_t uid = QM_TRY_CTX(userIdOf(user), "set public directory ownership");
  QM_TRY(handOverPublic(root, uid));
  QM_TRY_CTX(ensureSitePrivateDir(root, kSiteTmpDir, uid), "create shell jail directory tmp");
  return {};
}

}  // namespace

Status prepareSiteJail(const std::string& siteRoot, const std::string& user) {
  return prepareSiteJail(defaultJailHost(), siteRoot, user);
}

Status prepareSiteJail(const JailHost& host, const std::string& siteRoot, const std::string& user) {
  QM_TRY(checkSiteRootPath(siteRoot));
  // Through the site root's own descriptor: a site root that is a link is
  // refused, never followed to hand its target to root.
  ConfinedDir root = QM_TRY_CTX(ConfinedDir::open(siteRoot), "set site jail ownership");
  if (::fchown(root.fd(), 0, 0) != 0) return failWrap("set site jail ownership", fileError("chown", siteRoot, errno));
  if (::fchmod(root.fd(), 0755) != 0) return failWrap("set site jail permissions", fileError("chmod", siteRoot, errno));
  return buildJail(host, root, user, false);
}

Status repairSiteSSHDeploymentEnvironment(const std::string& siteRoot, const std::string& user) {
  return repairSiteSSHDeploymentEnvironment(defaultJailHost(), siteRoot, user);
}

Status repairSiteSSHDeploymentEnvironment(const JailHost& host, const std::string& siteRoot, const std::string& user) {
  QM_TRY(checkSiteRootPath(siteRoot));
  ConfinedDir root = QM_TRY_CTX(ConfinedDir::open(siteRoot), "create shell jail directory bin");
  return buildJail(host, root, user, true);
}

}  // namespace qm
