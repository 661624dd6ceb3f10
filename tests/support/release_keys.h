// Test helpers: release signing keys made in-process with OpenSSL, their
// public PEM text, and raw RSASSA-PKCS1-v1_5 / SHA-256 signatures.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

namespace qm::test {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline KeyPtr rsaKey() { return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free); }
// With this key sign() gives a DER-encoded ECDSA signature instead of an RSA one.
inline KeyPtr ecKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO still owns the bytes behind data, so they are copied by length into a string that
  // outlives it.
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string publicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  return bioText(bio.get());
}

inline std::string sign(EVP_PKEY* key, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No padding is set, so an RSA key uses OpenSSL's default, PKCS#1 v1.5.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  std::size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  // A null output buffer only asks for the largest possible signature size.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()), 1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()), 1);
  // The second call stores the real length: 256 bytes for a 2048-bit RSA key, but often less than
  // the maximum for ECDSA, so spare bytes are cut.
  sig.resize(len);
  return sig;
}

}  // namespace qm::test
