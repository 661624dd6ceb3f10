// Which site a host name already belongs to. A site's own name has a site
// root with a public directory; an added name has its nginx file (root-owned,
// written by the agent only), whose document root lies in the site it serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// The site directory named by the server-level root line of a site file.
std::optional<std::string> siteOfNginxText(std::string_view text);

// Refuses a host name that is another site's domain or extra name ("host
// name www.b.com already belongs to site b.com"); site is the directory name
// of the site it is added to.
Status checkHostNameFree(const std::string& host, const std::string& site);

}  // namespace qm
