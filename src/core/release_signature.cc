/*
 * Hashes bytes with SHA-256 and checks RSA signatures over such digests, using a public key read
 * from PEM text. The fingerprint and the signature check both get their key from parseReleaseKey,
 * so they accept and refuse the same key files. A caller hashes first and hands verifySignature
 * the raw digest, not its hex form. The functions share OpenSSL's per-thread error queue, which is
 * emptied before a key is parsed so that a reported reason belongs to the current call.
 */
#include "core/release_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace qm {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct KeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The earliest queued OpenSSL error names the root cause; later entries only
// say which layer passed it on. Empties the queue either way.
std::string takeOpensslError(std::string_view fallback) {
  unsigned long code = ERR_peek_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      // A code without a registered reason text still gets reported, in OpenSSL's generic form,
      // cut to fit the buffer.
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string sha256Digest(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    // Only fails when the library is unusable; an empty digest never matches.
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the shift from giving a negative index for bytes from 0x80 up: 0xaf
  // gives 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

namespace {

struct ParsedKey {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::string der;  // the SubjectPublicKeyInfo as the file holds it
};

// The first PEM block of the file, read as an RSA SubjectPublicKeyInfo.
Result<ParsedKey> parseReleaseKey(std::string_view keyFileBytes) {
  ERR_clear_error();
  // The memory BIO takes an int length and reads a negative one as "up to the NUL", so a larger
  // size must not reach the cast.
  if (keyFileBytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("release public key is not PEM encoded");

  // The generic reader takes the first block whatever its label says.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(keyFileBytes.data(), static_cast<int>(keyFileBytes.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return fail("release public key is not PEM encoded");
  }
  // PEM_read_bio allocates all three buffers for the caller; owning them here frees them on every
  // return below.
  std::unique_ptr<char, OpensslFree> nameOwner(name);
  std::unique_ptr<char, OpensslFree> headerOwner(header);
  std::unique_ptr<unsigned char, OpensslFree> dataOwner(data);

  // d2i_PUBKEY moves p past what it read, while data stays at the start for the length check and
  // the copy.
  const unsigned char* p = data;
  ParsedKey parsed;
  parsed.key.reset(d2i_PUBKEY(nullptr, &p, length));
  if (parsed.key == nullptr) {
    return failWrap("parse release public key", Error(takeOpensslError("malformed public key")));
  }
  // Without this check, extra bytes after the key would go into der and change the fingerprint of
  // an otherwise equal key.
  if (p != data + length) return failWrap("parse release public key", Error("trailing data after public key"));
  if (EVP_PKEY_get_base_id(parsed.key.get()) != EVP_PKEY_RSA) return fail("release public key is not RSA");
  parsed.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return parsed;
}

}  // namespace

Result<std::string> releaseKeyFingerprint(std::string_view keyFileBytes) {
  ParsedKey parsed = QM_TRY(parseReleaseKey(keyFileBytes));
  ERR_clear_error();
  return hexLower(sha256Digest(parsed.der));
}

Status verifySignature(std::string_view keyFileBytes, std::string_view signature, std::string_view digest) {
  ParsedKey parsed = QM_TRY(parseReleaseKey(keyFileBytes));
  std::unique_ptr<EVP_PKEY, KeyFree> key = std::move(parsed.key);

  std::unique_ptr<EVP_PKEY_CTX, KeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // EVP_PKEY_verify compares against the digest as given and does not hash it again. It returns 1
  // only for a match, and 0 or a negative value otherwise, hence the exact comparison.
  bool verified = ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) > 0 &&
                  EVP_PKEY_verify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(digest), digest.size()) == 1;
  if (!verified) {
    return failWrap("release signature verification failed", Error(takeOpensslError("verification error")));
  }
  ERR_clear_error();
  return {};
}

}  // namespace qm
