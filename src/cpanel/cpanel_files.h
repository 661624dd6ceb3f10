// The website files of a cPanel account: copied into the site's public
// folder and given modes that suit a PHP site. The site account step that
// follows hands the tree to the site user, so its PHP writes the uploads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// Replaces the public folder of the domain's site with a copy of webRoot
// (a folder in root's staging area).
Status restoreCpanelFiles(const std::string& webRoot, std::string_view domain);

}  // namespace qm
