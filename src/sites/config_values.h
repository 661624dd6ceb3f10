// Guards for values that go into nginx, PHP-FPM and systemd files. Such a
// value must stay one word of its line: nothing in it may end a directive,
// start a new line or be expanded by the reading program.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm {

// An absolute path of letters, digits and "._/@+-" only.
bool isPlainConfigPath(std::string_view path);
// A host name exactly as normalizeDomain returns it.
bool isCanonicalDomain(std::string_view text);

// "invalid <what>: <path>" unless the path is plain.
Status checkConfigPath(std::string_view what, std::string_view path);
// "invalid domain: <text>" unless canonical.
Status checkCanonicalDomain(std::string_view text);

}  // namespace qm
