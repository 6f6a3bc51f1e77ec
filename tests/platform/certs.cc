/*
 * Makes a short-lived certificate chain in memory and hands it out as PEM text. makeCertificates()
 * generates two P-256 keys, has the CA sign itself and then the server certificate, and encodes
 * everything except the CA's private key; that key is freed on return, so the CA can sign nothing
 * more. makeHTTPSServer() decodes the server pair again for a TLS server, and writeCA() stores the
 * CA for clients. Keys and certificates sit in owning pointers, where null marks a failure.
 */
#include "tests/platform/certs.h"

#include <httplib.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

#include "tests/platform/server_limits.h"

namespace tests::platform {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Builds one extension from OpenSSL's configuration syntax. X509_add_ext adds a copy and takes no
// ownership, so ext is freed here whether or not that worked.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Lets the value refer to both certificates: "hash" is computed from the subject's public key,
  // and "keyid" takes the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subject` holding `key`, signed by `issuerKey` (the issuer
// being `issuer`, or the certificate itself when null).
Cert makeCert(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new(), X509_free);
  // X.509 versions count from zero, so 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes as a positive DER integer: a first byte
  // of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates clocks that run a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  // Must precede the extensions, since the CA's key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // With no issuer the certificate names itself, which works because its subject is already set.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name,
                      "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the fields and extensions set before it.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return Cert(nullptr, X509_free);
  return cert;
}

// Returns an empty string when write fails, which makeCertificates() treats as an error.
template <class Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!write(bio.get())) return "";
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied into the string before it is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

base::Result<Certificates> makeCertificates() {
  Key caKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !serverKey) return base::failf("unable to generate keys");
  Cert ca = makeCert("tovra test platform CA", caKey.get(), nullptr, caKey.get(), true);
  if (!ca) return base::failf("unable to make the CA certificate");
  Cert server = makeCert("localhost", serverKey.get(), ca.get(), caKey.get(), false);
  if (!server) return base::failf("unable to make the server certificate");
  Certificates out;
  out.caPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
  out.serverCertPEM = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
  out.serverKeyPEM = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (out.caPEM.empty() || out.serverCertPEM.empty() || out.serverKeyPEM.empty())
    return base::failf("unable to encode the certificates");
  return out;
}

base::Result<std::unique_ptr<httplib::SSLServer>> makeHTTPSServer(const Certificates& certs,
                                                                  std::string_view what) {
  // The BIO reads text in place without copying it. Each one is a temporary that lives to the end
  // of the full expression, long enough for the PEM reader.
  auto read = [](const std::string& text) {
    return std::unique_ptr<BIO, decltype(&BIO_free)>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  };
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(read(certs.serverCertPEM).get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(read(certs.serverKeyPEM).get(), nullptr, nullptr, nullptr),
      EVP_PKEY_free);
  if (!cert || !key) return base::failf("unable to read the certificate of the {}", what);
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) return base::failf("unable to set up the TLS server of the {}", what);
  setPeerLimits(*server);
  return server;
}

base::Result<void> writeCA(const Certificates& certs, const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  out << certs.caPEM;
  if (!out) return base::failf("unable to write {}", path);
  return {};
}

}  // namespace tests::platform
