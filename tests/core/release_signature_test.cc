#include "core/release_signature.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "support/release_keys.h"

namespace qm {
namespace {

using test::bioText;
using test::ecKey;
using test::KeyPtr;
using test::publicPem;
using test::rsaKey;
using test::sign;

std::string publicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  EXPECT_GT(n, 0);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// A PEM block with any label around any bytes.
std::string pemBlock(const std::string& label, const std::string& bytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_GT(PEM_write_bio(bio.get(), label.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<long>(bytes.size())),
            0);
  return bioText(bio.get());
}


class ReleaseSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    releaseKey_ = rsaKey().release();
    otherKey_ = rsaKey().release();
    ecKey_ = ecKey().release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(releaseKey_);
    EVP_PKEY_free(otherKey_);
    EVP_PKEY_free(ecKey_);
  }

  static inline EVP_PKEY* releaseKey_ = nullptr;
  static inline EVP_PKEY* otherKey_ = nullptr;
  static inline EVP_PKEY* ecKey_ = nullptr;
  const std::string artifact_ = std::string("agent build\0\x01\xff", 14);
};

TEST(ReleaseDigestTest, Sha256AsLowerCaseHex) {
  std::string digest = sha256Digest("abc");
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(hexLower(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(std::string("\x00\x0f\xa0", 3)), "000fa0");
}

TEST_F(ReleaseSignatureTest, SignatureOfReleaseKeyVerifies) {
  Status s = verifySignature(publicPem(releaseKey_), sign(releaseKey_, artifact_), sha256Digest(artifact_));
  EXPECT_TRUE(s) << s.error().message();
}

TEST_F(ReleaseSignatureTest, WrongSignatureFailsWithVerifierMessage) {
  struct Case {
    const char* name;
    std::string signature;
    std::string digest;
  };
  const Case cases[] = {
      {"signed by another key", sign(otherKey_, artifact_), sha256Digest(artifact_)},
      {"signature of other data", sign(releaseKey_, artifact_ + "x"), sha256Digest(artifact_)},
      {"cut signature", sign(releaseKey_, artifact_).substr(1), sha256Digest(artifact_)},
      {"empty signature", "", sha256Digest(artifact_)},
  };
  const std::string prefix = "release signature verification failed: ";
  for (const Case& c : cases) {
    Status s = verifySignature(publicPem(releaseKey_), c.signature, c.digest);
    ASSERT_FALSE(s) << c.name;
    const std::string& m = s.error().message();
    EXPECT_TRUE(m.starts_with(prefix)) << c.name << ": " << m;
    EXPECT_GT(m.size(), prefix.size()) << c.name;
  }
}

TEST_F(ReleaseSignatureTest, KeyFileIsReadFromItsFirstPemBlockWhateverTheLabel) {
  const std::string der = publicDer(releaseKey_);
  const std::string signature = sign(releaseKey_, artifact_);
  const std::string keyFiles[] = {
      pemBlock("SOMETHING", der),
      "release key of example hosting\n" + publicPem(releaseKey_),
      publicPem(releaseKey_) + publicPem(ecKey_),
  };
  for (const std::string& keyFile : keyFiles) {
    Status s = verifySignature(keyFile, signature, sha256Digest(artifact_));
    EXPECT_TRUE(s) << keyFile << (s ? "" : s.error().message());
  }
}

TEST_F(ReleaseSignatureTest, UnusableKeyFilesAreRejected) {
  // A PKCS#1 RSAPublicKey is a valid RSA key, but not a SubjectPublicKeyInfo.
  unsigned char* pkcs1 = nullptr;
  int pkcs1Len = i2d_PublicKey(releaseKey_, &pkcs1);
  ASSERT_GT(pkcs1Len, 0);
  std::string pkcs1Der(reinterpret_cast<char*>(pkcs1), static_cast<std::size_t>(pkcs1Len));
  OPENSSL_free(pkcs1);

  struct Case {
    const char* name;
    std::string keyFile;
    std::string error;  // a text ending in ": " is a prefix
  };
  const Case cases[] = {
      {"empty file", "", "release public key is not PEM encoded"},
      {"plain text", "not a key\n", "release public key is not PEM encoded"},
      {"bare DER", publicDer(releaseKey_), "release public key is not PEM encoded"},
      {"garbage in block", pemBlock("PUBLIC KEY", "definitely not DER"), "parse release public key: "},
      {"PKCS#1 key", pemBlock("RSA PUBLIC KEY", pkcs1Der), "parse release public key: "},
      {"trailing bytes", pemBlock("PUBLIC KEY", publicDer(releaseKey_) + "xx"), "parse release public key: "},
      {"EC key", publicPem(ecKey_), "release public key is not RSA"},
      {"EC key before RSA key", publicPem(ecKey_) + publicPem(releaseKey_), "release public key is not RSA"},
  };
  const std::string signature = sign(releaseKey_, artifact_);
  for (const Case& c : cases) {
    Status s = verifySignature(c.keyFile, signature, sha256Digest(artifact_));
    ASSERT_FALSE(s) << c.name;
    const std::string& m = s.error().message();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(m.starts_with(c.error)) << c.name << ": " << m;
      EXPECT_GT(m.size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(m, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(ReleaseKeyFingerprint, ShaOfTheDerKey) {
  test::KeyPtr key = rsaKey();
  const std::string pem = publicPem(key.get());
  Result<std::string> fingerprint = releaseKeyFingerprint(pem);
  ASSERT_TRUE(fingerprint) << fingerprint.error().message();
  EXPECT_EQ(*fingerprint, hexLower(sha256Digest(publicDer(key.get()))));
  EXPECT_EQ(fingerprint->size(), 64u);
  // The label is not looked at, as for the signature check.
  Result<std::string> labelled = releaseKeyFingerprint(pemBlock("ANYTHING", publicDer(key.get())));
  ASSERT_TRUE(labelled) << labelled.error().message();
  EXPECT_EQ(*labelled, *fingerprint);
  struct Case {
    std::string title;
    std::string text;
    std::string error;
  } cases[] = {
      {"no PEM", "not a key\n", "release public key is not PEM encoded"},
      {"EC key", publicPem(ecKey().get()), "release public key is not RSA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Result<std::string> fingerprint = releaseKeyFingerprint(c.text);
    ASSERT_FALSE(fingerprint);
    EXPECT_EQ(fingerprint.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qm
