// The URL-safe base64 of capability payloads: decoding any text either fails
// or gives bytes that encode back to a text of the same length (line breaks
// aside; unused low bits of the last character are ignored, as by other
// decoders) and the same bytes.
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);
  if (auto decoded = qm::base64UrlDecode(text)) {
    std::string compact;
    for (char c : text) {
      if (c != '\n' && c != '\r') compact += c;
    }
    const std::string again = qm::base64UrlEncode(*decoded);
    FUZZ_CHECK(again.size() == compact.size() && again.substr(0, again.size() - 1) == compact.substr(0, compact.size() - 1));
    auto twice = qm::base64UrlDecode(again);
    FUZZ_CHECK(twice && *twice == *decoded);
  }
  auto back = qm::base64UrlDecode(qm::base64UrlEncode(text));
  FUZZ_CHECK(back && *back == text);
  return 0;
}
