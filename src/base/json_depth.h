// How deeply a JSON text nests, looked at before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

// The readers refuse deeper documents before parsing: the parser builds a node
// per level, so a text of nothing but "[" would cost ~80 bytes per byte.
inline constexpr std::size_t kJsonNestingLimit = 256;

// True when the first JSON value of the text opens more than `limit` arrays
// and objects inside each other. Brackets inside strings do not count; text
// after the first value is not looked at.
bool jsonNestsDeeperThan(std::string_view text, std::size_t limit);

}  // namespace qm
