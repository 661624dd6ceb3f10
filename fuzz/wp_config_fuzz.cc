// wp-config.php of an imported WordPress site, read for its database user:
// the define() values, with PHP's quoting, and the later definition winning.
#include <cstdint>
#include <string>

#include "cpanel/cpanel_databases.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);
  const auto config = qm::parseWordPressConfigText(text);
  for (const auto& [name, value] : config) {
    FUZZ_CHECK(!name.empty() && text.find(name) != std::string_view::npos);
    FUZZ_CHECK(value.size() <= text.size());
  }
  // A definition appended at the end wins.
  const std::string later = std::string(text) + "\ndefine('DB_NAME', 'fuzz_later');\n";
  const auto again = qm::parseWordPressConfigText(later);
  if (text.find("/*") == std::string_view::npos && text.find('\'') == std::string_view::npos &&
      text.find('"') == std::string_view::npos) {
    auto it = again.find("DB_NAME");
    FUZZ_CHECK(it != again.end() && it->second == "fuzz_later");
  }
  return 0;
}
