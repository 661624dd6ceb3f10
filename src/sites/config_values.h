// Guards for values that go into nginx, PHP-FPM and systemd files. Such a
// value must stay one word of its line: nothing in it may end a directive,
// start a new line or be expanded by the reading program.
#pragma once

#include <initializer_list>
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

// Every writer of a systemd unit, an nginx site file or a PHP-FPM pool file
// passes each value it fills in through this, whatever its source: a line
// feed or any other control character could start a directive of its own
// (a "User=root" line). Error: "<file>: value holds a control character: "
// and the value in double quotes with escapes.
Status checkConfigValues(std::string_view file, std::initializer_list<std::string_view> values);

}  // namespace qm
