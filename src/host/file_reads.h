// Small reads and probes of files: whole text, a tail, a SHA-256 checksum,
// and whether directories exist. The path forms follow links (use them for
// trees only root can write); the confined forms never do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.h"
#include "base/error.h"

namespace qm {

// The whole file, trimmed; empty on any failure.
std::string readTextFile(const std::string& path);
// The same beneath a confined directory (no link followed), at most limit
// bytes read; empty on any failure.
std::string readTextFile(const ConfinedDir& dir, std::string_view rel, std::size_t limit);

// The last count bytes (the whole file when count <= 0 or >= its size).
Result<std::string> readFileTail(const std::string& path, std::int64_t count);
// The same for a regular file beneath dir; a link on the way is refused.
Result<std::string> readFileTail(const ConfinedDir& dir, std::string_view rel, std::int64_t count);

// 64 lower-case hex digits, read through a fixed buffer.
Result<std::string> fileSHA256Hex(const std::string& path);
// The same from an open descriptor, read from its current offset to the
// end; shownPath names it in errors.
Result<std::string> fileSHA256Hex(int fd, std::string_view shownPath);

// The first path that is an existing directory (links followed), or "".
std::string firstExistingDir(const std::vector<std::string>& paths);
bool directoryExists(const std::string& path);
// The first rel that is a directory beneath dir itself (a link does not
// count), or "" when none is.
std::string firstExistingDirIn(const ConfinedDir& dir, const std::vector<std::string>& rels);

}  // namespace qm
