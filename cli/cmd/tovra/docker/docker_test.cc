// The `docker` credentials commands through the built program against the test platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/secret_test_fixture.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using namespace servicetest;

// The path of the config that the commands read and write back, so the expected request lists
// below are built from it.
const std::string kDefault = kRegistryConfigs + "/default";
const std::string kDockerKind = "kubernetes.io/dockerconfigjson";

// Builds the config the platform starts with. Every name becomes a reference in spec.credentials,
// in the order given, whether or not a secret of that name exists.
json registryConfig(const std::vector<std::string>& names) {
  json c = object("tovra.io/v1alpha1", "ContainerRegistryConfig", "default");
  json refs = json::array();
  for (const auto& n : names) refs.push_back({{"name", n}});
  c["spec"] = {{"credentials", refs}};
  return c;
}

// The four listed names lead to four different statuses: "ok" holds two servers, "missing" has no
// secret behind it, "nokey" lacks the .dockerconfigjson key and "broken" holds text that is not
// JSON. "plain" is a secret that exists but is not listed.
class Docker : public RegionalCommandTest {
 protected:
  void SetUp() override {
    start({
        registryConfig({"ok", "missing", "nokey", "broken"}),
        secret("ok", kDockerKind,
               {{".dockerconfigjson",
                 R"({"auths":{"a.example":{"username":"ua","password":"pa","auth":"x"},)"
                 R"("b.example":{"username":"ub","email":"b@example.com","password":"pb"}}})"}}),
        secret("nokey", kDockerKind, {{"other", "x"}}),
        secret("broken", kDockerKind, {{".dockerconfigjson", "{not json"}}),
        secret("plain", "generic", {{"x", "1"}}),
    });
  }
  // Takes the arguments by value, since "docker" is put in front of them here.
  testsupport::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return runInProcess(*env, args);
  }
  // Reads the names from the last config written, not from the one SetUp stored, so it has meaning
  // after a command that writes the config.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    json c = lastWrite(kRegistryConfigs);
    for (const json& r : c["spec"]["credentials"]) out.push_back(r["name"]);
    return out;
  }
};

TEST_F(Docker, AddWritesTheSecretAndListsIt) {
  // Without this the exact comparison of sent() below would also see earlier requests.
  clear();
  auto r = run({"add-credentials", "--docker-server", "r.example", "--docker-username", "u",
                "--docker-password", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Credentials secret created.\nCredentials updated.\n");
  // The order matters: the lookup of the secret decides between creating and rewriting it, and the
  // config is written last, when the secret it names is there.
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET " + kDefault, "GET " + kSecrets + "/docker-credentials",
                                      "POST " + kSecrets, "PUT " + kDefault}));
  json s = lastWrite(kSecrets);
  EXPECT_EQ(s["metadata"]["name"], "docker-credentials");
  EXPECT_EQ(s["spec"]["type"], kDockerKind);
  // Compared as text, so the order of the keys counts too; "auth" is the base64 form of user,
  // colon and password.
  EXPECT_EQ(
      written(),
      (std::map<std::string, std::string>{
          {".dockerconfigjson", R"({"auths":{"r.example":{"username":"u","password":"p","auth":")" +
                                    b64("u:p") + R"("}}})"}}));
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"ok", "missing", "nokey", "broken", "docker-credentials"}));

  // Again: the secret is rewritten and the name stays listed once; e-mail first, and an
  // empty user and password still give an "auth".
  r = run({"update-credentials", "--docker-server", "r.example", "--docker-email", "e@x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Credentials secret updated.\nCredentials updated.\n");
  // "Og==" is base64 for a lone colon. Nothing of the earlier "u" and "p" is left, so an update
  // replaces the document instead of merging into it.
  EXPECT_EQ(written()[".dockerconfigjson"],
            R"({"auths":{"r.example":{"email":"e@x","auth":"Og=="}}})");
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"ok", "missing", "nokey", "broken", "docker-credentials"}));
}

TEST_F(Docker, SecretOnlyConfigOnlyAndAnotherKind) {
  clear();
  auto r = run({"add-credentials", "--config-only", "--secret-name", "later"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Credentials updated.\n");
  // No secret is looked up, so a name can be listed before its secret exists.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault, "PUT " + kDefault}));
  EXPECT_EQ(listed().back(), "later");

  clear();
  r = run({"add-credentials", "--secret-only", "--docker-server", "s.example", "--secret-name",
           "solo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Credentials secret created.\n");
  // The config is still read, but not written.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault, "GET " + kSecrets + "/solo",
                                              "POST " + kSecrets}));

  // A secret of another kind under the name becomes a credentials secret.
  r = run({"add-credentials", "--docker-server", "s.example", "--secret-name", "plain"});
  ASSERT_EQ(r.status, 0) << r.err;
  json s = lastWrite(kSecrets);
  EXPECT_EQ(s["spec"]["type"], kDockerKind);
  // One key is left: the old "x" went with the old kind.
  EXPECT_EQ(s["spec"]["data"].size(), 1u);
  EXPECT_TRUE(s["spec"]["data"].contains(".dockerconfigjson"));

  clear();
  for (auto [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"add-credentials"}, "--docker-server is required unless --config-only is set"},
           {{"add-credentials", "--docker-server", "x", "--secret-only", "--config-only"},
            "--secret-only and --config-only are mutually exclusive"},
           {{"remove-credentials", "nosuch"},
            "secret nosuch is not configured as docker credentials for this project"},
       }) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + err + "\n")) << r.err;
  }
  // The list was cleared before the loop, so this proves that none of the refused calls changed
  // the config.
  EXPECT_TRUE(writes(kRegistryConfigs).empty());
}

TEST_F(Docker, ListShowsEachStatusWithoutPasswords) {
  auto r = run({"list-credentials", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json got = json::parse(r.out);
  // Entries follow the order of the config, which is what the indexes below rely on.
  ASSERT_EQ(got.size(), 4u) << r.out;
  // The last entry of a document with several is shown.
  EXPECT_EQ(got[0]["secretStatus"], "OK");
  EXPECT_EQ(got[0]["server"], "b.example");
  EXPECT_EQ(got[0]["username"], "ub");
  EXPECT_EQ(got[0]["email"], "b@example.com");
  EXPECT_EQ(got[1]["secretStatus"], "Secret does not exist");
  EXPECT_FALSE(got[1].contains("secret"));
  EXPECT_EQ(got[2]["secretStatus"], "Missing .dockerconfigjson key");
  EXPECT_TRUE(
      got[3]["secretStatus"].get<std::string>().starts_with("Error decoding docker config json: "))
      << got[3];
  EXPECT_EQ(r.out.find("pb"), std::string::npos) << r.out;
  // The raw document must not show in encoded form either. Eight base64 characters stand for the
  // first six bytes, {"auth, so the match does not depend on what follows them.
  EXPECT_EQ(r.out.find(b64(R"({"auths")").substr(0, 8)), std::string::npos) << r.out;

  r = run({"list-credentials"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("NAME")) << r.out;
  EXPECT_NE(r.out.find("Secret does not exist"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pb"), std::string::npos) << r.out;
}

TEST_F(Docker, RemoveTakesTheNameOffTheListOnly) {
  clear();
  auto r = run({"remove-credentials", "nokey"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Secret nokey removed as docker credentials for this project.\n"
            "To remove the secret as well, run tovra secrets delete nokey.\n"
            "It is recommended to not do this immediately as this may prevent services that have "
            "not yet picked up the docker config change from starting.\n");
  // No request touches the secret itself, which the `secrets get` below confirms.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault, "PUT " + kDefault}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"ok", "missing", "broken"}));

  r = runInProcess(*env, {"secrets", "get", "nokey"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("NAME: nokey")) << r.out;

  // Deleting a listed secret shows in the list.
  r = runInProcess(*env, {"secrets", "delete", "ok", "--disable-prompt"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"list-credentials", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "ok" is still first in the list although its secret is gone, for deleting a secret leaves the
  // config as it was.
  json first = json::parse(r.out)[0];
  EXPECT_EQ(first["secretStatus"], "Secret does not exist");
  EXPECT_FALSE(first.contains("server"));
}

}  // namespace
}  // namespace tovra::cmd
