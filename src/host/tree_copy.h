// Copies of files and trees between confined directories. Links, devices,
// pipes and sockets are never copied or followed, nor is a file with more
// than one hard link (its other name may be outside the tree); directories
// arrive with at most 0755, files with at most 0644 (execute bits are not
// carried over). The copies belong to the agent (root). A copy that would
// take the destination's file system below the free-space floor of
// host/free_space.h stops with an error.
#pragma once

#include <string_view>
#include <sys/types.h>

#include "base/confined_dir.h"
#include "base/error.h"

namespace qm {

// The tree below source, depth first in name order, into destRel beneath
// destinationBase. destRel itself comes into being only when something
// inside the source is copied, so an empty source creates nothing.
Status copyTree(const ConfinedDir& source, const ConfinedDir& destinationBase, std::string_view destRel);

// One regular file: parents of destRel made with 0750, the file created with
// mode (an existing file is truncated and keeps its mode), content streamed.
Status copyFile(const ConfinedDir& sourceDir, std::string_view sourceRel, const ConfinedDir& destinationDir,
                std::string_view destRel, mode_t mode);

}  // namespace qm
