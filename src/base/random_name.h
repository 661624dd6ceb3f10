// Hidden names for temporary files and links beside a target: a leading dot
// so that no "*.conf" include or directory listing of a service picks them
// up, and random letters so that a name cannot be guessed and planted first.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// "." + name (cut to 64 bytes) + ".qm-" + kind + "-" + 16 random hex digits.
std::string temporaryNameFor(std::string_view name, std::string_view kind);

}  // namespace qm
