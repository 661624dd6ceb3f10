// Which site a host name already belongs to. A site's own name has a site
// root with a public directory; an added name has its nginx file (root-owned,
// written by the agent only), whose document root lies in the site it serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// The names of the server_name lines of a site file, each once.
std::vector<std::string> serverNamesOfNginxText(std::string_view text);

// The site directory named by the server-level root line of a site file.
std::optional<std::string> siteOfNginxText(std::string_view text);

// Refuses a host name that is another site's domain or extra name ("host
// name www.b.com already belongs to site b.com"); site is the directory name
// of the site that claims it. Every claim goes through it: create_site for
// its domain, add_domain for the added name, issue_ssl for each name it
// serves, the cPanel import for its target.
Status checkHostNameFree(const std::string& host, const std::string& site);

// The names added to a site (site files of other names whose document root
// lies in it), in name order; the site's own domain is not among them.
std::vector<std::string> addedHostNames(const std::string& site);
std::vector<std::string> addedHostNamesIn(std::string_view confDir, const std::string& site);

}  // namespace qm
