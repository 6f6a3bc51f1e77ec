// `projects config set|get|unset broker` through the built program against the
// test platform, with the broker's secrets in a project of two regions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"
#include "tests/platform/regional_harness.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using tests::platform::RecordedRequest;

// Runs the broker commands in process against a platform built from a JSON fixture, then checks
// the exit status, the printed text and the requests that arrived. Commands go through set() or
// runInProcess on the environment made in SetUp. sent() then shows what reached the management
// API, and regionalPaths() shows which secrets were looked up. Both lists grow over a test's
// commands, so a test that counts requests per command clears them first; the regional list is
// expected to survive that clearing. Error tests also check that no SetBrokerConfig request went
// out.
constexpr const char* kProjectID = "0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01";
constexpr const char* kSetBroker = "/tovra.projects.v1alpha.Projects/SetBrokerConfig";

// The namespace is the project ID, which is what makes the object reachable at the path
// secretPath() builds. The keys of `data` are the part after the slash in flags such as
// kafka-pw/password.
json secret(const std::string& name, const std::string& type, const json& data) {
  return {{"apiVersion", "tovra.io/v1alpha1"},
          {"kind", "TovraSecret"},
          {"metadata", {{"name", name}, {"namespace", kProjectID}}},
          {"spec", {{"type", type}, {"data", data}}}};
}

// Two regions on the one regional API of the platform; their secrets are the
// same unless a test makes one region answer otherwise.
std::string fixture() {
  // Both regions share this endpoint, so a recorded path doesn't tell which region was asked. One
  // look-up per region shows up as the same line twice.
  json region = {{"endpoint", "${regional.https}"}, {"certificateAuthority", "${regional.ca}"}};
  // The copies are taken before a name is set, so the two regions differ in nothing but their
  // name.
  json eu = region, us = region;
  eu["name"] = "eu-1";
  us["name"] = "us-2";
  // nlohmann reads a brace list as an object when every element is a pair that starts with a
  // string, and as an array otherwise. The extra brace level around the single user, token,
  // project and member keeps each of them a one-element array. The order of the regions matters
  // too: eu-1 comes first, so a secret that is wrong everywhere is reported for eu-1.
  json f = {
      {"management",
       {{"regions", {eu, us}},
        {"users",
         {{{"user", {{"name", "users/u1"}, {"email", "dev@example.com"}, {"friendlyName", "dev"}}},
           {"refreshTokens", {{{"id", "t1"}, {"value", "refresh-u1"}}}}}}},
        {"projects",
         {{{"project",
            {{"name", std::string("projects/") + kProjectID},
             {"friendlyName", "shop"},
             {"userOwner", {{"id", "u1"}, {"friendlyName", "dev"}}}}},
           {"regions", {"eu-1", "us-2"}},
           {"members", {{{"principal", "users/u1"}, {"role", "owner"}}}}}}}}},
      {"regional",
       {{"objects",
         {secret("kafka-pw", "generic", {{"password", "c2VjcmV0"}}),
          secret("kafka-ca", "tls-ca", {{"ca.crt", "Y2E="}}),
          secret("hub-conn", "generic", {{"conn", "Y29ubg=="}}),
          secret("hub-sas", "generic", {{"sas", "c2Fz"}})}}}}};
  return f.dump();
}

// Serves both as the expected path in recorded requests and as the key by which a test makes one
// look-up fail, so it must match the path the command asks for exactly.
std::string secretPath(const std::string& name) {
  return std::string("/apis/tovra.io/v1alpha1/namespaces/") + kProjectID + "/tovrasecrets/" + name;
}

// A service-account key file whose private key is a fresh PKCS #8 key.
std::string gcpKeyJSON() {
  // A key is generated on each call, so no private key has to be kept in the source. Two calls
  // give different text, and a test that compares the key must hold on to one result.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and password arguments leave the PEM block unencrypted, so it can be read
  // without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer set here refers to the BIO's own buffer, not to a copy.
  long n = BIO_get_mem_data(bio, &data);
  // The copy has to be made before BIO_free releases the buffer. The length is passed because the
  // buffer isn't a terminated C string.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  // dump() escapes the line breaks of the PEM text, so the result is a single line of valid JSON.
  return json{{"type", "service_account"},
              {"project_id", "pubsub-project"},
              {"private_key", pem},
              {"client_email", "broker@pubsub-project.example.com"}}
      .dump();
}

// GoogleTest builds a new object of this class for each test, so broker settings, injected
// failures and recorded requests don't carry over from one test to the next.
class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project is given here as a configured value, which is why the commands in these tests
    // name no project.
    auto started = CLIEnv::start(fixture(), {.values = {{"project", kProjectID}}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to
    // dereference an empty `env`.
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }

  // Takes only the flags of the command and puts the fixed words in front. It runs the command to
  // its end, so the requests can be read as soon as it returns.
  testsupport::ProcessResult set(std::vector<std::string> flags) {
    std::vector<std::string> args = {"projects", "config", "set", "broker"};
    args.insert(args.end(), flags.begin(), flags.end());
    return runInProcess(*env, args);
  }

  // The requests of `method` the management API received.
  std::vector<json> sent(const std::string& method) { return env->sent(method); }

  // The regional API's requests as "METHOD path" lines, in order.
  std::vector<std::string> regionalPaths() {
    // The result can hold an error instead of a list. EXPECT is used because ASSERT returns
    // without a value and doesn't compile in a function that returns one. After a failure the
    // caller gets an empty list, and the test is already marked as failed.
    auto all = env->platform().httpCalls(tests::platform::kRegional);
    EXPECT_TRUE(all) << all.error().what();
    return all.value_or(std::vector<std::string>{});
  }

  // The stream is a temporary that is destroyed at the end of its statement. The content is
  // therefore flushed and closed before the path is handed to a command.
  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = env->home() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::unique_ptr<CLIEnv> env;
};

// Follows one configuration through its life on the same platform: set, shown, unset, and shown as
// absent. Each step relies on the state the one before it left behind.
TEST_F(Broker, KafkaSaslIsCheckedInEveryRegionThenSetShownAndUnset) {
  // The space after the comma in the server list is deliberate: the request below must carry the
  // list without it. The mechanism is typed in lower case and must be sent as SCRAM-SHA-512.
  auto r = set({"--broker-service", "kafka", "--broker-auth", "scram-sha-512",
                "--broker-bootstrap-servers", "a.example.com:9092, b.example.com:9093",
                "--broker-user", "svc", "--broker-password-secret", "kafka-pw/password",
                "--broker-ca-cert-secret", "kafka-ca", "--description", "events"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The confirmation belongs on stderr, so stdout stays empty for a caller that reads it.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Broker configuration set.\n");
  // The look-ups go secret by secret, not region by region: kafka-pw in both regions, then
  // kafka-ca in both. A change of that nesting fails here even if the same four requests are made.
  EXPECT_EQ(
      regionalPaths(),
      (std::vector<std::string>{"GET " + secretPath("kafka-pw"), "GET " + secretPath("kafka-pw"),
                                "GET " + secretPath("kafka-ca"), "GET " + secretPath("kafka-ca")}));
  auto requests = sent(kSetBroker);
  ASSERT_EQ(requests.size(), 1u);
  // The whole message is compared, so a field that is missing, renamed or added fails the test.
  // The secrets travel as names and keys; their contents are not part of the request.
  EXPECT_EQ(requests[0], json::parse(R"({"parent": "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01",
                            "brokerType": "kafka", "description": "events",
                            "kafkaSaslConfig": {"authMechanism": "SCRAM-SHA-512",
                              "servers": "a.example.com:9092,b.example.com:9093",
                              "username": "svc",
                              "passwordSecret": {"secretName": "kafka-pw", "key": "password"},
                              "caCertSecret": "kafka-ca"}})"));

  // Reads back what the platform stored, which shows that the server list was kept in its joined
  // form.
  r = runInProcess(*env, {"projects", "config", "get", "broker", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json shown = json::parse(r.out);
  EXPECT_EQ(shown["brokerType"], "kafka");
  EXPECT_EQ(shown["kafkaSaslConfig"]["servers"], "a.example.com:9092,b.example.com:9093");

  r = runInProcess(*env, {"projects", "config", "unset", "broker"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Broker configuration unset.\n");
  // A missing broker is an ordinary answer for `get`: the status is 0 and the sentence goes to
  // stdout.
  r = runInProcess(*env, {"projects", "config", "get", "broker"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A broker is not configured.\n");
}

// Shows that a secret found in one region isn't taken as present in the others.
TEST_F(Broker, PasswordSecretMissingInTheSecondRegion) {
  // The first region's look-up passes, the second is answered NotFound.
  ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "fail",
                                          {{"path", secretPath("kafka-pw")}, {"status", 0}}));
  // The answers for one path are used in the order they were added. The entry with status 0 lets
  // the eu-1 look-up through, and this one meets the us-2 look-up.
  ASSERT_TRUE(
      env->platform().httpControl(tests::platform::kRegional, "fail",
                                  {{"path", secretPath("kafka-pw")},
                                   {"status", 404},
                                   {"reason", "NotFound"},
                                   {"message", "tovrasecrets.tovra.io \"kafka-pw\" not found"}}));
  auto r = set({"--broker-service", "kafka", "--broker-auth", "plain", "--broker-bootstrap-servers",
                "kafka.example.com:9092", "--broker-user", "svc", "--broker-password-secret",
                "kafka-pw/password"});
  EXPECT_EQ(r.status, 1);
  // The region in the message is the proof that eu-1 passed. The text is the command's own; the
  // message injected above doesn't appear in it.
  EXPECT_EQ(r.err, "Error: secret kafka-pw not found in region us-2\n");
  // One look-up in each region, with no retry after the NotFound.
  EXPECT_EQ(regionalPaths().size(), 2u);
  EXPECT_TRUE(sent(kSetBroker).empty());
}

// Each run passes the flag checks and fails on what the look-up returns.
TEST_F(Broker, SecretsOfTheWrongKindOrWithoutTheKey) {
  // Compared to the last character, including the space before the closing backtick.
  const std::string generic =
      " needs to be a 'generic' secret. You can check the secret type with the command `tovra "
      "secret list `\n";
  const std::string tlsCA =
      " needs to be a 'tls-ca' secret. You can check the secret type with the command `tovra "
      "secret list `\n";
  // Complete except for --broker-password-secret, which each use adds. Without that flag the
  // command would stop at the flag checks and no secret would be looked up.
  const std::vector<std::string> kafka = {"--broker-service",
                                          "kafka",
                                          "--broker-auth",
                                          "plain",
                                          "--broker-bootstrap-servers",
                                          "k.example.com:9092",
                                          "--broker-user",
                                          "svc"};
  // `flags` are added to the common Kafka flags and `err` is the entire stderr text.
  // kafka-ca/ca.crt names a key that exists, so only the secret's type can be at fault. In the
  // last case kafka-pw is accepted as the password secret and then refused as the CA certificate,
  // because its type is generic.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--broker-password-secret", "nope/password"},
       "Error: secret nope not found in region eu-1\n"},
      {{"--broker-password-secret", "kafka-ca/ca.crt"},
       "Error: secret kafka-ca in region eu-1" + generic},
      {{"--broker-password-secret", "kafka-pw/other"},
       "Error: secret kafka-pw in region eu-1 does not contain key other\n"},
      {{"--broker-password-secret", "kafka-pw/password", "--broker-ca-cert-secret", "kafka-pw"},
       "Error: secret kafka-pw in region eu-1" + tlsCA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // A fresh copy per case keeps the flags of one case out of the next.
    std::vector<std::string> flags = kafka;
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    auto r = set(flags);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // hub-conn is a proper generic secret and passes, so the error comes from the SAS token secret.
  // This shows that the Event Hubs secrets go through the same type check as the Kafka ones.
  auto r = set({"--broker-service", "eventhubs", "--event-hubs-checkpoint-store-endpoint",
                "https://store.example.com", "--event-hubs-checkpoint-store-container-name",
                "checkpoints", "--event-hubs-connection-string-secret", "hub-conn/conn",
                "--event-hubs-checkpoint-store-sas-token-secret", "kafka-ca/ca.crt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: secret kafka-ca in region eu-1" + generic);

  // Another failure of the look-up comes back as the resource API gave it.
  ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "fail",
                                          {{"path", secretPath("kafka-pw")},
                                           {"status", 500},
                                           {"reason", "InternalError"},
                                           {"message", "etcd is unwell"}}));
  std::vector<std::string> flags = kafka;
  flags.insert(flags.end(), {"--broker-password-secret", "kafka-pw/password"});
  r = set(flags);
  EXPECT_EQ(r.status, 1);
  // Only NotFound is reworded with the secret and region. For a status 500 the message of the API
  // is printed after the usual prefix.
  EXPECT_EQ(r.err, "Error: etcd is unwell\n");
  // Covers every run of this test, since the requests were not cleared in between.
  EXPECT_TRUE(sent(kSetBroker).empty());
}

// Goes through the flag rules of the three broker services. The secrets named here exist in the
// fixture, so a look-up made too early would succeed and be noticed only by the request checks at
// the end.
TEST_F(Broker, FlagChecksEndTheCommandBeforeAnythingIsSent) {
  // The file exists and can be read, so the cases that name it fail because of the flag
  // combination and not while opening it.
  std::string configFile = writeFile("kafka.properties", "bootstrap.servers=k:9092\n");
  // Ends with a flag that still lacks its value; servers() appends the list as the next argument.
  const std::vector<std::string> sasl = {"--broker-service",
                                         "kafka",
                                         "--broker-auth",
                                         "plain",
                                         "--broker-user",
                                         "svc",
                                         "--broker-password-secret",
                                         "kafka-pw/password",
                                         "--broker-bootstrap-servers"};
  // Copies the flags and adds the list as one argument, with its blanks and commas untouched. A
  // list of two blanks therefore reaches the command and counts as a missing flag.
  auto servers = [&](const std::string& list) {
    std::vector<std::string> flags = sasl;
    flags.push_back(list);
    return flags;
  };
  // With none of the four flags given, the message lists them all in this order. With some given,
  // it lists only those still missing.
  const std::string hubs =
      "--event-hubs-checkpoint-store-endpoint --event-hubs-checkpoint-store-container-name "
      "--event-hubs-connection-string-secret --event-hubs-checkpoint-store-sas-token-secret";
  // `err` is the start of the message without its "Error: " prefix. In the server cases the
  // brackets show the entry split at its colons: k:1:2 gives [k 1 2], and the empty entry after
  // the comma in "k:9092," gives []. A port of -1 or 70000 is a number outside 0 to 65535 and gets
  // the range message, while --5 isn't a number and gets the format message.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--broker-service", "kafka"},
       "you need to provide either --broker-config-file or SASL auth settings --broker-auth "
       "--broker-bootstrap-servers --broker-user --broker-password-secret"},
      {{"--broker-service", "kafka", "--broker-ca-cert-secret", "kafka-ca"},
       "missing --broker-auth --broker-bootstrap-servers --broker-user --broker-password-secret "
       "for Kafka SASL auth"},
      {servers("  "), "missing --broker-bootstrap-servers for Kafka SASL auth"},
      {{"--broker-service", "kafka", "--broker-auth", "PLAIN", "--broker-bootstrap-servers", "k:1",
        "--broker-user", "svc", "--broker-password-secret", "kafka-pw/password"},
       "--broker-auth supported types are scram-sha-256, scram-sha-512, plain. Invalid value "
       "specified: PLAIN"},
      {servers("k:70000"),
       "invalid port number for  [k 70000], it must be in the range 0 to 65535"},
      {servers("k:9092,k:-1"),
       "invalid port number for  [k -1], it must be in the range 0 to 65535"},
      {servers("k"), "invalid <hostname:port> format for  [k]"},
      {servers("k:1:2"), "invalid <hostname:port> format for  [k 1 2]"},
      {servers(":9092"), "invalid hostname :9092"},
      {servers("k:9092,"), "invalid <hostname:port> format for  []"},
      {servers("k:ninety"), "invalid port format for  [k ninety]"},
      // One sign at most, as a decimal number is written.
      {servers("k:--5"), "invalid port format for  [k --5]"},
      {servers("k:+-1"), "invalid port format for  [k +-1]"},
      {{"--broker-service", "kafka", "--broker-auth", "plain", "--broker-bootstrap-servers", "k:1",
        "--broker-user", "svc", "--broker-password-secret", "kafka-pw"},
       "incorrect --broker-password-secret syntax. It needs to be in the format "
       "'<secret-name>/<data-key>'"},
      {{"--broker-service", "kafka", "--broker-config-file", configFile, "--broker-user", "svc"},
       "detected flag --broker-config-file, cannot set the following SASL flag(s) at the same "
       "time --broker-user"},
      {{"--broker-service", "KAFKA"},
       "unsupported broker service: \"KAFKA\", valid types are [google-pubsub, kafka]"},
      {{"--broker-service", "eventhubs", "--broker-config-file", configFile},
       "'--broker-service eventhubs' does not work with '--broker-config-file'"},
      {{"--broker-service", "eventhubs"},
       "you need to provide Azure Event Hubs auth settings " + hubs},
      {{"--broker-service", "eventhubs", "--event-hubs-checkpoint-store-endpoint", "https://s"},
       "missing --event-hubs-checkpoint-store-container-name --event-hubs-connection-string-secret "
       "--event-hubs-checkpoint-store-sas-token-secret for Azure Event Hubs auth"},
      {{"--broker-service", "eventhubs", "--event-hubs-checkpoint-store-endpoint", "https://s",
        "--event-hubs-checkpoint-store-container-name", "c",
        "--event-hubs-connection-string-secret", "hub-conn",
        "--event-hubs-checkpoint-store-sas-token-secret", "hub-sas/sas"},
       "incorrect --event-hubs-connection-string-secret syntax. It needs to be in the format "
       "'<secret-name>/<data-key>'"},
      {{"--broker-service", "google-pubsub"},
       "either --gcp-key or --gcp-key-file must be supplied when setting a google-pubsub broker"},
      {{"--broker-service", "google-pubsub", "--gcp-key", "{}", "--gcp-key-file", configFile},
       "--gcp-key and --gcp-key-file are mutually exclusive"},
      {{"--broker-service", "google-pubsub", "--gcp-key", R"({"private_key": 7})"},
       "error validating gcp key: unable to parse key as JSON: "},
      {{"--broker-service", "google-pubsub", "--gcp-key", R"({"type": "service_account"})"},
       "error validating gcp key: key must contain a 'private_key' value"},
  };
  for (const Case& c : cases) {
    // The flags identify the case in a failure report, since a message alone doesn't show which
    // input led to it.
    SCOPED_TRACE(testing::PrintToString(c.flags));
    auto r = set(c.flags);
    EXPECT_EQ(r.status, 1);
    // Compares only the start, because a message can go on with details. The one for a key that
    // can't be parsed ends in a colon here, and the text that follows it is left open.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err)) << r.err;
  }
  // Even the cases with otherwise complete SASL flags made no look-up, so the flag checks come
  // before the first request to a region.
  EXPECT_EQ(regionalPaths(), std::vector<std::string>{});
  EXPECT_TRUE(sent(kSetBroker).empty());
}

// Covers errors met while reading input: a configuration file and a key file that don't exist, and
// a command without its service flag.
TEST_F(Broker, UnreadableFilesAndAMissingService) {
  auto r = set({"--broker-service", "kafka", "--broker-config-file", "/nonexistent/kafka.conf"});
  EXPECT_EQ(r.status, 1);
  // The path appears twice, once from the command and once from the failed open. The reason after
  // the last colon isn't compared.
  EXPECT_TRUE(
      r.err.starts_with("Error: error reading broker-config-file /nonexistent/kafka.conf: "
                        "open /nonexistent/kafka.conf: "))
      << r.err;
  r = set({"--broker-service", "google-pubsub", "--gcp-key-file", "/nonexistent/key.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Error: error reading gcp key file /nonexistent/key.json: open /nonexistent/key.json: "))
      << r.err;
  r = set({"--broker-user", "svc"});
  EXPECT_EQ(r.status, 1);
  // Asks only that the missing flag is named, and leaves the wording around it open.
  EXPECT_NE(r.err.find("broker-service"), std::string::npos) << r.err;
  EXPECT_TRUE(sent(kSetBroker).empty());
}

// Sends the remaining forms of configuration one after another to the same platform, each
// replacing the one before.
TEST_F(Broker, ConfigurationFileEventHubsAndPubSubAreSent) {
  // Must arrive unchanged in brokerConfig, with both line breaks.
  std::string properties = "bootstrap.servers=k.example.com:9092\nsecurity.protocol=SSL\n";
  std::string configFile = writeFile("kafka.properties", properties);
  // One key is used for the file and for the inline flag, so the last two cases must produce the
  // same request.
  std::string key = gcpKeyJSON();
  std::string keyFile = writeFile("key.json", key);
  // `expected` leaves out `parent`, which is the same for all cases and is added in the loop. The
  // flags with the value "ignored" belong to another service; the full comparison shows that they
  // neither fail the command nor reach the request.
  struct Case {
    std::vector<std::string> flags;
    json expected;
  } cases[] = {
      {{"--broker-service", "kafka", "--broker-config-file", configFile, "--gcp-key", "ignored"},
       {{"brokerType", "kafka"}, {"brokerConfig", properties}}},
      {{"--broker-service", "eventhubs", "--event-hubs-checkpoint-store-endpoint",
        "https://store.example.com", "--event-hubs-checkpoint-store-container-name", "checkpoints",
        "--event-hubs-connection-string-secret", "hub-conn/conn",
        "--event-hubs-checkpoint-store-sas-token-secret", "hub-sas/sas", "--broker-user", "ignored",
        "--description", "hubs"},
       {{"brokerType", "eventhubs"},
        {"description", "hubs"},
        {"azureEventHubsConfig",
         {{"connectionStringSecret", {{"secretName", "hub-conn"}, {"key", "conn"}}},
          {"checkpointStoreSasTokenSecret", {{"secretName", "hub-sas"}, {"key", "sas"}}},
          {"checkpointStoreEndpoint", "https://store.example.com"},
          {"checkpointStoreContainerName", "checkpoints"}}}}},
      {{"--broker-service", "google-pubsub", "--gcp-key-file", keyFile, "--broker-auth", "ignored"},
       {{"brokerType", "google-pubsub"}, {"brokerConfig", key}}},
      {{"--broker-service", "google-pubsub", "--gcp-key", key},
       {{"brokerType", "google-pubsub"}, {"brokerConfig", key}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    // Without this, the requests of earlier cases would still be counted and the size check below
    // would fail from the second case on.
    ASSERT_TRUE(env->platform().clearRequests());
    auto r = set(c.flags);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Broker configuration set.\n");
    // The case is const, so the parent is added to a copy.
    json expected = c.expected;
    expected["parent"] = std::string("projects/") + kProjectID;
    auto requests = sent(kSetBroker);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], expected);
  }
  // Event Hubs looked up both of its secrets in both regions; nothing else did.
  EXPECT_EQ(regionalPaths(), (std::vector<std::string>{
                                 "GET " + secretPath("hub-conn"), "GET " + secretPath("hub-conn"),
                                 "GET " + secretPath("hub-sas"), "GET " + secretPath("hub-sas")}));
  // The Pub/Sub cases ran last, so that is the type the platform must hold now. A change in the
  // order of the cases changes this expectation.
  auto r = runInProcess(*env, {"projects", "config", "get", "broker", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["brokerType"], "google-pubsub");
}

}  // namespace
}  // namespace tovra::cmd
