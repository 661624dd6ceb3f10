/*
 * Builds a hidden name from eight random bytes written as hex, or from the clock and a counter
 * when OpenSSL delivers no randomness.
 */
#include "base/random_name.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>

namespace qm {

std::string temporaryNameFor(std::string_view name, std::string_view kind) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // No randomness: still a name unique to this moment; O_EXCL catches the rest.
    static std::atomic<unsigned long long> counter{0};
    // The counter goes into the top 16 bits, so successive calls on the same clock tick still get
    // different names.
    unsigned long long v = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (counter++ << 48);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "." + std::string(name.substr(0, 64)) + ".qm-" + std::string(kind) + "-";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace qm
