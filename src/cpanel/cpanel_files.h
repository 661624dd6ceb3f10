// The website files of a cPanel account: copied into the site's public
// folder and given modes that suit a PHP site, WordPress uploads writable by
// the web server.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// rel is the path relative to the public folder.
bool isWordPressWritablePath(std::string_view rel);

// Replaces the public folder of the domain's site with a copy of webRoot
// (a folder in root's staging area).
Status restoreCpanelFiles(const std::string& webRoot, std::string_view domain);

}  // namespace qm
