// Byte counts for people: "512 B", "1.5 KB", ... "2.0 PB".
#pragma once

#include <cstdint>
#include <string>

namespace qm {

std::string humanBytes(std::int64_t bytes);

}  // namespace qm
