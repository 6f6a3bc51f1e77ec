// Keys and certificates made by the `openssl` command for a test, in a folder of their own:
// nothing of the kind is checked in.
//
//   testsupport::KeyFiles keys;
//   std::string pem = keys.read("ec.key");
//
// The files, all PEM:
//   rsa.key   RSA 2048 private key, PKCS #8        rsa.pub   its PKIX public key
//   rsa1.key  the same key in PKCS #1              rsa1.pub  its PKCS #1 public key
//   rsa.crt   a self-signed certificate of rsa.key ca.crt    a second self-signed certificate
//   other.key another RSA key, PKCS #8             other.pub its PKIX public key
//   ec.key    P-256 private key, SEC 1             ec8.key   the same key in PKCS #8
//   ec.pub    its PKIX public key                  ec2.pub   the public key of another P-256 key
//   ed.key    Ed25519 private key, PKCS #8         ed.pub    its PKIX public key
//   ed2.pub   the public key of another Ed25519 key
//   x25519.key, x25519.pub  an X25519 key pair
//   enc.key   rsa.key encrypted (ENCRYPTED PRIVATE KEY, password "secret")
//   k1.key    a secp256k1 private key, SEC 1
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class KeyFiles {
 public:
  // Makes every file; throws when openssl fails.
  KeyFiles();
  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& name) const { return dir() + "/" + name; }
  std::string read(const std::string& name) const;
  // Writes `content` to `name` in the folder and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  TempDir dir_;
};

// Runs `openssl ARGS` and returns what it printed; throws when it fails.
std::string openssl(const std::vector<std::string>& args);

}  // namespace testsupport
