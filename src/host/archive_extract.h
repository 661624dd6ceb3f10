// Unpacking a tar or tar.gz archive into a directory that must hold nothing
// but the archive's regular files and directories: entries that would climb
// out are refused, links and devices skipped, modes reduced to the
// permission bits. Everything is created beneath the destination's
// descriptor without following a link, and content streams through a fixed
// buffer, so memory does not grow with the archive.
#pragma once

#include <cstdint>
#include <string>

#include "base/confined_dir.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace qm {

// Free space an extraction leaves on the destination's file system: 1 GiB or
// 5 % of its size, whichever is smaller. A full disk hurts every site.
std::uint64_t extractionFreeSpaceFloor(std::uint64_t fileSystemBytes);

struct ExtractOptions {
  // Files and directories get the owner, group and permission bits stored
  // in the archive (a restore of the server's own backup); otherwise they
  // belong to the agent, directories 0750.
  bool keepOwners = false;
};

// A name ending in ".tar" (any case) is read as plain tar, every other name
// as gzip-compressed tar. Refusals: "blocked unsafe archive path: <name>",
// "blocked archive path outside target: <name>", and an error naming the
// entry when writing it would take the file system below the floor.
Status extractTarGzSafe(const std::string& archivePath, const ConfinedDir& destination,
                        const ExtractOptions& options = {});
// The same from an archive opened already (name as for the path form).
Status extractTarGzSafe(UniqueFd archive, const std::string& archiveName, const ConfinedDir& destination,
                        const ExtractOptions& options = {});
// The same for a destination given by path (cleaned, then opened; its last
// element must not be a link).
Status extractTarGzSafe(const std::string& archivePath, const std::string& destination,
                        const ExtractOptions& options = {});

}  // namespace qm
