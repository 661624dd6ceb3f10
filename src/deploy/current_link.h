// The link <site root>/.quillmere/current names the live release. It is the
// one link below a site root the agent follows, and only when it leads into
// the site's deployments directory.
#pragma once

#include <string>

#include "base/error.h"

namespace qm {

// "<site root>/.quillmere", "<...>/deployments", "<...>/current".
std::string deployMetadataDir(const std::string& siteRoot);
std::string deploymentsDir(const std::string& siteRoot);
std::string currentLinkPath(const std::string& siteRoot);

// The live app directory: current resolved completely, when that succeeds
// and lands inside the deployments directory; "" otherwise.
std::string liveAppDir(const std::string& siteRoot);

// Points current at appDir through a new link renamed over it, so the site
// is never without one.
Status pointCurrentAt(const std::string& siteRoot, const std::string& appDir);

}  // namespace qm
