// One POSIX shell word for any text, for paths and commands that go into a
// shell command line, an environment file or a service file.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Single quotes around the text; each ' inside becomes '"'"'.
std::string shellQuote(std::string_view text);

}  // namespace qm
