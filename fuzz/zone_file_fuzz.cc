// The BIND zone files of a cPanel account, counted for the import report:
// the count never exceeds the number of lines.
#include <cstdint>
#include <string>

#include "cpanel/cpanel_dns.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);
  const std::int64_t records = qm::countZoneRecordsText(text);
  const auto lines = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  FUZZ_CHECK(records >= 0 && records <= lines);
  return 0;
}
