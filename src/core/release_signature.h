// Checks applied to a downloaded agent release before it is installed: its
// SHA-256 digest and the RSA signature made over it with the release key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// The 32 raw bytes of the SHA-256 digest.
std::string sha256Digest(std::string_view bytes);
// Two lower-case hex digits per byte.
std::string hexLower(std::string_view bytes);

// Verifies an RSASSA-PKCS1-v1_5 signature over a SHA-256 digest with the
// public key held in the first PEM block of keyFileBytes (a PKIX
// SubjectPublicKeyInfo; the block's label is not looked at).
Status verifySignature(std::string_view keyFileBytes, std::string_view signature, std::string_view digest);

// The SHA-256 of the key's DER SubjectPublicKeyInfo in lower-case hex, what
// "openssl pkey -pubin -outform DER | sha256sum" prints for the same key.
Result<std::string> releaseKeyFingerprint(std::string_view keyFileBytes);

}  // namespace qm
