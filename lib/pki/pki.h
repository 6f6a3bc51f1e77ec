// Keys and certificates over OpenSSL 3: PEM blocks, X.509 certificates, private keys in
// PKCS #8, PKCS #1 (RSA) and SEC 1 (EC) form, public keys in PKIX and PKCS #1 form, key
// comparison, key generation and secure random bytes.
//
// Error texts are this library's own and never carry key bytes; where OpenSSL gives a reason
// it is one of its fixed texts. Private key material lives in OpenSSL's key objects, which
// clear it when freed; the DER buffers this library decodes private keys from are cleared
// as soon as the key is read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

struct evp_pkey_st;
struct x509_st;

namespace pki {

// Overwrites the bytes of `s` before it is dropped.
void Cleanse(std::string& s);

// A string that clears its bytes when it goes: for decoded private key material.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Cleanse(bytes_); }

  const std::string& Str() const { return bytes_; }
  std::string_view View() const { return bytes_; }

 private:
  std::string bytes_;
};

// One PEM block: the words after "BEGIN", the headers in their order, the decoded bytes.
struct PEMBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  SecretBytes bytes;
};

struct PEMDecoded {
  PEMBlock block;
  // What follows the block's END line.
  std::string_view rest;
};

// The first well-formed block of `data` whose "-----BEGIN " starts a line; text before it,
// and blocks that are not well formed, are skipped. Nothing when no block is found.
std::optional<PEMDecoded> DecodePEM(std::string_view data);

// A block of `type` with the bytes in base64 lines of 64 characters, ending in a line end.
std::string EncodePEM(std::string_view type, std::string_view bytes);

// Whether `s` holds only spaces, tabs, line feeds, carriage returns and form feeds.
bool IsBlank(std::string_view s);

enum class KeyAlgorithm { RSA, ECDSA, Ed25519, X25519, Other };

namespace detail {
struct KeyFree {
  void operator()(evp_pkey_st* k) const;
};
struct CertFree {
  void operator()(x509_st* c) const;
};
}  // namespace detail

class PublicKey {
 public:
  KeyAlgorithm Algorithm() const;
  std::string AlgorithmName() const;
  // The same algorithm with the same public values (RSA modulus and exponent, EC curve and
  // point, Ed25519 bytes).
  bool Equal(const PublicKey& other) const;
  // The DER SubjectPublicKeyInfo.
  base::Result<std::string> MarshalPKIX() const;

  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  const evp_pkey_st* Get() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

class PrivateKey {
 public:
  KeyAlgorithm Algorithm() const;
  std::string AlgorithmName() const;
  // RSA, ECDSA and Ed25519 keys sign; an X25519 key only agrees on secrets.
  bool CanSign() const;
  base::Result<PublicKey> Public() const;
  // The DER PrivateKeyInfo; cleared when dropped.
  base::Result<SecretBytes> MarshalPKCS8() const;

  explicit PrivateKey(std::unique_ptr<evp_pkey_st, detail::KeyFree> key) : key_(std::move(key)) {}
  const evp_pkey_st* Get() const { return key_.get(); }

 private:
  std::unique_ptr<evp_pkey_st, detail::KeyFree> key_;
};

class Certificate {
 public:
  base::Result<PublicKey> Public() const;
  std::string Subject() const;

  explicit Certificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}

 private:
  std::shared_ptr<x509_st> cert_;
};

// Each parser takes exactly one DER structure; bytes after it are refused. Keys of algorithms
// other than RSA, ECDSA on the NIST curves P-224, P-256, P-384 and P-521, Ed25519 and X25519
// are refused by the private-key parsers; the PKIX parser takes any public key OpenSSL knows.
base::Result<Certificate> ParseCertificate(std::string_view der);
base::Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der);
base::Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der);
base::Result<PrivateKey> ParseECPrivateKey(std::string_view der);
base::Result<PublicKey> ParsePKIXPublicKey(std::string_view der);
base::Result<PublicKey> ParsePKCS1PublicKey(std::string_view der);

// New keys from the system's cryptographic random source. `curve` is "P-256", "P-384" or
// "P-521"; RSA keys have two primes and the exponent 65537.
base::Result<PrivateKey> GenerateRSAKey(int bits);
base::Result<PrivateKey> GenerateECKey(std::string_view curve);
base::Result<PrivateKey> GenerateEd25519Key();

// `n` bytes of the system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);

}  // namespace pki
