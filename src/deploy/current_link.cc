#include "deploy/current_link.h"

#include <climits>
#include <cstdlib>

#include "base/path.h"
#include "sites/site_dirs.h"

namespace qm {

std::string deployMetadataDir(const std::string& siteRoot) { return siteRoot + "/.quillmere"; }
std::string deploymentsDir(const std::string& siteRoot) { return deployMetadataDir(siteRoot) + "/deployments"; }
std::string currentLinkPath(const std::string& siteRoot) { return deployMetadataDir(siteRoot) + "/current"; }

std::string liveAppDir(const std::string& siteRoot) {
  char resolved[PATH_MAX];
  if (::realpath(currentLinkPath(siteRoot).c_str(), resolved) == nullptr) return "";
  std::string target = resolved;
  // Only the lexical position counts: the site user may point the link (or
  // anything on its way) anywhere, and only a release of this site is one.
  if (!isWithinPath(deploymentsDir(siteRoot), target)) return "";
  return target;
}

Status pointCurrentAt(const std::string& siteRoot, const std::string& appDir) {
  ConfinedDir metadata = QM_TRY(openSiteDir(deployMetadataDir(siteRoot)));
  return metadata.replaceSymlink("current", appDir);
}

}  // namespace qm
