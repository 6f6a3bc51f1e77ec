/*
 * Reads secret files and checks their content before it is stored. The loaders share
 * readWholeFile, decode PEM blocks, let the block's header pick the parser, and return the bytes
 * to store along with what was parsed. For some key formats they ask the user whether to convert,
 * in which case the stored bytes differ from the file. readAsymmetricKeys joins the key loaders:
 * public key first, then private key, then the check that both belong together, with the reply to
 * the first question serving as the default for the second.
 */
#include "cli/cmd/tovra/secrets/secret_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "cli/internal/command/prompt.h"
#include "cli/internal/command/validate.h"
#include "cli/internal/printer/printer.h"
#include "lib/base/read.h"

namespace tovra::cmd {

namespace {

// The rest of a file after its last block, shortened for a message.
std::string snippet(std::string_view rest) {
  // Text of up to 19 bytes is returned whole; from 20 bytes on, the first 19 are kept and an
  // ellipsis is added.
  if (rest.size() >= 20) return std::string(rest.substr(0, 19)) + "…";
  return std::string(rest);
}

// Produces the same PKIX form under the same header that loadPublicKeyFile accepts without a
// question, so a converted key can be read in again as it is.
base::Result<std::string> publicPEM(const pki::PublicKey& key) {
  auto der = key.MarshalPKIX();
  if (!der) return base::fail(base::wrapf(der.error(), "error marshaling public key: {}"));
  return pki::EncodePEM("PUBLIC KEY", *der);
}

// The public key file: what to store, and the key for the pair check unless the user kept a
// certificate as it is. The answer to a question becomes `answer`.
struct publicKeyFile {
  std::string stored;
  std::optional<pki::PublicKey> key;
};

// `answer` works both ways: it comes in as the default for the question and goes out as the user's
// reply. A file already in PKIX form raises no question and leaves it unchanged.
base::Result<publicKeyFile> loadPublicKeyFile(App& app, const std::string& path, bool& answer) {
  auto read = readWholeFile(path);
  if (!read)
    return base::fail(base::wrapf(read.error(), "unable to load public key file {}: {}", path));
  std::optional<pki::PEMDecoded> pem = pki::DecodePEM(*read);
  if (!pem) return base::failf("file {} does not contain a PEM encoded public key", path);
  // Only one block is allowed. A file with two keys is refused, so that the second is not silently
  // ignored.
  if (!pki::IsBlank(pem->rest))
    return base::failf("unexpected garbage at the end of public key file {}", path);
  const std::string& type = pem->block.type;
  std::string_view der = pem->block.bytes.View();

  if (type == "PUBLIC KEY") {
    auto key = pki::ParsePKIXPublicKey(der);
    if (!key)
      return base::fail(base::wrapf(
          key.error(), "could not extract public key out of public key file {}: {}", path));
    return publicKeyFile{*read, *key};
  }
  if (type == "CERTIFICATE") {
    app.print().Infof(
        "Warning: public key file {} contains a PEM encoded X.509 certificate.\nIf this is "
        "being used for Tovra JWT support, the proxy will not be able to load it unless the "
        "public key is extracted and stored in PKIX format.\n",
        path);
    answer = TRY(command::PromptYesNo(
        app, "Would you like to extract the public key and store in PKIX format", answer));
    if (!answer) {
      app.print().Infof("Saving public key as is");
      // Without a parsed key, readAsymmetricKeys has nothing to compare and skips checkPair for
      // this file.
      return publicKeyFile{*read, std::nullopt};
    }
    auto cert = pki::ParseCertificate(der);
    if (!cert)
      return base::fail(base::wrapf(
          cert.error(), "could not extract certificate out of certificate file {}: {}", path));
    auto key = cert->Public();
    if (!key) return base::fail(base::wrapf(key.error(), "error marshaling public key: {}"));
    std::string stored = TRY(publicPEM(*key));
    app.print().Infof("Public key successfully extracted");
    return publicKeyFile{stored, *key};
  }
  if (type == "RSA PUBLIC KEY") {
    // Parsed before the question, unlike the certificate above. A malformed key thus fails without
    // bothering the user, and the pair check still applies when the file is kept in PKCS1 form.
    auto key = pki::ParsePKCS1PublicKey(der);
    if (!key)
      return base::fail(base::wrapf(
          key.error(), "could not extract RSA public key out of public key file {}: {}", path));
    app.print().Infof(
        "Warning: public key file {} contains a PEM encoded RSA PUBLIC KEY in PKCS1 format.\nIf "
        "this is being used for Tovra JWT support, the proxy will not be able to load it unless "
        "it is converted to PKIX format.\n",
        path);
    answer = TRY(command::PromptYesNo(app, "Would you like it converted to PKIX", answer));
    if (!answer) {
      app.print().Infof("Saving public key as is");
      return publicKeyFile{*read, *key};
    }
    std::string stored = TRY(publicPEM(*key));
    app.print().Infof("Public key successfully converted to PEM PKIX format");
    return publicKeyFile{stored, *key};
  }
  return base::failf("file {} must be a PEM encoded public key, but header was {}", path, type);
}

// The pair check by the private key's kind. The "Ed22519" of its message is what users of
// the command have always seen.
base::Result<void> checkPair(const pki::PrivateKey& priv, const pki::PublicKey& pub) {
  using pki::KeyAlgorithm;
  // The public half is derived from the private key and compared with the one supplied, so no
  // trial signature is needed.
  auto own = priv.Public();
  if (!own) return base::fail(base::wrapf(own.error(), "error marshaling public key: {}"));
  switch (priv.Algorithm()) {
    case KeyAlgorithm::Ed25519:
      // The kinds are compared before the keys, here and in the cases below, so that an RSA key
      // given next to an Ed25519 one gets a message about the kind and not just about a mismatch.
      if (pub.Algorithm() != KeyAlgorithm::Ed25519)
        return base::failf("ed25519 private key given, but public key is not Ed25519");
      if (!own->Equal(pub))
        return base::failf(
            "configured Ed22519 public key is not the public key for the private key");
      return {};
    case KeyAlgorithm::RSA:
      if (pub.Algorithm() != KeyAlgorithm::RSA)
        return base::failf("RSA private key given, but public key is not RSA");
      if (!own->Equal(pub))
        return base::failf("configured RSA public key is not the public key for the private key");
      return {};
    case KeyAlgorithm::ECDSA:
      if (pub.Algorithm() != KeyAlgorithm::ECDSA)
        return base::failf("ECDSA private key given, but public key is not ECDSA");
      if (!own->Equal(pub))
        return base::failf("configured ECDSA public key is not the public key for the private key");
      return {};
    // Covers kinds such as X25519. readAsymmetricKeys refuses keys that cannot sign before it
    // calls this function.
    default:
      return base::failf("a {} private key cannot sign", priv.AlgorithmName());
  }
}

}  // namespace

// Requires exactly one argument, in the form of a DNS-1123 subdomain: my-secret passes, while
// My_Secret fails for its capitals and underscore. The emptiness check must come first, as the
// later ones read args[0] and args[1].
base::Result<void> validateSecretNameArg(const cmdline::Command& /*cmd*/,
                                         const cmdline::Args& args) {
  if (args.empty()) return base::failf("please specify a secret name");
  if (args.size() > 1) return base::failf("unexpected argument after secret name: {}", args[1]);
  if (auto valid = command::ValidateDNS1123Subdomain(args[0]); !valid)
    return base::failf("Tovra secret {}: {}", args[0], valid.error().text());
  return {};
}

// The caller owns the returned descriptor and normally hands it to readToEnd, which closes it.
// O_CLOEXEC keeps it from being inherited by programs this process starts.
base::Result<int> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::failf("open {}: {}", path, std::strerror(errno));
  return fd;
}

// Takes ownership of `fd` and closes it before looking at the result, so neither outcome leaves it
// open. `path` is used only in the error message, and kMaxSecretFile bounds the read.
base::Result<std::string> readToEnd(int fd, const std::string& path) {
  auto out = base::ReadAtMost(fd, kMaxSecretFile);
  ::close(fd);
  if (!out) return base::fail(base::wrapf(out.error(), "read {}: {}", path));
  return out;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  int fd = TRY(openForReading(path));
  return readToEnd(fd, path);
}

base::Result<certFile> loadAndValidateCertFile(const std::string& path) {
  auto read = readWholeFile(path);
  if (!read) return base::fail(base::wrapf(read.error(), "unable to load cert file {}: {}", path));
  certFile file{*read, {}};
  // A view into file.bytes, which must therefore stay unchanged while the loop runs.
  std::string_view rest = file.bytes;
  // Each turn consumes one block, so a chain of two certificates takes two turns. The only
  // successful way out is below, after a certificate has been added, so a returned file holds at
  // least one; an empty file fails in the first turn.
  while (true) {
    std::optional<pki::PEMDecoded> pem = pki::DecodePEM(rest);
    if (!pem) {
      // The same decoding failure has two meanings: with nothing parsed yet the file is not a
      // certificate at all, otherwise stray text follows a good one and is quoted in the message.
      if (file.certificates.empty())
        return base::failf("file {} does not contain a PEM encoded X.509 certificate", path);
      return base::failf("unparseable garbage at the end of PEM certificate in file {}: \"{}\"",
                         path, snippet(rest));
    }
    // Applies to each block, so a file that bundles a certificate with its private key is refused
    // as a whole.
    if (pem->block.type != "CERTIFICATE")
      return base::failf("file {} must be a PEM encoded certificate, but header was {}", path,
                         pem->block.type);
    auto cert = pki::ParseCertificate(pem->block.bytes.View());
    if (!cert)
      return base::fail(
          base::wrapf(cert.error(), "error parsing X.509 certificate from file {}: {}", path));
    file.certificates.push_back(std::move(*cert));
    rest = pem->rest;
    if (pki::IsBlank(rest)) return file;
  }
}

// `offer` and `defaultAnswer` matter only for an EC key in SEC 1 form. In the other accepted
// formats the file's bytes are returned untouched next to the parsed key.
base::Result<privateKeyFile> loadAndValidatePrivateKeyFile(App& app, const std::string& path,
                                                           bool offer, bool defaultAnswer) {
  auto read = readWholeFile(path);
  if (!read)
    return base::fail(base::wrapf(read.error(), "unable to load private key file {}: {}", path));
  std::optional<pki::PEMDecoded> pem = pki::DecodePEM(*read);
  if (!pem) return base::failf("file {} does not contain a PEM encoded private key", path);
  if (!pki::IsBlank(pem->rest))
    return base::failf("unexpected garbage at the end of private key file {}", path);
  const std::string& type = pem->block.type;
  std::string_view der = pem->block.bytes.View();

  if (type == "PRIVATE KEY") {
    auto key = pki::ParsePKCS8PrivateKey(der);
    if (!key)
      return base::fail(base::wrapf(
          key.error(), "could not extract private key out of private key file {}: {}", path));
    return privateKeyFile{std::move(*read), std::move(*key)};
  }
  if (type == "RSA PRIVATE KEY") {
    auto key = pki::ParsePKCS1PrivateKey(der);
    if (!key)
      return base::fail(base::wrapf(
          key.error(), "could not extract RSA private key out of private key file {}: {}", path));
    return privateKeyFile{std::move(*read), std::move(*key)};
  }
  if (type == "EC PRIVATE KEY") {
    auto key = pki::ParseECPrivateKey(der);
    if (!key)
      return base::fail(base::wrapf(
          key.error(), "could not extract EC private key out of private key file {}: {}", path));
    if (!offer) return privateKeyFile{std::move(*read), std::move(*key)};
    app.print().Infof(
        "Warning: private key file {} contains a PEM encoded EC PRIVATE KEY in SEC 1 "
        "format.\nIf this is being used for Tovra JWT support, the proxy will not be able to "
        "load it.\n",
        path);
    bool convert =
        TRY(command::PromptYesNo(app, "Would you like it converted to PKCS8", defaultAnswer));
    if (!convert) {
      app.print().Infof("Saving secret as is");
      return privateKeyFile{std::move(*read), std::move(*key)};
    }
    auto pkcs8 = key->MarshalPKCS8();
    if (!pkcs8) return base::fail(base::wrapf(pkcs8.error(), "error marshaling private key: {}"));
    std::string converted = pki::EncodePEM("PRIVATE KEY", pkcs8->View());
    app.print().Infof("Private key successfully converted to PEM PKCS8 format");
    // On this path the original text is not moved into the result, so the key material left in it
    // is wiped before the string is released.
    pki::Cleanse(*read);
    return privateKeyFile{std::move(converted), std::move(*key)};
  }
  // An encrypted key, with the header ENCRYPTED PRIVATE KEY, also ends here, since no passphrase
  // is asked for.
  return base::failf("file {} must be a PEM encoded unencrypted private key, but header was {}",
                     path, type);
}

base::Result<SecretData> readAsymmetricKeys(App& app, const std::string& publicKeyPath,
                                            const std::string& privateKeyPath,
                                            bool extractPublicKey, bool defaultAnswer) {
  SecretData data;
  // Carries one reply into the next question. If the default is no and the user agrees to convert
  // the public key, the question about an EC private key then defaults to yes.
  bool answer = defaultAnswer;
  std::optional<pki::PublicKey> publicKey;
  if (!publicKeyPath.empty()) {
    publicKeyFile file = TRY(loadPublicKeyFile(app, publicKeyPath, answer));
    publicKey = std::move(file.key);
    data["public.key"] = std::move(file.stored);
  }
  // With only a public key there is no pair to check and nothing to extract from.
  if (privateKeyPath.empty()) return data;

  privateKeyFile file = TRY(loadAndValidatePrivateKeyFile(app, privateKeyPath, true, answer));
  // Only a key that signs can serve the platform's JWT keys; an X25519 key only agrees on
  // secrets.
  if (!file.key.CanSign())
    return base::failf(
        "private key file {} holds an {} key, which cannot sign: an RSA, ECDSA or Ed25519 key "
        "is needed",
        privateKeyPath, file.key.AlgorithmName());
  data["private.key"] = std::move(file.bytes);
  // Skipped when no public key was given or a certificate was kept as it is. A mismatch returns an
  // error instead of `data`, so the caller has nothing to store.
  if (publicKey) TRY(checkPair(file.key, *publicKey));
  // Sets public.key from the private key and would replace an entry loaded from a file. The
  // command's `validate` does not let both options through together.
  if (extractPublicKey) {
    auto own = file.key.Public();
    if (!own) return base::fail(base::wrapf(own.error(), "error marshaling public key: {}"));
    data["public.key"] = TRY(publicPEM(*own));
    app.print().Infof("Public key successfully extracted from private key.");
  }
  return data;
}

}  // namespace tovra::cmd
