// Directories inside a site, opened through the confinement layer. A site
// root's parent (/var/www/quillmere) belongs to root and is opened as it is;
// from the site root down, where the site user can write, no link is ever
// followed: a public directory or .quillmere replaced by a link is refused.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/confined_dir.h"
#include "base/error.h"

namespace qm {

// dir opened beneath its site root (the first element below the sites base
// directory; for a path elsewhere, its parent directory). With createMode,
// missing directories are made: the site root with 0755, the rest with it.
Result<ConfinedDir> openSiteDir(std::string_view dir, std::optional<mode_t> createMode = std::nullopt);

}  // namespace qm
