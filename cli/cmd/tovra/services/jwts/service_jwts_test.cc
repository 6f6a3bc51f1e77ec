// `services jwts` through the built program against the test platform; generated keys are
// read back with openssl.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/base64/base64.h"
#include "tests/commands/in_process.h"
#include "tests/commands/secret_test_fixture.h"
#include "tests/support/keyfiles.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using namespace servicetest;

json typed(const std::string& name, const std::string& type) {
  return secret(name, type, {{"k", "v"}});
}

json jwtKey(const std::string& id, const std::string& algorithm, const std::string& secret) {
  return {{"keyId", id}, {"algorithm", algorithm}, {"secret", {{"name", secret}}}};
}

class JWTs : public RegionalCommandTest {
 protected:
  void SetUp() override {
    json keyed = service("keyed", hoursAgo(3), "registry.example/keyed:1", "Ready", 1);
    keyed["spec"]["jwt"]["keys"] = {jwtKey("dup", "HS256", "sym"), jwtKey("one", "HS256", "sym"),
                                    jwtKey("dup", "RS256", "asym")};
    json regional = service("local-svc", hoursAgo(3), "registry.example/l:1", "Ready", 1);
    regional["spec"]["resourceSync"] = {{"mode", "regional"}};
    regional["spec"]["jwt"]["keys"] = json::array({jwtKey("r", "ES256", "asym")});
    json objects = {
        service("cart", hoursAgo(3), "registry.example/cart:2.1", "Ready", 2),
        softDeleted(service("gone", hoursAgo(30), "registry.example/gone:1", "Ready", 0)),
        keyed,
        regional,
        typed("sym", "symmetric"),
        typed("asym", "asymmetric"),
        typed("plain", "generic"),
    };
    start(objects);
  }

  json keysWritten() {
    auto w = writes(kServices);
    return w.empty() ? json(nullptr) : w.back()["spec"]["jwt"]["keys"];
  }
  testsupport::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"services", "jwts"});
    return runInProcess(*env, args);
  }
};

TEST_F(JWTs, GenerateMakesKeyMaterialForEveryAlgorithm) {
  testsupport::TempDir files;
  auto write = [&](const std::string& name, const std::string& content) {
    std::string path = files.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  struct Case {
    std::string algorithm;
    size_t hmacBytes;  // 0 for a key pair
    std::string mark;  // in openssl's text of the public key
  } cases[] = {
      {"HMD5", 16, ""},
      {"HS224", 28, ""},
      {"HS256", 32, ""},
      {"HS384", 48, ""},
      {"HS512", 64, ""},
      {"RS256", 0, "Public-Key: (2048 bit)"},
      {"RS384", 0, "Public-Key: (2048 bit)"},
      {"RS512", 0, "Public-Key: (2048 bit)"},
      {"ES256", 0, "NIST CURVE: P-256"},
      {"ES384", 0, "NIST CURVE: P-384"},
      {"ES512", 0, "NIST CURVE: P-521"},
      {"Ed25519", 0, "ED25519"},
  };
  json expectedKeys = json::array();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    std::string id = "key" + std::to_string(++n);
    // Every other key names its secret; the others get the key id.
    std::string name = n % 2 ? "k" + std::to_string(n) : id;
    std::vector<std::string> args = {"generate", "cart",        "--key-id",
                                     id,         "--algorithm", c.algorithm};
    if (n % 2) args.insert(args.end(), {"--secret", name});
    if (n == 1) args.insert(args.end(), {"--issuer", "shop"});
    clear();
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Generated JWT key.\n");
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kServices + "/cart", "POST " + kSecrets,
                                                "PUT " + kServices + "/cart"}));
    json s = writes(kSecrets).at(0);
    EXPECT_EQ(s["metadata"]["name"], name);
    EXPECT_EQ(s["metadata"]["labels"], (json{{"tovra.io/generated-for", name}}));
    EXPECT_FALSE(s["spec"].contains("resourceSync"));
    json data = s["spec"]["data"];
    if (c.hmacBytes) {
      EXPECT_EQ(s["spec"]["type"], "symmetric");
      EXPECT_EQ(base64::Decode(data["secret.key"].get<std::string>())->size(), c.hmacBytes);
    } else {
      EXPECT_EQ(s["spec"]["type"], "asymmetric");
      std::string priv = *base64::Decode(data["private.key"].get<std::string>());
      std::string pub = *base64::Decode(data["public.key"].get<std::string>());
      EXPECT_TRUE(priv.starts_with("-----BEGIN PRIVATE KEY-----\n")) << priv.substr(0, 40);
      EXPECT_TRUE(pub.starts_with("-----BEGIN PUBLIC KEY-----\n")) << pub;
      std::string privText =
          testsupport::openssl({"pkey", "-in", write(id + ".key", priv), "-noout", "-text"});
      std::string pubText = testsupport::openssl(
          {"pkey", "-pubin", "-in", write(id + ".pub", pub), "-noout", "-text"});
      EXPECT_NE(pubText.find(c.mark), std::string::npos) << pubText;
      // The public key is the private key's own.
      EXPECT_EQ(testsupport::openssl({"pkey", "-in", files.path() + "/" + id + ".key", "-pubout"}),
                pub);
      EXPECT_NE(privText.find("Private-Key"), std::string::npos) << privText.substr(0, 80);
      if (c.algorithm.starts_with("RS")) {
        EXPECT_NE(privText.find("(2048 bit, 2 primes)"), std::string::npos);
      }
    }
    json key = jwtKey(id, c.algorithm, name);
    if (n == 1) key["issuer"] = "shop";
    expectedKeys.push_back(key);
    EXPECT_EQ(keysWritten(), expectedKeys);
  }

  // The secret's name is taken: nothing more is written.
  clear();
  auto r = run({"generate", "cart", "--key-id", "again", "--secret", "k1", "--algorithm", "HS256"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: A secret named 'k1' already exists. To generate a new JWT key, please delete "
            "the existing secret using the 'tovra secret' command. Before deleting the secret, "
            "ensure it is not being used by any other services\n");
  EXPECT_TRUE(writes(kServices).empty());
}

TEST_F(JWTs, AddUpdateAndRemove) {
  clear();
  auto r = run(
      {"add", "cart", "--key-id", "a", "--issuer", "i", "--algorithm", "HS256", "--secret", "sym"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Added JWT key.\n");
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET " + kServices + "/cart", "GET " + kSecrets + "/sym",
                                      "PUT " + kServices + "/cart"}));
  json a = jwtKey("a", "HS256", "sym");
  a["issuer"] = "i";
  EXPECT_EQ(keysWritten(), json::array({a}));

  // Two keys of one id (made outside these commands): the last one is removed, after which
  // the service passes the check of its key ids again.
  r = run({"remove", "keyed", "--key-id", "dup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Removed JWT key.\n");
  EXPECT_EQ(keysWritten(),
            json::array({jwtKey("dup", "HS256", "sym"), jwtKey("one", "HS256", "sym")}));

  // Only the issuer: the secret is not looked at.
  clear();
  r = run({"update", "keyed", "--key-id", "one", "--issuer", "new"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Updated JWT key.\n");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kServices + "/keyed",
                                              "PUT " + kServices + "/keyed"}));
  json one = jwtKey("one", "HS256", "sym");
  one["issuer"] = "new";
  EXPECT_EQ(keysWritten()[1], one);

  // A new secret and algorithm are checked together.
  clear();
  r = run({"update", "keyed", "--key-id", "dup", "--secret", "asym", "--algorithm", "ES384"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET " + kServices + "/keyed", "GET " + kSecrets + "/asym",
                                      "PUT " + kServices + "/keyed"}));
  EXPECT_EQ(keysWritten(), json::array({jwtKey("dup", "ES384", "asym"), one}));
}

std::string notALabel(const std::string& name) {
  return "spec.jwt.keys[0].secret.name: Invalid value: \"" + name +
         "\": a DNS-1035 label must consist of lower case alphanumeric characters or '-', start "
         "with an alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  "
         "or 'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
}

TEST_F(JWTs, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add", "cart", "--key-id", "a", "--algorithm", "HS256"},
       "required flag(s) \"secret\" not set"},
      {{"add", "cart", "--key-id", "a", "--algorithm", "HS256", "--secret", ""},
       "--secret is required"},
      {{"add", "cart", "--key-id", "a", "--secret", "sym"}, "--algorithm is required"},
      {{"add", "cart", "--algorithm", "HS256", "--secret", "sym"}, "--key-id is required"},
      {{"add", "cart", "--key-id", "a", "--algorithm", "HS1", "--secret", "sym"},
       "algorithm 'HS1' is unknown"},
      {{"update", "keyed", "--key-id", "one", "--algorithm", "none"},
       "algorithm 'none' is unknown"},
      {{"update", "keyed", "--key-id", "one"},
       "at least one of --algorithm, --issuer or --secret must be specified to update"},
      {{"generate", "cart", "--key-id", "a"}, "--algorithm is required"},
      {{"add", "keyed", "--key-id", "one", "--algorithm", "HS256", "--secret", "sym"},
       "jwt key with id 'one' already exists on service 'keyed'"},
      {{"generate", "keyed", "--key-id", "one", "--algorithm", "HS256"},
       "jwt key with id 'one' already exists on service 'keyed'"},
      {{"add", "cart", "--key-id", "a", "--algorithm", "HS256", "--secret", "nosuch"},
       "secret nosuch not found"},
      {{"add", "cart", "--key-id", "a", "--algorithm", "HS256", "--secret", "asym"},
       "a symmetric secret is needed with algorithm HS256, but secret asym has type asymmetric"},
      {{"add", "cart", "--key-id", "a", "--algorithm", "Ed25519", "--secret", "plain"},
       "an asymmetric secret is needed with algorithm Ed25519, but secret plain has type generic"},
      {{"update", "keyed", "--key-id", "one", "--algorithm", "RS256"},
       "an asymmetric secret is needed with algorithm RS256, but secret sym has type symmetric"},
      {{"update", "keyed", "--key-id", "nope", "--issuer", "x"},
       "no jwt key with id 'nope' on service 'keyed'"},
      {{"remove", "cart", "--key-id", "nope"}, "no jwt key with id 'nope' on service 'cart'"},
      // Names the service refuses for the secret of a generated key: no secret is made.
      {{"generate", "cart", "--key-id", "1key", "--algorithm", "HS256"}, notALabel("1key")},
      {{"generate", "cart", "--key-id", "k.v", "--algorithm", "RS256"}, notALabel("k.v")},
      {{"generate", "cart", "--key-id", "k", "--secret", "a b", "--algorithm", "ES256"},
       notALabel("a b")},
      {{"add", "nosuch", "--key-id", "a", "--algorithm", "HS256", "--secret", "sym"},
       "unable to find service named 'nosuch'"},
      {{"add", "gone", "--key-id", "a", "--algorithm", "HS256", "--secret", "sym"},
       "service 'gone' is deleted"},
      {{"remove", "local-svc", "--key-id", "r"},
       "this is an existing regional resource, either --region is required to specify which "
       "region to configure it in, or --force-global is required to change it to a global "
       "resource"},
  };
  clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err + "\n")) << r.err;
  }
  EXPECT_TRUE(writes(kServices).empty());
  EXPECT_TRUE(writes(kSecrets).empty());
}

// A missing flag is refused before the command looks up its project: with one that does not
// exist, the error is still the missing flag, and nothing was asked of the platform.
TEST_F(JWTs, AMissingFlagIsRefusedBeforeAnyLookup) {
  clear();
  ASSERT_TRUE(env->platform().clearRequests());
  auto r = run({"add", "cart", "--key-id", "a", "--algorithm", "HS256", "--project", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: required flag(s) \"secret\" not set\n");
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_EQ(env->platform().requests()->size(), 0u);
}

TEST_F(JWTs, ListAndAlgorithms) {
  auto r = run({"list", "local-svc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "KEY ID   ALGORITHM   ISSUER   \nr        ES256                \n");
  r = run({"list", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "KEY ID   ALGORITHM   ISSUER   \n");
  r = run({"list", "gone"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"list", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;

  r = runInProcess(*env, {"services", "jwt", "list-algorithms"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string table = "ALGORITHM   \n";
  for (const char* a : {"HMD5", "HS224", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512",
                        "ES256", "ES384", "ES512", "Ed25519"})
    table += fmt::format("{:<12}\n", a);
  EXPECT_EQ(r.out, table);
  r = runInProcess(*env, {"services", "jwt", "list-algorithms", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).size(), 12u);
}

}  // namespace
}  // namespace tovra::cmd
