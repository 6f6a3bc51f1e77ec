// The JWT keys of a service: each names an algorithm and a project secret with the key
// material. add refers to an existing secret, generate makes new material into a new
// secret; update, remove, list, and the list of supported algorithms.
#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/secrets/secret_files.h"
#include "cli/cmd/tovra/services/jwts/service_jwts.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/printer/printer.h"
#include "lib/k8s/status.h"
#include "lib/pki/pki.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// Builds the command group that manages a service's JWT keys. Add, remove, update and generate
// share one path: a jwtFlags value selects the flags, the checks and a change function, and
// jwtOptions::run fetches the service, lets that function alter the copy in memory and then sends
// it back, so a change that fails is not sent. Generate also creates a secret, and does so before
// the service that refers to it is written. Listing keys or algorithms only prints.
const std::vector<v1::JWTAlgorithm>& supportedJWTAlgorithms() {
  static const std::vector<v1::JWTAlgorithm> all = {"HMD5",  "HS224", "HS256", "HS384",
                                                    "HS512", "RS256", "RS384", "RS512",
                                                    "ES256", "ES384", "ES512", "Ed25519"};
  return all;
}

// The set is built from the list on the first call, so an algorithm added to the list is accepted
// here too. The match is exact: hs256 is unknown.
bool isKnownJWTAlgorithm(const std::string& a) {
  static const std::set<std::string> all(supportedJWTAlgorithms().begin(),
                                         supportedJWTAlgorithms().end());
  return all.contains(a);
}

// Among the supported names only HMD5 and the HS family begin with H. Meant for names that have
// passed isKnownJWTAlgorithm; anything else, an empty name included, counts as asymmetric.
bool isSymmetric(std::string_view algorithm) { return algorithm.starts_with("H"); }

struct generatedSecret {
  // Becomes the secret's spec.type, so it has to be one of the two words that
  // validateJWTSecretMatchesAlgorithm compares with: symmetric or asymmetric.
  std::string kind;
  // Holds secret.key for a symmetric secret, or private.key and public.key for an asymmetric one.
  SecretData data;
  std::optional<v1::ResourceSync> resourceSync;  // always absent: generated secrets are global
};

// The key is as long as the output of the algorithm's hash, for example 48 bytes for HS384, since
// 384 / 8 = 48. The initial 32 is the size for HS256, and any symmetric algorithm without a line
// of its own would get it too.
base::Result<generatedSecret> generateJWTHmacSecret(std::string_view algorithm) {
  size_t size = 32;
  if (algorithm == "HMD5") size = 16;
  if (algorithm == "HS224") size = 28;
  if (algorithm == "HS384") size = 48;
  if (algorithm == "HS512") size = 64;
  // These are raw random bytes, neither hex nor base64, so the data may contain zero bytes.
  std::string key = TRY(pki::RandomBytes(size));
  return generatedSecret{"symmetric", {{"secret.key", std::move(key)}}, std::nullopt};
}

base::Result<generatedSecret> generateJWTAsymmetricSecret(std::string_view algorithm) {
  // Starts as an error only so that there is something to assign to; each branch below replaces it
  // and returns at once if its own generation fails.
  base::Result<pki::PrivateKey> key = base::failf("no key");
  // The number in RS256, RS384 and RS512 names the hash, not the key size, so all three get a
  // 2048-bit key.
  if (algorithm.starts_with("RS")) {
    key = pki::GenerateRSAKey(2048);
    if (!key) return base::fail(base::wrapf(key.error(), "error generating RSA key: {}"));
  } else if (algorithm.starts_with("ES")) {
    // For ECDSA the algorithm fixes the curve. ES512 goes with P-521, which is not a typing error:
    // the curve has 521 bits, the hash 512.
    std::string curve = algorithm == "ES384" ? "P-384" : algorithm == "ES512" ? "P-521" : "P-256";
    key = pki::GenerateECKey(curve);
    if (!key) return base::fail(base::wrapf(key.error(), "error generating ECDSA key: {}"));
  } else {
    // Of the supported algorithms only Ed25519 gets here.
    key = pki::GenerateEd25519Key();
    if (!key) return base::fail(base::wrapf(key.error(), "error generating Ed25519 key: {}"));
  }
  auto pkcs8 = key->MarshalPKCS8();
  if (!pkcs8)
    return base::fail(base::wrapf(pkcs8.error(), "error marshaling private key as PKCS8: {}"));
  auto pub = key->Public();
  // A failure to derive the public key is passed on as the error of pkix, so the single check
  // below covers both steps.
  auto pkix = pub ? pub->MarshalPKIX() : base::Result<std::string>(base::fail(pub.error()));
  if (!pkix)
    return base::fail(base::wrapf(pkix.error(), "error marshaling public key as PKIX: {}"));
  // The PEM labels have to fit the encodings: PRIVATE KEY stands for PKCS8 and PUBLIC KEY for
  // PKIX, while labels such as RSA PRIVATE KEY denote other formats.
  return generatedSecret{"asymmetric",
                         {{"private.key", pki::EncodePEM("PRIVATE KEY", pkcs8->View())},
                          {"public.key", pki::EncodePEM("PUBLIC KEY", *pkix)}},
                         std::nullopt};
}

// Compares the secret's type with what the algorithm needs and does not look at the key material.
// It reads the secret from the platform, so the secret must exist already.
base::Result<void> validateJWTSecretMatchesAlgorithm(const client::ConfiguredK8sClient& k8s,
                                                     const std::string& name,
                                                     const std::string& algorithm) {
  auto secret = k8s.GetTovraSecret(name);
  if (!secret) {
    // Only a missing secret gets a message of its own; other failures, such as a lost connection,
    // are returned as they came.
    if (k8s::IsNotFound(secret.error())) return base::failf("secret {} not found", name);
    return base::fail(secret.error());
  }
  const std::string& kind = secret->spec.type;
  if (isSymmetric(algorithm)) {
    if (kind != "symmetric")
      return base::failf(
          "a symmetric secret is needed with algorithm {}, but secret {} has type {}", algorithm,
          name, kind);
    return {};
  }
  if (kind != "asymmetric")
    return base::failf(
        "an asymmetric secret is needed with algorithm {}, but secret {} has type {}", algorithm,
        name, kind);
  return {};
}

// Creates the jwt block and its key list when they are absent, so even a lookup changes s. That
// stays in memory unless the command goes on to succeed, because run writes s only then. The
// reference points into s.
std::vector<v1::TovraServiceJWTKey>& keysOf(v1::TovraService& s) {
  if (!s.spec.jwt) s.spec.jwt.emplace();
  if (!s.spec.jwt->keys) s.spec.jwt->keys.emplace();
  return *s.spec.jwt->keys;
}

// The last key of the id: keys made outside these commands may share one.
v1::TovraServiceJWTKey* lastKey(std::vector<v1::TovraServiceJWTKey>& keys, const std::string& id) {
  // Searches from the end and returns a pointer into the caller's list, or null when no key has
  // the id. The pointer is valid only until the list grows or shrinks.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (it->keyID == id) return &*it;
  return nullptr;
}

struct jwtOptions;
using JWTChange = base::Result<void> (*)(jwtOptions&, const client::ConfiguredK8sClient&,
                                         v1::TovraService&);

// Which of the flags a command takes and needs.
struct jwtFlags {
  // Offers --issuer without requiring it; append stores an empty issuer when it is left out.
  bool issuer = false;
  bool algorithm = false;
  const char* secretHelp = nullptr;  // --secret with this help, or none
  // Needs secretHelp to be set as well: validate reads secretFlag, which addFlags fills only when
  // --secret exists.
  bool requireSecretAndAlgorithm = false;
  // For generate, where the algorithm decides what is made but the secret's name has a default.
  bool requireAlgorithm = false;
  bool update = false;  // at least one of --algorithm, --issuer and --secret
  // Must be set for every command, as run calls it without a check.
  JWTChange change = nullptr;
  const char* notice = "";
};

// One type serves all four changing commands. The parser fills the strings, validate checks them,
// and the change functions read them through the reference they are given.
struct jwtOptions : commandOptions {
  jwtOptions(App& app, jwtFlags f) : commandOptions(app), region(app), f(f) {}
  singleRegionResourceOpts region;
  jwtFlags f;
  std::string keyID;
  std::string issuer;
  std::string algorithm;
  std::string secret;
  // Filled by run from the first argument, so that the change functions can name the service in
  // their errors.
  std::string service;
  // Tells a --secret that was given as an empty string from one that was not given at all; the
  // string alone cannot.
  const cmdline::Flag* secretFlag = nullptr;

  // A flag is registered only if the command asked for it, so remove rejects --algorithm as an
  // unknown flag instead of ignoring it.
  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    flags.StringVar(keyID, "key-id", 0, "", "A unique key id.");
    if (f.issuer)
      flags.StringVar(issuer, "issuer", 0, "",
                      "The name of the issuer to validate/sign messages for.");
    if (f.algorithm)
      flags.StringVar(algorithm, "algorithm", 0, "",
                      "The JWT algorithm to use, use tovra service jwt list-algorithms to list "
                      "supported algorithms.");
    if (f.secretHelp) secretFlag = &flags.StringVar(secret, "secret", 0, "", f.secretHelp);
    if (f.requireSecretAndAlgorithm) flags.MarkRequired("secret");
  }

  base::Result<void> validate(Command&, const Args&) {
    TRY(region.resolve());
    // The key id is not marked as required with the parser, so a missing and an empty one both end
    // here with the same message.
    if (keyID.empty()) return base::failf("--key-id is required");
    // An empty algorithm passes, because update may leave it out; the next check catches it for
    // add and generate.
    if (!algorithm.empty() && !isKnownJWTAlgorithm(algorithm))
      return base::failf("algorithm '{}' is unknown", algorithm);
    if (algorithm.empty() && (f.requireSecretAndAlgorithm || f.requireAlgorithm))
      return base::failf("--algorithm is required");
    // A --secret not given at all is left to the parser's required-flag check.
    if (secret.empty() && f.requireSecretAndAlgorithm && secretFlag->changed)
      return base::failf("--secret is required");
    // Empty counts as not given, so an update with only --issuer "" is refused, and update cannot
    // blank an issuer.
    if (f.update && algorithm.empty() && issuer.empty() && secret.empty())
      return base::failf(
          "at least one of --algorithm, --issuer or --secret must be specified to update");
    return {};
  }

  base::Result<void> run(Command&, const Args& args) {
    service = args[0];
    return region.withK8sClient([&](const RegionTarget& target) -> base::Result<void> {
      const client::ConfiguredK8sClient& k8s = target.client;
      v1::TovraService s = TRY(getNonDeletedService(k8s, service));
      // Comes before the change, so a refusal here stops generate before it has created a secret.
      TRY(region.validateAndUpdateResourceSync(target, s));
      TRY(f.change(*this, k8s, s));
      // Sends the whole service back, and is reached only when the change succeeded.
      TRY(k8s.UpdateTovraService(s));
      // The notice is passed as an argument rather than as the format, so braces in it would be
      // printed as they are.
      app.print().Infof("{}", f.notice);
      return {};
    });
  }

  // Add and generate call this first, before they read or create a secret. Since lookups take the
  // last key of an id, a second key with the same id would hide the first.
  base::Result<void> refuseDuplicate(v1::TovraService& s) {
    if (lastKey(keysOf(s), keyID))
      return base::failf("jwt key with id '{}' already exists on service '{}'", keyID, service);
    return {};
  }
  // The key refers to its secret by name alone; the literal field stays empty, so no key material
  // enters the service.
  void append(v1::TovraService& s, const std::string& secretName) {
    keysOf(s).push_back({.keyID = keyID,
                         .issuer = issuer,
                         .algorithm = algorithm,
                         .secret = {.name = secretName},
                         .hmacSecretLiteral = ""});
  }
};

// The key is appended only after both checks pass. The secret and the algorithm are not empty
// here, as validate and the required flag have seen to that.
base::Result<void> addJWT(jwtOptions& o, const client::ConfiguredK8sClient& k8s,
                          v1::TovraService& s) {
  TRY(o.refuseDuplicate(s));
  TRY(validateJWTSecretMatchesAlgorithm(k8s, o.secret, o.algorithm));
  o.append(s, o.secret);
  return {};
}

base::Result<void> generateJWT(jwtOptions& o, const client::ConfiguredK8sClient& k8s,
                               v1::TovraService& s) {
  TRY(o.refuseDuplicate(s));
  // The key id doubles as the secret's name by default: --key-id my-key without --secret creates a
  // secret called my-key.
  std::string name = o.secret.empty() ? o.keyID : o.secret;
  // The service must take the key before its secret is made: a name the service refuses
  // would leave a secret behind that a second try then trips over.
  o.append(s, name);
  TRY(s.Validate());
  generatedSecret material =
      TRY(isSymmetric(o.algorithm) ? generateJWTHmacSecret(o.algorithm)
                                   : generateJWTAsymmetricSecret(o.algorithm));
  v1::TovraSecret secret;
  secret.objectMeta.name = name;
  secret.objectMeta.namespace_ = k8s.ProjectName.ID();
  secret.objectMeta.labels[std::string(v1::GeneratedForLabel)] = name;
  secret.spec.type = material.kind;
  secret.spec.data = std::move(material.data);
  secret.spec.resourceSync = material.resourceSync;
  // A create, not an update, so existing material under this name is not overwritten. It happens
  // before run writes the service, so the stored service does not refer to a secret that has yet
  // to be made.
  if (auto created = k8s.CreateTovraSecret(secret); !created) {
    if (k8s::IsAlreadyExists(created.error()))
      return base::failf(
          "A secret named '{}' already exists. To generate a new JWT key, please delete the "
          "existing secret using the 'tovra secret' command. Before deleting the secret, ensure "
          "it is not being used by any other services",
          name);
    return created;
  }
  return {};
}

// Takes the key off the service but leaves its secret in place, which is why the client goes
// unused. If several keys share the id, only the last is removed.
base::Result<void> removeJWT(jwtOptions& o, const client::ConfiguredK8sClient&,
                             v1::TovraService& s) {
  std::vector<v1::TovraServiceJWTKey>& keys = keysOf(s);
  v1::TovraServiceJWTKey* key = lastKey(keys, o.keyID);
  if (!key) return base::failf("no jwt key with id '{}' on service '{}'", o.keyID, o.service);
  // The distance from the start of the list's storage is the key's index, for example 2 for the
  // third key, and erase needs it as an iterator. The pointer must not be used afterwards.
  keys.erase(keys.begin() + (key - keys.data()));
  return {};
}

base::Result<void> updateJWT(jwtOptions& o, const client::ConfiguredK8sClient& k8s,
                             v1::TovraService& s) {
  v1::TovraServiceJWTKey* key = lastKey(keysOf(s), o.keyID);
  if (!key) return base::failf("no jwt key with id '{}' on service '{}'", o.keyID, o.service);
  // Only the fields that were given replace the old ones; the others keep their values.
  if (!o.algorithm.empty()) key->algorithm = o.algorithm;
  if (!o.issuer.empty()) key->issuer = o.issuer;
  if (!o.secret.empty()) key->secret.name = o.secret;
  // Checks the pair as it will be stored, not just the new half: changing HS256 to RS256 alone is
  // tested against the key's current secret and fails if that is symmetric. A change of issuer
  // alone skips the lookup. The key is already altered at this point, but an error keeps run from
  // writing it.
  if (!o.secret.empty() || !o.algorithm.empty())
    TRY(validateJWTSecretMatchesAlgorithm(k8s, key->secret.name, key->algorithm));
  return {};
}

// Reading changes nothing, so a regional service is listed without --region.
struct listJWTsOptions : commandOptions {
  explicit listJWTsOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  // Names the option group by member pointer; run here is handed its target and does not call
  // withK8sClient itself as jwtOptions does.
  static constexpr auto group = &listJWTsOptions::region;
  base::Result<void> run(const RegionTarget& target, const Args& args) {
    const client::ConfiguredK8sClient& k8s = target.client;
    v1::TovraService s = TRY(k8s.GetTovraService(args[0]));
    // A service without a jwt block is listed as an empty configuration, not as an error.
    v1::TovraServiceJWTConfig config = s.spec.jwt.value_or(v1::TovraServiceJWTConfig{});
    return app.print().Object(config);
  }
};

base::Result<void> listJWTAlgorithms(App& app, const Args&) {
  return app.print().Object(supportedJWTAlgorithms());
}

// Sets the argument rule for all four changing commands in one place; jwtOptions::run relies on it
// when it reads args[0] without a check.
Command jwtChangeCommand(App& app, cmdline::CommandDef def, jwtFlags f) {
  def.args = cmdline::ExactArgs(1);
  return newCommand<jwtOptions>(app, std::move(def), f);
}

// Shared by add and update. jwtFlags keeps only the pointer, so the text has to live as long as
// the commands do; a string literal does.
constexpr const char* kSecretReference = "A symmetric or asymmetric secret reference.";

}  // namespace

Command jwtCommand(App& app) {
  Command cmd({
      .use = "jwts",
      .aliases = {"jwt"},
      .shortHelp = "Manage JWTs.",
      .longHelp = "The tovra service jwt commands manage the JWT keys with which a service "
                  "validates and signs JSON Web Tokens.",
  });
  cmd.AddCommand(jwtChangeCommand(
      app,
      {.use = "add [SERVICE]",
       .shortHelp = "Add a JWT key to a service.",
       .longHelp = "The tovra service jwt add command adds a JWT key to a service.",
       .example = "> tovra service jwt add my-service --key-id my-key --issuer my-issuer "
                  "--algorithm HS256 --secret my-secret"},
      {.issuer = true,
       .algorithm = true,
       .secretHelp = kSecretReference,
       .requireSecretAndAlgorithm = true,
       .change = addJWT,
       .notice = "Added JWT key."}));
  // With no other flag switched on, remove takes --key-id and the region flags only.
  cmd.AddCommand(jwtChangeCommand(
      app,
      {.use = "remove [SERVICE]",
       .shortHelp = "Remove a JWT key from a service.",
       .longHelp = "The tovra service jwt remove command removes a JWT key from a service.",
       .example = "> tovra service jwt remove my-service --key-id my-key"},
      {.change = removeJWT, .notice = "Removed JWT key."}));
  cmd.AddCommand(newCommand<listJWTsOptions>(
      app, {
               .use = "list [SERVICE]",
               .shortHelp = "List all JWT keys for a service.",
               .longHelp = "The tovra service jwt list command lists all JWT keys for a service.",
               .example = "> tovra service jwt list my-service\n"
                          "KEY ID   ALGORITHM   ISSUER\n"
                          "my-key   HS256       my-issuer",
               .args = cmdline::ExactArgs(1),
           }));
  // Nothing is required singly here; update = true makes validate ask for at least one of the
  // three.
  cmd.AddCommand(jwtChangeCommand(
      app,
      {.use = "update [SERVICE]",
       .shortHelp = "Update a JWT key in a service.",
       .longHelp = "The tovra service jwt update command updates a JWT key in a service.",
       .example = "> tovra service jwt update my-service --key-id my-key --issuer new-issuer"},
      {.issuer = true,
       .algorithm = true,
       .secretHelp = kSecretReference,
       .update = true,
       .change = updateJWT,
       .notice = "Updated JWT key."}));
  // Requires the algorithm but not --secret, which here names the secret to be created rather than
  // an existing one.
  cmd.AddCommand(jwtChangeCommand(
      app,
      {.use = "generate [SERVICE]",
       .shortHelp = "Generate a JWT key for a service.",
       .longHelp = "The tovra service jwt generate command generates a JWT key and the secret "
                   "holding it for a service.",
       .example = "> tovra service jwt generate my-service --key-id my-key --issuer my-issuer "
                  "--algorithm HS256"},
      {.issuer = true,
       .algorithm = true,
       .secretHelp = "Name given to the generated secret.",
       .requireAlgorithm = true,
       .change = generateJWT,
       .notice = "Generated JWT key."}));
  cmd.AddCommand(plainCommand(app,
                              {
                                  .use = "list-algorithms",
                                  .shortHelp = "List all the supported JWT algorithms.",
                                  .longHelp = "The tovra service jwt list-algorithms command "
                                              "lists all the supported JWT algorithms.",
                                  .args = cmdline::NoArgs(),
                              },
                              listJWTAlgorithms));
  return cmd;
}

}  // namespace tovra::cmd
