// Times written for people and logs.
#pragma once

#include <ctime>
#include <string>

namespace qm {

// RFC 3339 in the host's zone with whole seconds: "2026-12-15T23:41:52Z" in
// UTC, otherwise with the offset, "2026-12-16T00:41:52+01:00".
std::string rfc3339Local(std::time_t when);

}  // namespace qm
