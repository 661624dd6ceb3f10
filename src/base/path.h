// Lexical path helpers shared by everything that builds or splits paths, and
// the resolution of a path whose trailing part may not exist yet.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// Everything before the last "/": "/a/b" -> "/a", "/a" -> "/", "a/b" -> "a".
// A path without "/" (a name in the current directory) gives ".". No
// cleaning is done, so pass a clean path ("a/b/" gives "a/b").
std::string parentDir(std::string_view path);

// Everything after the last "/", the whole path when there is none:
// "/a/b" -> "b", "b" -> "b", "/a/" -> "".
std::string baseName(std::string_view path);

// Lexical clean of a path, as for an absolute path: "//" collapsed, "."
// dropped, ".." resolved, ".." at the top staying at "/". Always absolute.
std::string cleanPath(std::string_view path);

// Links resolved in the longest leading part of an absolute path that
// exists, the rest appended as it stands, the whole cleaned. Fails when an
// element on the way cannot be resolved; a link that leads nowhere is such
// an element, as it leads somewhere unknown.
Result<std::string> resolveExistingPrefix(const std::string& path);

// The lexical clean of any path: "//" collapsed, "." dropped, ".." removing
// the element before it (kept at the start of a relative path, gone at the
// root), no trailing "/", "." for an empty result. Relative stays relative.
std::string cleanAnyPath(std::string_view path);

// True when candidate equals base or lies below it, both cleaned. Purely
// textual: links are not resolved.
bool isWithinPath(std::string_view base, std::string_view candidate);

}  // namespace qm
