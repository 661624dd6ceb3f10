// Which release of a site is live. The agent keeps that in its own
// root-owned state; the link <site root>/.quillmere/current, which the site
// user can change, is kept up to date for what reads it but never decides
// anything. A live release is one safe name directly inside the site's
// deployments directory (and, when the app lies one level deeper, one safe
// app directory name below it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// "<site root>/.quillmere", "<...>/deployments", "<...>/current".
std::string deployMetadataDir(const std::string& siteRoot);
std::string deploymentsDir(const std::string& siteRoot);
std::string currentLinkPath(const std::string& siteRoot);

// Root-only state: one file per site naming its live app directory relative
// to the deployments directory.
inline constexpr std::string_view kLiveReleaseDir = "/var/lib/quillmere/live-release";
std::string liveReleaseRecordPath(std::string_view domain);

// "<release>" or "<release>/<app dir>" when each part is a safe name (what
// a release id or a detected app directory can be); nothing otherwise.
std::optional<std::string> liveReleaseName(std::string_view text);

// The live app directory of the site (canonical domain), from the record;
// a site deployed before the record existed falls back to the link's own
// text (never resolved), under the same rule. "" when there is none or it
// is not a directory reached without a link.
std::string liveAppDir(std::string_view domain);

// Records appDir, which must lie inside the site's deployments directory
// under the rule above, as the live release.
Status recordLiveRelease(std::string_view domain, const std::string& appDir);

// Puts back what the record said before a deployment that did not go live:
// previousAppDir recorded again, or no record when it is "".
Status restoreLiveRelease(std::string_view domain, const std::string& previousAppDir);

// Points current at appDir through a new link renamed over it, so the site
// is never without one.
Status pointCurrentAt(const std::string& siteRoot, const std::string& appDir);

}  // namespace qm
