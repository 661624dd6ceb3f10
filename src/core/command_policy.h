// The command policy: a plain command runs only when it is one of the fixed
// allowlisted texts, matched byte for byte, and holds none of the dangerous
// patterns.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kSelfUpdateCommand = "quillmere-agent self-update";

Status validateCommand(std::string_view command);
// The dangerous pattern test alone, case-insensitive.
Status checkDangerousPatterns(std::string_view command);

}  // namespace qm
