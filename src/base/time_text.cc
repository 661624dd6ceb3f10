/*
 * Formats a local time and builds the offset by hand, because strftime's %z has no colon.
 */
#include "base/time_text.h"

#include <cstdio>
#include <cstdlib>

namespace qm {

std::string rfc3339Local(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char zone[8];
  // The sign is written separately: -12600 gives 3 hours and 30 minutes, hence "-03:30".
  long seconds = std::labs(offset);
  int hours = static_cast<int>(seconds / 3600 % 100);
  int minutes = static_cast<int>(seconds / 60 % 60);
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', hours, minutes);
  return std::string(stamp) + zone;
}

}  // namespace qm
