#include "base/base64.h"

#include <openssl/evp.h>

#include <limits>

namespace qm {
namespace {

bool inUrlAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  // Gather the alphabet characters in the standard alphabet, remembering where
  // the last came from so that errors can point at the input. Memory follows
  // what is decoded, not the skipped line breaks.
  std::string std64;
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    if (!inUrlAlphabet(c)) return fail("illegal base64 data at input byte " + std::to_string(i));
    std64 += c == '-' ? '+' : c == '_' ? '/' : c;
    last = i;
  }
  // A last group of one character cannot encode a whole byte.
  if (std64.size() % 4 == 1) return fail("illegal base64 data at input byte " + std::to_string(last));
  if (std64.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 3)) {
    return fail("base64 data too large");
  }
  std::size_t tail = std64.size() % 4;
  std::size_t decodedSize = std64.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  if (tail != 0) std64.append(4 - tail, '=');
  std::string out(std64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std64.data()),
                          static_cast<int>(std64.size()));
  if (n < 0) return fail("illegal base64 data at input byte 0");
  out.resize(decodedSize);
  return out;
}

}  // namespace qm
