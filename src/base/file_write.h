// File helpers for trees only root can write, and the wording of file errors
// ("open /path: permission denied", the errno value kept). Writes go through
// base/atomic_file.h; work below a directory others can write goes through
// base/confined_dir.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// The platform's text for an errno value, lower-cased like "no such file or directory".
std::string errnoText(int err);
// "op path: text", keeping err.
Error fileError(std::string_view op, std::string_view path, int err);

// Creates a directory and its missing parents; directories it creates get
// exactly this mode, existing ones are left as they are.
Status makeDirs(const std::string& path, mode_t mode);

// A whole regular file, at most limit bytes ("file too large" beyond). With
// noFollow a final symbolic link is refused instead of followed.
Result<std::string> readFileText(const std::string& path, std::size_t limit, bool noFollow = false);

// The same from an open descriptor; shownPath names it in errors.
Result<std::string> readFdText(int fd, std::size_t limit, std::string_view shownPath);

}  // namespace qm
