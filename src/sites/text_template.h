// Fills the "{}" slots of a fixed text, in order, with the given values. Keeps
// the file templates of this subsystem readable next to the code using them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qm {

// Slots without a value stay empty; values without a slot are dropped.
std::string fillTemplate(std::string_view text, std::initializer_list<std::string_view> values);

}  // namespace qm
