// What the secret commands check before they send anything: the secret-name argument, and
// that each key and certificate file holds what its secret kind promises (PEM certificates,
// one unencrypted private key, one public key, with nothing but blanks after the last
// block), with the offers to convert a key into the form the platform's proxy loads.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "lib/base/error.h"
#include "lib/k8s/meta.h"
#include "lib/pki/pki.h"

namespace tovra::cmd {

using SecretData = std::map<std::string, k8s::Bytes>;

// Exactly one argument, a DNS-1123 subdomain.
base::Result<void> validateSecretNameArg(const cmdline::Command& cmd, const cmdline::Args& args);

// The most a file given to a secret may take: as much as a secret of a region holds.
inline constexpr std::size_t kMaxSecretFile = 1 << 20;

// The whole file, at most kMaxSecretFile bytes; "open PATH: ..." or "read PATH: ...".
base::Result<std::string> readWholeFile(const std::string& path);
// The same in two steps, for messages that tell opening from reading.
base::Result<int> openForReading(const std::string& path);
base::Result<std::string> readToEnd(int fd, const std::string& path);  // closes fd

struct certFile {
  std::string bytes;  // the file as read
  std::vector<pki::Certificate> certificates;
};
base::Result<certFile> loadAndValidateCertFile(const std::string& path);

struct privateKeyFile {
  std::string bytes;  // to store: the file as read, or the key converted to PKCS #8
  pki::PrivateKey key;
};
// With `offer`, a SEC 1 EC key comes with the offer to convert it to PKCS #8;
// `defaultAnswer` answers it when prompts are disabled.
base::Result<privateKeyFile> loadAndValidatePrivateKeyFile(App& app, const std::string& path,
                                                           bool offer, bool defaultAnswer);

// The data of an asymmetric secret from the files of --public-key and --private-key (either
// may be empty), with the pair check and, with `extractPublicKey`, the private key's public
// half as "public.key".
base::Result<SecretData> readAsymmetricKeys(App& app, const std::string& publicKeyPath,
                                            const std::string& privateKeyPath,
                                            bool extractPublicKey, bool defaultAnswer);

}  // namespace tovra::cmd
