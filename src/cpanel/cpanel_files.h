// The website files of a cPanel account: copied into the site's public
// folder, closed to other local users from the moment it is made. The site
// account step that follows hands the tree to the site user, so its PHP
// writes the uploads; until then (and for good, when that step fails) only
// root reads it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// Replaces the public folder of the domain's site with a copy of webRoot
// (a folder in root's staging area).
Status restoreCpanelFiles(const std::string& webRoot, std::string_view domain);

}  // namespace qm
