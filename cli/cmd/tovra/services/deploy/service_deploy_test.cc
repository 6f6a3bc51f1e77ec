// `services deploy`: the checks of the options and the object they make, then
// the create and update roads through the built program against the test
// platform.
#include "cli/cmd/tovra/services/deploy/service_deploy.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/util/deployment.h"
#include "lib/k8s/core.h"
#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using tests::platform::HTTPRequest;
using namespace servicetest;

// It is kept in one place because both the direct checks of validateOptions and the runs through
// the program build their expected text from it. The newline at its end belongs to the message, so
// the first problem's own separator starts on a fresh line.
const std::string kHeading = "invalid environment variables in options\n";

// An App for records tried without a command line.
struct BareApp {
  // The streams stand before app because members are initialised in the order they are declared
  // and destroyed in reverse: app is handed streams that already exist, and they outlive it.
  std::istringstream in;
  std::ostringstream out, err;
  command::App app{in, out, err};
};

// Turns the table's -1 into an absent limit, so given(-1) is nullopt while given(0) holds 0 and
// still reaches the range check. The tests set the optionals themselves because they do not go
// through the flags.
std::optional<std::int32_t> given(int v) { return v == -1 ? std::nullopt : std::optional(v); }

// Each row fills the options by hand, lists the environment and then validates, so a row can pin
// both the listing and the full set of problems without a command line or platform. The listing
// does not depend on the names being valid.
TEST(DeployOptions, ValidateListsTheEnvironmentAndGathersEveryProblem) {
  struct Case {
    const char* name;
    // These are ordered maps, so the listing and the problems come in key order whatever order a
    // row is written in: 1X is ahead of OK because digits sort before letters.
    std::map<std::string, std::string> env, secretEnv;
    int min = -1, max = -1;
    bool noStore = false;
    std::string store;
    std::string out;
    // The order matters, as the problems are joined into one text: for min 11 over max 5 the upper
    // bound of the minimum comes first and the comparison with the maximum second. An empty list
    // means that validation must succeed.
    std::vector<std::string> problems;
  } cases[] = {
      {"nothing given", {}, {}, -1, -1, false, "", "", {}},
      {"explicit -1 is no limit", {}, {}, -1, -1, false, "", "", {}},
      {"limits at the bounds", {}, {}, 1, 10, false, "", "", {}},
      {"min 0", {}, {}, 0, -1, false, "", "", {"min instances must be greater than or equal to 1"}},
      // The unset minimum takes part as -1, below any maximum.
      {"max alone", {}, {}, -1, 5, false, "", "", {}},
      {"min 11 over max 5",
       {},
       {},
       11,
       5,
       false,
       "",
       "",
       {"min instances must be less than or equal to 10",
        "min instances must not be greater than max instances"}},
      {"max 0", {}, {}, -1, 0, false, "", "", {"max instances must be greater than or equal to 1"}},
      {"max 11", {}, {}, -1, 11, false, "", "", {"max instances must be less than or equal to 10"}},
      {"both store flags",
       {},
       {},
       -1,
       -1,
       true,
       "s",
       "",
       {"--with-no-store and --with-store are mutually exclusive"}},
      {"bad names after the listing",
       {{"1X", "a"}, {"OK", "b c"}},
       {{"as_key", "db/pass"}},
       -1,
       -1,
       false,
       "",
       "Deploying with environment variable(s):\n  1X=a\n  OK=b c\n"
       "Deploying with secret environment variable(s):\n  as_key=db/pass\n",
       {"Invalid variable name: 1X (NOTE: It cannot start with a digit, and should contain only "
        "alphanumeric and underscore characters)",
        "Invalid variable name: as_key (NOTE: It cannot start with the system reserved prefix "
        "\"AS_\" (case insensitive)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareApp b;
    deployServiceOptions o(b.app);
    o.envMap = c.env;
    o.secretEnvMap = c.secretEnv;
    o.minInstances = given(c.min);
    o.maxInstances = given(c.max);
    o.withNoStore = c.noStore;
    o.withStoreName = c.store;
    std::ostringstream out;
    // Listing and validation are called separately here, in the order that validate uses, so that
    // the text of each can be compared on its own.
    o.printEnvironment(out);
    auto r = o.validateOptions();
    // The comparison is exact, so a row without variables also proves that neither heading is
    // printed over an empty list.
    EXPECT_EQ(out.str(), c.out);
    if (c.problems.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      // A row without problems ends here, because the checks below read the error of a failed
      // result.
      continue;
    }
    std::string want = kHeading;
    // The separator goes before each problem and nothing follows the last one. With problems P and
    // Q the text is the heading, a line holding just a tab, P followed by a tab, and then Q on the
    // last line without a newline.
    for (const auto& p : c.problems) want += "\t\n" + p;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
}

// Calls generateTovraService directly, first with most options set and then with almost none, to
// show that an option that was not given leaves its field absent instead of writing a default that
// would look like a choice of the user.
TEST(DeployOptions, GeneratedServiceHasOnlyWhatTheCommandLineSays) {
  BareApp b;
  deployServiceOptions o(b.app);
  o.envMap = {{"A", "1"}, {"B", "2"}};
  o.secretEnvMap = {{"S", "db/pass"}};
  o.maxInstances = 5;
  auto s = o.generateTovraService("shop", "registry.example/shop:1.0", "main-store");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->objectMeta.name, "shop");
  EXPECT_EQ(s->objectMeta.labels,
            (std::map<std::string, std::string>{{"app.kubernetes.io/part-of", "shop"}}));
  EXPECT_TRUE(s->objectMeta.annotations.empty());
  ASSERT_TRUE(s->spec.containers);
  ASSERT_EQ(s->spec.containers->size(), 1u);
  const auto& c = (*s->spec.containers)[0];
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.image, "registry.example/shop:1.0");
  // Plain and secret variables end up in one list, the plain ones first and each group in key
  // order: A, B, then S. The checks by index below rely on that order, and on this count being
  // right before they index.
  ASSERT_EQ(c.env.size(), 3u);
  EXPECT_EQ(c.env[0].name, "A");
  EXPECT_EQ(c.env[1].value, "2");
  EXPECT_EQ(c.env[2].name, "S");
  ASSERT_TRUE(c.env[2].valueFrom && c.env[2].valueFrom->secretKeyRef);
  // The value db/pass is split at its slash into the secret's name, db, and the key inside it,
  // pass.
  EXPECT_EQ(c.env[2].valueFrom->secretKeyRef->name, "db");
  EXPECT_EQ(c.env[2].valueFrom->secretKeyRef->key, "pass");
  ASSERT_TRUE(s->spec.storeConfig);
  EXPECT_EQ(s->spec.storeConfig->store.name, "main-store");
  ASSERT_TRUE(s->spec.resources && s->spec.resources->autoscaling);
  // Only the maximum was given, so the minimum must stay absent. If the flag's -1 were copied
  // across, it would be sent to the platform as a real limit.
  EXPECT_EQ(s->spec.resources->autoscaling->maxInstances, 5);
  EXPECT_FALSE(s->spec.resources->autoscaling->minInstances);
  EXPECT_FALSE(s->spec.replicas || s->spec.jwt || s->spec.telemetry || s->spec.resourceSync);

  // The opposite case: with --with-no-store the store argument must not leak into the object, even
  // though a name is passed.
  deployServiceOptions bare(b.app);
  bare.withNoStore = true;
  bare.withEmbeddedRuntime = true;
  s = bare.generateTovraService("shop", "img", "ignored");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->spec.storeConfig);
  // Without limits the whole resources block is missing, not present with an empty autoscaling
  // inside.
  EXPECT_FALSE(s->spec.resources);
  EXPECT_EQ(s->objectMeta.annotations,
            (std::map<std::string, std::string>{{"tovra.io/runtime", "embedded"}}));
}

// Pins the format NAME=secret/key on its value part: there must be exactly one slash, so both db
// and db/pass/extra are refused, and what follows the slash is returned as the key.
TEST(DeployOptions, SecretEnvironmentValuesAreSecretSlashKey) {
  const std::string bad =
      "Invalid secret-env format. The correct format is "
      "MY_VAR1=secret-name/key1,MY_VAR2=secret-name/key2";
  struct Case {
    const char* value;
    std::string want;  // the key, or the error
    bool ok;
  } cases[] = {{"db/pass", "pass", true},
               {"db/pass/extra", bad, false},
               {"db", bad, false},
               {"/pass", "pass", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto key = getSecretKey(c.value);
    // One column holds either the key or the error text, so the next check compares success
    // separately; otherwise an error text returned as a key would pass.
    EXPECT_EQ(key ? *key : key.error().text(), c.want);
    EXPECT_EQ(key.has_value(), c.ok);
  }
}

TEST(DeployOptions, PlatformRegistryImages) {
  // The registries' domains are a deployment setting; here those of the test
  // platform, written as loosely as a setting may be.
  std::vector<std::string> domains = util::RegistryDomains([](const std::string& name) {
    // The setting has a blank, a leading dot and empty entries on purpose. Parsing has to reduce
    // it to the two domains, because the first two rows below match only if the blank and the dot
    // do not count. Other variable names read as empty.
    return name == "TOVRA_REGISTRY_DOMAINS" ? " .registry.tovra.test, example.org,," : "";
  });
  // The refused rows each miss one condition: the domain must end the host and not sit in its
  // middle, the host needs its tcr label, the domain must start at a dot (badexample.org is not
  // example.org), and it must be one of those configured.
  struct Case {
    const char* image;
    bool tcr;
  } cases[] = {
      {"tcr.r1.registry.tovra.test/acme/shop/img:1", true},
      {"tcr.eu.example.org/acme/img", true},
      {"tcr.registry.tovra.test.example.com/acme/img", false},
      {"registry.tovra.test/acme/img", false},
      {"tcr.badexample.org/acme/img", false},
      {"tcr.r1.tovra.io/acme/img", false},
      {"img.registry.tovra.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(isTcrImage(c.image, domains), c.tcr);
  }
}

// transformContainerStateMsg rewrites the message in place. A secret whose name starts with as-
// loses both that prefix and its namespace, at every place it occurs in the message; one without
// the prefix keeps its namespace, and unrelated messages pass through unchanged.
TEST(ServiceChecks, WaitingMessagesAboutSecretKeysNameTheUsersSecret) {
  struct Case {
    const char* message;
    const char* want;
  } cases[] = {
      {"couldn't find key password in Secret ns-1/as-db-creds",
       "couldn't find key password in Secret db-creds"},
      {"Error: couldn't find key a in Secret p/as-s1; couldn't find key b in Secret p/as-s2",
       "Error: couldn't find key a in Secret s1; couldn't find key b in Secret s2"},
      {"couldn't find key password in Secret ns-1/db-creds",
       "couldn't find key password in Secret ns-1/db-creds"},
      {"Back-off pulling image", "Back-off pulling image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    k8s::ContainerState state{.waiting = k8s::ContainerStateWaiting{"R", c.message}};
    transformContainerStateMsg(state);
    EXPECT_EQ(state.waiting->message, c.want);
  }
  // A state without a waiting part must be accepted and must not gain one.
  k8s::ContainerState running{.running = k8s::ContainerStateRunning{}};
  transformContainerStateMsg(running);
  EXPECT_FALSE(running.waiting);
}

// --- Through the program.

json deployObjects() {
  // The two stores are told apart on purpose: main-store carries the default mark while the other
  // has the default name, so a deploy that picks main-store proves that the mark wins. The service
  // gone is there for the soft-deleted case.
  return {
      store("default-yugabyte-store", false),
      store("main-store", true),
      softDeleted(service("gone", hoursAgo(2), "registry.example/gone:1", "Ready", 0)),
  };
}

// Gives each test its own test platform and program environment, made in SetUp. Tests run commands
// against env, then read back the writes that the platform received; a test that needs other
// objects or another owner calls start again, which replaces env.
class ServicesDeploy : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. When called from a test body, a failed ASSERT
  // here leaves just this function, not the test.
  void start(const json& objects, const std::string& owner = "organization") {
    auto started = CLIEnv::start(fixture(objects, owner), cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
    // The program recognises platform registry images by this variable, so without it the tests of
    // tcr images would not reach the owner and project checks.
    env->env["TOVRA_REGISTRY_DOMAINS"] = kRegistryDomains;
  }
  void SetUp() override { start(deployObjects()); }

  // The writes of services, in order.
  std::vector<HTTPRequest> serviceWrites() {
    auto sent = env->platform().httpRequests(tests::platform::kRegional);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. If the
    // request log cannot be read the failure is recorded and the loop below runs over an empty
    // list.
    EXPECT_TRUE(sent) << sent.error().what();
    std::vector<HTTPRequest> out;
    // value_or on a named result hands back a copy that lives as long as the loop, so moving
    // requests out of it leaves sent untouched.
    for (auto& r : sent.value_or(std::vector<HTTPRequest>{}))
      if (r.method != "GET" && r.path.find("/tovraservices") != std::string::npos)
        out.push_back(std::move(r));
    return out;
  }
  // Empties the platform's request log but not its objects, so that serviceWrites afterwards
  // counts only what later commands sent.
  void clear() { ASSERT_TRUE(env->platform().clearHTTPRequests(tests::platform::kRegional)); }

  std::unique_ptr<CLIEnv> env;
};

// Follows one service through both roads: a name the platform does not know is sent as a POST to
// the collection, while a known one is read, changed and sent back as a PUT to its own path.
TEST_F(ServicesDeploy, CreatesThenUpdatesInPlace) {
  auto r = runInProcess(*env, {"services", "deploy", "shop", "registry.example/shop:1.0", "--env",
                               "A=1,B=2", "--secret-env", "S=db/pass"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output carries just the listing of the environment; the confirmation goes to standard
  // error.
  EXPECT_EQ(r.out,
            "Deploying with environment variable(s):\n  A=1\n  B=2\n"
            "Deploying with secret environment variable(s):\n  S=db/pass\n");
  EXPECT_EQ(
      r.err,
      "Deployment of service 'shop' initiated, check its status with `tovra services list`\n");
  auto writes = serviceWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "POST");
  EXPECT_EQ(writes[0].path, "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices");
  json sent = json::parse(writes[0].body);
  EXPECT_EQ(sent["metadata"]["name"], "shop");
  EXPECT_EQ(sent["metadata"]["labels"], (json{{"app.kubernetes.io/part-of", "shop"}}));
  EXPECT_FALSE(sent["metadata"].contains("annotations"));
  // The container's name is sent even though it is empty, and the whole array is compared, so an
  // additional field in the container would fail the test.
  EXPECT_EQ(sent["spec"]["containers"],
            json::parse(R"([{"name": "", "image": "registry.example/shop:1.0", "env": [
                {"name": "A", "value": "1"}, {"name": "B", "value": "2"},
                {"name": "S", "valueFrom": {"secretKeyRef": {"name": "db", "key": "pass"}}}]}])"))
      << sent.dump();
  EXPECT_EQ(sent["spec"]["storeConfig"]["store"]["name"], "main-store");
  EXPECT_FALSE(sent["spec"].contains("resources"));
  EXPECT_FALSE(sent["spec"].contains("resourceSync")) << "new services are global";

  // The platform mounts a secret meanwhile; a second deploy keeps it and
  // drops the environment that was not given again.
  json stored = sent;
  // The extra outer braces make this an array with one object in it, which is the form
  // volumeMounts needs.
  stored["spec"]["containers"][0]["volumeMounts"] = {
      {{"mountPath", "/etc/creds"}, {"secret", {{"secretName", "creds"}}}}};
  stored["spec"]["telemetry"] = {{"tracing", {{"enabled", true}}}};
  stored["apiVersion"] = "tovra.io/v1alpha1";
  stored["kind"] = "TovraService";
  stored["metadata"]["namespace"] = "p1";
  // The update's message names the generation after the write, so starting from 1 is what makes
  // the expected text say generation 2.
  stored["metadata"]["generation"] = 1;
  ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "objects", stored));
  // Drops the POST from the log, so that the single write expected below can only be the update.
  clear();
  r = runInProcess(
      *env, {"services", "deploy", "shop", "registry.example/shop:1.1", "--max-instances", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Update of service 'shop' to generation 2 initiated, check its status with `tovra "
            "services list`\n");
  writes = serviceWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PUT");
  EXPECT_EQ(writes[0].path, "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices/shop");
  sent = json::parse(writes[0].body);
  // The image is replaced and the mount survives, but env is absent: the second command gave no
  // variables, and a deploy replaces the environment instead of merging into the old one.
  EXPECT_EQ(sent["spec"]["containers"], json::parse(R"([{"name": "",
      "image": "registry.example/shop:1.1",
      "volumeMounts": [{"mountPath": "/etc/creds", "secret": {"secretName": "creds"}}]}])"))
      << sent.dump();
  EXPECT_EQ(sent["spec"]["telemetry"], stored["spec"]["telemetry"]);
  EXPECT_EQ(sent["spec"]["resources"], (json{{"autoscaling", {{"maxInstances", 5}}}}));
  EXPECT_EQ(sent["metadata"]["labels"], stored["metadata"]["labels"]);
}

// Naming a region at creation marks the service as regional, whereas the test above shows that no
// resourceSync is written without one. The second deploy then finds the service that the first one
// left on the platform.
TEST_F(ServicesDeploy, ADeployToOneRegionMakesARegionalService) {
  auto r = runInProcess(*env, {"services", "deploy", "shop", "img", "--region", "r2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto writes = serviceWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(json::parse(writes[0].body)["spec"]["resourceSync"], (json{{"mode", "regional"}}));

  // Changing it without naming a region would make it global by accident.
  r = runInProcess(*env, {"services", "deploy", "shop", "img:2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: this is an existing regional resource, either --region is required to specify "
            "which region to configure it in, or --force-global is required to change it to a "
            "global resource\n");
  // The log was not cleared, so the one write counted is still the creation, and the refused
  // deploy added none.
  EXPECT_EQ(serviceWrites().size(), 1u);
}

// A soft-deleted service still occupies its name, so the deploy neither creates nor revives it.
// The advice comes first on standard error and the error line last.
TEST_F(ServicesDeploy, ASoftDeletedServiceGetsTheAdvice) {
  auto r = runInProcess(*env, {"services", "deploy", "gone", "registry.example/gone:2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "A service with name 'gone' already exists and has been deleted.\n"
            "Either run:\n"
            "\n"
            "    tovra service restore gone\n"
            "\n"
            "to restore the service and its data, or run:\n"
            "\n"
            "    tovra service delete gone --hard\n"
            "\n"
            "to permanently delete the service and its data, before running deploy again.\n"
            "Error: service already exists in soft deleted state\n");
  EXPECT_TRUE(serviceWrites().empty());
}

// Each row must fail at a different check with nothing written. The environment is listed only in
// the row that has one and gets past the checks of its arguments, which places the secret format
// check after the listing.
TEST_F(ServicesDeploy, RefusedBeforeAnythingIsWritten) {
  const std::string badImage =
      "Error: The following Docker image path is not valid:\n\nhttps://registry.example/shop\n\n"
      "A common error is to prefix the image path with a URI scheme like 'http' or 'https'.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    // The empty default lets rows that must print nothing leave this column out.
    std::string out{};  // the listing of the environment, ahead of the checks that refuse it
  } cases[] = {
      {"one word", {"shop"}, "Error: please specify a service name and Docker image path\n"},
      {"not a label",
       {"Shop", "img"},
       "Error: Tovra service name: label must consist of lower case alphanumeric characters or "
       "'-', and must start and end with an alphanumeric character\n"},
      {"scheme in the image", {"shop", "https://registry.example/shop"}, badImage},
      {"min above max",
       {"shop", "img", "--min-instances", "11", "--max-instances", "5"},
       "Error: " + kHeading +
           "\t\nmin instances must be less than or equal to 10\t\nmin instances must not be "
           "greater than max instances\n"},
      {"secret without key",
       {"shop", "img", "--secret-env", "S=db"},
       "Error: Invalid secret-env format. The correct format is "
       "MY_VAR1=secret-name/key1,MY_VAR2=secret-name/key2\n",
       "Deploying with secret environment variable(s):\n  S=db\n"},
      {"store that is not there",
       {"shop", "img", "--with-store", "missing"},
       "Error: deployment failed, no store with name 'missing' in project 'p1'\n"},
      {"registry image of another owner",
       {"shop", "tcr.r1.registry.tovra.test/other/img:1"},
       "Error: The container image that you are deploying:\n  "
       "tcr.r1.registry.tovra.test/other/img:1\n\nis "
       "not accessible to the Tovra service you are deploying, which can only pull TCR images "
       "matching:\n  tcr.r1.registry.tovra.test/acme/shop-project/<image>:<tag> \nor\n  "
       "tcr.r1.registry.tovra.test/acme/<image>:<tag>\n\nWhen using tcr images, the region, "
       "organization "
       "and project must match the region, organization and project that the Tovra service is "
       "being deployed to, otherwise the image will fail to pull.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"services", "deploy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    // Standard output must match exactly, but the error is compared by its start, so the rows do
    // not fix what may follow it.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // A region the project does not have is refused before the environment is listed.
  auto unknownRegion =
      runInProcess(*env, {"services", "deploy", "shop", "img", "--env", "A=1", "--region", "r9"});
  EXPECT_EQ(unknownRegion.status, 1);
  EXPECT_EQ(unknownRegion.out, "");
  EXPECT_EQ(unknownRegion.err, "Error: region r9 not found for project\n");
  // Counted once for all runs above, since they share one platform whose log was never cleared.
  EXPECT_TRUE(serviceWrites().empty());
}

// Unlike the table of options, this runs the whole program, so it shows that the listing reaches
// standard output although the command fails, and that both bad names are reported together.
TEST_F(ServicesDeploy, TheEnvironmentIsListedBeforeItsNamesAreRefused) {
  auto r = runInProcess(*env, {"services", "deploy", "svc2", "app:1", "--env", "1X=a,as_b=c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Deploying with environment variable(s):\n  1X=a\n  as_b=c\n");
  EXPECT_EQ(r.err,
            "Error: " + kHeading +
                "\t\nInvalid variable name: 1X (NOTE: It cannot start with a digit, and should "
                "contain only alphanumeric and underscore characters)"
                "\t\nInvalid variable name: as_b (NOTE: It cannot start with the system reserved "
                "prefix \"AS_\" (case insensitive)\n");
  EXPECT_TRUE(serviceWrites().empty());
}

// In an organization's project an image may sit under the organization and project or directly
// under the organization. Both runs deploy shop, so the second updates the service that the first
// created, and each sends one write.
TEST_F(ServicesDeploy, PlatformRegistryImagesOfTheProjectOrItsOrganization) {
  for (const char* image : {"tcr.r1.registry.tovra.test/acme/shop-project/img:1",
                            "tcr.r1.registry.tovra.test/acme/img:1"}) {
    SCOPED_TRACE(image);
    auto r = runInProcess(*env, {"services", "deploy", "shop", image, "--with-no-store"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  auto writes = serviceWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_FALSE(json::parse(writes[0].body)["spec"].contains("storeConfig"));
}

TEST_F(ServicesDeploy, AUsersProjectTakesOnlyImagesUnderTheProject) {
  // Starts over with a project owned by a user, whose registry path begins with dev instead of
  // acme.
  start(deployObjects(), "user");
  auto r =
      runInProcess(*env, {"services", "deploy", "shop", "tcr.r1.registry.tovra.test/dev/img:1"});
  EXPECT_EQ(r.status, 1);
  // The blank line directly after the pattern is part of the check: for an organization a second
  // pattern follows at that point, and here there must be none.
  EXPECT_NE(
      r.err.find("matching:\n  tcr.r1.registry.tovra.test/dev/shop-project/<image>:<tag>\n\n"),
      std::string::npos)
      << r.err;
  r = runInProcess(
      *env, {"services", "deploy", "shop", "tcr.r1.registry.tovra.test/dev/shop-project/img:1"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ServicesDeploy, DefaultStoreByAnnotationThenByName) {
  // Neither store is marked as default, so the choice has to fall back to the default name.
  start({store("default-yugabyte-store", false), store("other", false)});
  auto r = runInProcess(*env, {"services", "deploy", "shop", "img"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto writes = serviceWrites();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(json::parse(writes[0].body)["spec"]["storeConfig"]["store"]["name"],
            "default-yugabyte-store");

  // The array is spelled out because braces around a single JSON value may be taken as that value
  // itself instead of a list of one.
  start(json::array({store("other", false)}));
  r = runInProcess(*env, {"services", "deploy", "shop", "img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no default store configured on project\n");
}

TEST_F(ServicesDeploy, RegionalAPIRefusals) {
  // A project the platform has not approved yet may not read its services.
  ASSERT_TRUE(env->platform().httpControl(
      tests::platform::kRegional, "fail",
      {{"method", "GET"},
       {"path", "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices/shop"},
       {"status", 403},
       {"reason", "Forbidden"},
       {"message", "forbidden"}}));
  auto r = runInProcess(*env, {"services", "deploy", "shop", "img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: the project 'p1' is not yet approved\n")) << r.err;

  // A service that was deployed meanwhile.
  ASSERT_TRUE(env->platform().clearHTTPFailures(tests::platform::kRegional));
  // Reads work again and no service shop exists, so the program goes on to create it and meets the
  // conflict on the POST, as if another deploy had won in between.
  ASSERT_TRUE(env->platform().httpControl(
      tests::platform::kRegional, "fail",
      {{"method", "POST"}, {"status", 409}, {"reason", "AlreadyExists"}, {"message", "exists"}}));
  r = runInProcess(*env, {"services", "deploy", "shop", "img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the service 'shop' has already been deployed\n");
}

TEST_F(ServicesDeploy, AStoredServiceWithoutContainerIsNotUpdated) {
  json broken = object("tovra.io/v1alpha1", "TovraService", "broken");
  // An explicit empty object, as assigning bare braces would store null. The spec is there but has
  // no containers, which is the state under test.
  broken["spec"] = json::object();
  ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "objects", broken));
  auto r = runInProcess(*env, {"services", "deploy", "broken", "img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the service 'broken' has no container to update\n");
  EXPECT_TRUE(serviceWrites().empty());
}

}  // namespace
}  // namespace tovra::cmd
