// The agent's one logger: standard error, each line led by the local date and
// time as "2006/01/02 15:04:05 ".
#pragma once

#include <string_view>

namespace qm {

void logLine(std::string_view message);

}  // namespace qm
