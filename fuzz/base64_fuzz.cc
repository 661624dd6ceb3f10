// The URL-safe base64 of capability payloads: decoding any text either fails
// or gives bytes that encode back to the same text (line breaks aside).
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
    FUZZ_CHECK(qm::base64UrlEncode(*decoded) == compact);
  }
  auto back = qm::base64UrlDecode(qm::base64UrlEncode(text));
  FUZZ_CHECK(back && *back == text);
  return 0;
}
