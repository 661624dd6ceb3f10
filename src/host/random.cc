/*
 * Produces secrets as printable text from OpenSSL's random generator. Each generator draws raw
 * bytes through one helper and encodes them as URL-safe base64 or hex. A failure of the generator
 * or the digest aborts the process, so callers need no error path.
 */
#include "host/random.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/base64.h"
#include "base/text.h"

namespace qm {
namespace {

std::string secureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

std::string randomPassword() { return base64UrlEncode(secureRandomBytes(18)); }

std::string randomLocalPassword(const std::vector<std::string>& labels) {
  std::string material = join(labels, ":");
  // These bytes carry all the unpredictability; labels alone would give the same password every
  // time.
  material += secureRandomBytes(32);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(material.data(), material.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    std::fputs("sha-256 digest failed\n", stderr);
    std::abort();
  }
  std::string encoded =
      base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), digestLen));
  // Base64 holds six bits a character, so 24 characters keep 144 of the digest's 256 bits.
  return encoded.substr(0, 24);
}

std::string randomToken(int n) {
  if (n < 1) n = 10;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes = secureRandomBytes(static_cast<std::size_t>(n));
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace qm
