// The chroot jail of a site user: the site root made a valid chroot directory,
// the sshd drop-in that jails the two site groups, a small shell environment
// and identity files inside the site root, and the public directory handed to
// the site user.
#pragma once

#include <string>
#include <vector>

#include "accounts/sshd_dropin.h"
#include "base/error.h"

namespace qm {

// What a jail is built from on this host; tests substitute their own.
struct JailHost {
  SshdSetup sshd;
  std::vector<std::string> programs;
};
const JailHost& defaultJailHost();

// Full preparation, run after the site user exists.
Status prepareSiteJail(const std::string& siteRoot, const std::string& user);
Status prepareSiteJail(const JailHost& host, const std::string& siteRoot, const std::string& user);

// Everything but the site root's own owner and mode; used by deployment when
// the site user exists.
Status repairSiteSSHDeploymentEnvironment(const std::string& siteRoot, const std::string& user);
Status repairSiteSSHDeploymentEnvironment(const JailHost& host, const std::string& siteRoot, const std::string& user);

// A site root is an absolute, clean path below "/"; anything else is refused
// before it is touched.
Status checkSiteRootPath(const std::string& siteRoot);

}  // namespace qm
