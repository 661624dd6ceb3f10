/*
 * Formats a byte count by dividing by 1024 until it fits a unit, so 1536 gives "1.5 KB"; a value
 * still too large after TB is divided once more for PB.
 */
#include "base/human_bytes.h"

#include <cstdio>

namespace qm {

std::string humanBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  const char* unit = "PB";
  for (const char* u : {"KB", "MB", "GB", "TB"}) {
    value /= 1024;
    if (value < 1024) {
      unit = u;
      break;
    }
  }
  if (value >= 1024) value /= 1024;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
  return buf;
}

}  // namespace qm
