// The routes commands through the built program against the test platform:
// what each command sends to the region's resource API and to the management
// API, and what it prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"
#include "tests/support/missing_part.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using tests::platform::kRegional;
using namespace servicetest;

// Path of the route collection in namespace p1. A create posts to it; GET, PUT and DELETE go to
// the same path with "/" and the route's name appended.
const std::string kRoutes = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraroutes";
// routesFixture() writes this domain and kIngress into every region, so the expected hosts and
// notices are the same whichever region a command works in.
const std::string kAppsDomain = "r1.apps.tovra.test";
const std::string kIngress = "ingress.r1.tovra.test";
// The notice on stderr after shop.example.com was registered. It ends in a blank line, so the
// command's own "Route created" can be appended to it directly.
const std::string kCreated =
    "Hostname 'shop.example.com' has been added to this project. To provision it, ensure that "
    "this hostname has a CNAME record pointing to:\n" +
    kIngress + "\n\n";

// The digest as the user would make it by hand.
std::string opensslHash(const std::string& password) {
  // The password is handed over as $0 and not pasted into the script, so the shell does not
  // interpret its characters. printf %s adds no newline; one more byte would give another digest.
  auto r = testsupport::runProcess(
      {"sh", "-c", "printf %s \"$0\" | openssl dgst -sha256 -binary | base64", password});
  EXPECT_EQ(r.status, 0) << r.err;
  // base64 ends its output with a newline, which is cut off here. A SHA-256 digest is 32 bytes, 44
  // characters in base64, so it fits on the first line.
  return "sha256:" + r.out.substr(0, r.out.find('\n'));
}

// Works on its own copy of the route and returns it, marked as regional. Routes without this mark
// count as global in the tests below: r0 can be deleted without naming a region, local-route
// cannot.
json regionalRoute(json r) {
  r["spec"]["resourceSync"] = {{"mode", "regional"}};
  return r;
}

// The services fixture, with the regions' apps domain and ingress and two
// hostnames of the project: a generated one and one of the user's.
std::string routesFixture() {
  // fixture() returns JSON text, so it is parsed, extended and written out again for
  // CLIEnv::start.
  json f = json::parse(fixture({
      route("r0", "cart", "known.example.com"),
      regionalRoute(route("local-route", "cart", "shop.r1.apps.tovra.test")),
  }));
  for (json& r : f["management"]["regions"]) {
    r["appsDomainName"] = kAppsDomain;
    r["ingressCnameAddress"] = kIngress;
  }
  // A generated hostname is listed by its first label alone: "shop" stands for
  // shop.r1.apps.tovra.test. The user's own hostname is listed in full.
  // HostsOfTheProjectAreNotRegisteredAgain relies on both forms.
  f["management"]["projects"][0]["project"]["hostnames"] = {
      {{"name", "shop"}, {"isGenerated", true}}, {{"name", "known.example.com"}}};
  return f.dump();
}

// Starts an environment from routesFixture() for each test and gives access to what was recorded
// there: sent() and written() for the resource API, hostnamesAdded() for the management API. The
// records grow until clear() is called.
class Routes : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps googletest from running the test body, so the tests can use env
  // without checking it.
  void SetUp() override {
    auto started = CLIEnv::start(routesFixture(), cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }

  // Empties both records, so that what is read afterwards belongs to the commands run since. The
  // objects that the platform has stored stay.
  void clear() {
    ASSERT_TRUE(env->platform().clearHTTPRequests(kRegional));
    ASSERT_TRUE(env->platform().clearRequests());
  }
  // What the command sent to the resource API, as "METHOD path" lines.
  std::vector<std::string> sent() {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller goes on with an empty list.
    auto got = env->platform().httpCalls(kRegional);
    EXPECT_TRUE(got) << got.error().what();
    return got.value_or(std::vector<std::string>{});
  }
  // The spec of the last object written.
  json written() {
    // Takes the last recorded request, whatever its method, so call this right after the write and
    // before stored() or another command that reads. With nothing recorded the result is null,
    // which equals none of the expected specs.
    auto got = env->platform().httpRequests(kRegional);
    if (!got || got->empty()) return nullptr;
    return json::parse(got->back().body)["spec"];
  }
  // Reads the route back through the CLI itself. That adds a request to the record, so check
  // sent() and written() first. The result has the name at the top level, beside "spec".
  json stored(const std::string& name) {
    auto r = runInProcess(*env, {"routes", "get", name, "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json();
  }
  // One compact JSON text for each CreateHostname request, in the order sent. Comparing the whole
  // hostname object also catches fields that should not be there.
  std::vector<std::string> hostnamesAdded() {
    std::vector<std::string> out;
    for (const json& req : env->sent("CreateHostname")) out.push_back(req["hostname"].dump());
    return out;
  }

  std::unique_ptr<CLIEnv> env;
};

TEST_F(Routes, CreateStoresTheRouteAndRegistersItsHost) {
  clear();
  // The flags cover lists, single values and a credential. "u=p" is split into the user u and the
  // password p, and the password is stored as a hash.
  auto r = runInProcess(
      *env, {"routes", "create", "r1", "--hostname", "shop.example.com", "--path", "/=cart",
             "--path", "/api=cart", "--cors-origin", "https://a.example", "--cors-method", "GET",
             "--http-basic-realm", "shop", "--http-basic-credentials", "u=p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kCreated + "Route created\n");
  // The create does not look for an existing route first. That a name is taken shows in the answer
  // to the POST, as the repeated create at the end of this test does.
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST " + kRoutes}));
  // In these nested braces a list of pairs that begin with a string becomes a JSON object, and
  // other lists become arrays: {"GET"} is ["GET"]. An empty object has to be spelled
  // json::object(), since {} would be null. "tls" is expected even though no TLS flag was given.
  json spec = {
      {"routes",
       {{{"prefix", "/"}, {"route", {{"service", "cart"}}}},
        {{"prefix", "/api"}, {"route", {{"service", "cart"}}}}}},
      {"corsPolicy", {{"allowOrigins", {"https://a.example"}}, {"allowMethods", {"GET"}}}},
      {"host", "shop.example.com"},
      {"tls", json::object()},
      {"validation",
       {{"httpBasic", {{"realm", "shop"}, {"passwordHashes", {{"u", opensslHash("p")}}}}}}}};
  // Compared before stored() is called, because stored() sends a request of its own and written()
  // looks at the last one.
  EXPECT_EQ(written(), spec);
  EXPECT_EQ(hostnamesAdded(), (std::vector<std::string>{R"({"name":"shop.example.com"})"}));

  json got = stored("r1");
  EXPECT_EQ(got["name"], "r1");
  EXPECT_EQ(got["spec"], spec);

  auto detail = runInProcess(*env, {"routes", "get", "r1"});
  ASSERT_EQ(detail.status, 0) << detail.err;
  // Position 0 means that the output has to begin with this text, with nothing printed before it.
  EXPECT_EQ(detail.out.find("TovraRoute: \tr1\nHost: \t\tshop.example.com\n"), 0u) << detail.out;
  EXPECT_NE(detail.out.find("Users: u\n"), std::string::npos) << detail.out;

  auto listed = runInProcess(*env, {"routes", "list", "-o", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> names;
  for (const json& item : json::parse(listed.out)) names.push_back(item["name"]);
  // The list comes sorted by name: the fixture gives r0 before local-route, and the output has
  // them the other way round.
  EXPECT_EQ(names, (std::vector<std::string>{"local-route", "r0", "r1"}));

  auto table = runInProcess(*env, {"routes", "list"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("r1 "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("shop.example.com"), std::string::npos) << table.out;

  auto again = runInProcess(
      *env, {"routes", "create", "r1", "--hostname", "shop.example.com", "--path", "/=cart"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  // The record was not cleared since the first create, so the one request counted here is that
  // create's. The refused create registered nothing.
  EXPECT_EQ(hostnamesAdded().size(), 1u);
}

TEST_F(Routes, CreateWithRegionMakesARegionalRoute) {
  clear();
  auto r = runInProcess(*env, {"routes", "create", "r2", "--region", "r2", "--hostname",
                               "known.example.com", "--path", "/=cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The mode comes from --region alone. The same command without it writes no resourceSync at all,
  // as the expected spec of the test above shows.
  EXPECT_EQ(written()["resourceSync"], json({{"mode", "regional"}}));
}

TEST_F(Routes, UpdateFlagsChangeOneSettingEach) {
  // The host already belongs to the project, so neither this create nor the updates below have a
  // hostname to register.
  ASSERT_EQ(runInProcess(*env, {"routes", "create", "r1", "--hostname", "known.example.com",
                                "--path", "/=cart", "--cors-method", "GET", "--http-basic-realm",
                                "shop", "--http-basic-credentials", "u=p"})
                .status,
            0);
  // The expected spec, changed along with the route. There is no allowOrigins key because no
  // origin was given: an empty list is left out, not written as [].
  json spec = {
      {"routes", {{{"prefix", "/"}, {"route", {{"service", "cart"}}}}}},
      {"corsPolicy", {{"allowMethods", {"GET"}}}},
      {"host", "known.example.com"},
      {"tls", json::object()},
      {"validation",
       {{"httpBasic", {{"realm", "shop"}, {"passwordHashes", {{"u", opensslHash("p")}}}}}}}};
  // Each step acts on the route as the one before left it.
  struct Step {
    std::vector<std::string> flags;
    // Makes on the expected spec the change that the flags should make on the stored route.
    std::function<void(json&)> change;
  };
  // The order matters, since each step builds on the last. Sections that lose their content stay
  // as empty objects: corsPolicy, validation and tls all end as {} and do not disappear.
  const std::vector<Step> steps = {
      {{"--path", "/api=api", "--remove-path", "/"},
       [](json& s) {
         // Adding and removing in one command leaves just the new path: "/" is gone and "/api" now
         // leads to the service api.
         s["routes"] = {{{"prefix", "/api"}, {"route", {{"service", "api"}}}}};
       }},
      {{"--cors-origin", "https://b", "--cors-method", "PUT", "--remove-cors-method", "GET"},
       [](json& s) {
         s["corsPolicy"] = {{"allowOrigins", {"https://b"}}, {"allowMethods", {"PUT"}}};
       }},
      {{"--remove-cors-origin", "https://b", "--remove-cors-method", "PUT"},
       [](json& s) { s["corsPolicy"] = json::object(); }},
      {{"--client-ca-secret", "ca", "--server-certificate-secret", "cert"},
       [](json& s) {
         s["tls"] = {{"clientValidationCa", {{"name", "ca"}}},
                     {"serverCertificate", {{"name", "cert"}}}};
       }},
      {{"--client-certificate-subject", "*.example.com", "--client-certificate-subject", "CN=a*"},
       [](json& s) {
         // A star at the start becomes a suffix match and a star at the end a prefix match, each
         // without the star: "*.example.com" gives hasSuffix ".example.com", "CN=a*" gives
         // hasPrefix "CN=a". The client CA secret was set one step earlier; a create with a
         // subject and no such secret is refused.
         s["validation"]["clientCertificate"] = {
             {"subjectMatches", {{{"hasSuffix", ".example.com"}}, {{"hasPrefix", "CN=a"}}}}};
       }},
      {{"--http-basic-realm", "other"},
       [](json& s) { s["validation"]["httpBasic"]["realm"] = "other"; }},
      {{"--remove-http-basic", "--http-basic-credentials", "v=q"},
       [](json& s) {
         // With a new credential in the same command, --remove-http-basic drops the old user u but
         // keeps the realm "other". Given without one, as in the next step, it removes httpBasic
         // as a whole.
         s["validation"]["httpBasic"]["passwordHashes"] = {{"v", opensslHash("q")}};
       }},
      {{"--remove-client-certificate-subject", "--remove-http-basic"},
       [](json& s) { s["validation"] = json::object(); }},
      {{"--remove-server-certificate-secret"},
       [](json& s) { s["tls"].erase("serverCertificate"); }},
      {{"--remove-client-ca-secret"}, [](json& s) { s["tls"] = json::object(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.flags));
    // Cleared for each step, so that the checks below see the requests of this one update.
    clear();
    std::vector<std::string> args = {"routes", "update", "r1"};
    args.insert(args.end(), step.flags.begin(), step.flags.end());
    auto r = runInProcess(*env, args);
    // ASSERT ends the test here, because the later steps would start from a route that is not in
    // the expected state.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Route updated.\n");
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"GET " + kRoutes + "/r1", "PUT " + kRoutes + "/r1"}));
    // The change is applied to the running spec before the comparison, and stays in it for the
    // next step.
    step.change(spec);
    EXPECT_EQ(written(), spec);
    EXPECT_TRUE(hostnamesAdded().empty());
  }
}

TEST_F(Routes, UpdateKeepsTheSyncModeRules) {
  clear();
  auto r =
      runInProcess(*env, {"routes", "update", "local-route", "--hostname", "known.example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: this is an existing regional resource, either --region is required to specify "
            "which region to configure it in, or --force-global is required to change it to a "
            "global resource\n");
  // The sync mode is known only once the route has been read, so the refusal comes after one GET,
  // and no PUT follows.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutes + "/local-route"}));

  r = runInProcess(*env, {"routes", "update", "local-route", "--force-global", "--path", "/x=x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A forced change to global is written out as a mode. It is not done by dropping resourceSync,
  // although a route created as global has none.
  EXPECT_EQ(written()["resourceSync"], json({{"mode", "global"}}));
}

TEST_F(Routes, RefusedBeforeTheRouteIsRead) {
  // This file is never created. If a command opened it before checking its flags, the error would
  // be about reading the file and not the one expected.
  std::string file = env->home() + "/route.yaml";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Any field flag clashes with a file, those that remove something included. The routes named "n"
  // do not exist and r0 does, so both kinds of command are checked for flags alone.
  const std::vector<Case> cases = {
      {{"create", "n", "--region", "r1", "--force-global", "--hostname", "h", "--path", "/=a"},
       "--region and --force-global cannot be used together"},
      {{"create", "n", "--path", "/=a"}, "parameter --hostname <hostname> is required"},
      {{"create", "n", "--hostname", "h"}, "at least one path must be configured"},
      {{"update", "r0"}, "missing filename or fields to edit"},
      {{"create", "n", "-f", file, "--path", "/=a"},
       "either a filename may be specified, or fields, not both"},
      {{"update", "r0", "-f", file, "--http-basic-realm", "x"},
       "either a filename may be specified, or fields, not both"},
      {{"update", "r0", "--filename", file, "--remove-server-certificate-secret"},
       "either a filename may be specified, or fields, not both"},
      {{"update", "r0", "--client-ca-secret", "ca", "--remove-client-ca-secret"},
       "a client CA secret may either be set, or unset, not both"},
      {{"update", "r0", "--server-certificate-secret", "c", "--remove-server-certificate-secret"},
       "a server certificate secret may either be set, or unset, not both"},
      {{"update", "r0", "--http-basic-credentials", "u=p", "--http-basic-credentials", "u"},
       "--http-basic-credentials must contain an = separated username and password"},
      {{"create", "n", "--hostname", "h", "--path", "/=a", "--client-certificate-subject", "CN=a"},
       "a client certificate subject cannot be set if a client CA secret is not set"},
      // Found while applying the flags, still before anything is written.
      {{"create", "n", "--hostname", "h", "--path", "a=svc"}, "mapped path must begin with /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    clear();
    std::vector<std::string> args = {"routes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so the refusal is the one thing printed there.
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    // Not even a GET: an update with bad flags fails before it asks for the route.
    EXPECT_EQ(sent(), std::vector<std::string>{});
    EXPECT_TRUE(hostnamesAdded().empty());
  }
}

TEST_F(Routes, HostsOfTheProjectAreNotRegisteredAgain) {
  struct Case {
    std::string host;
    std::string notices;
    std::vector<std::string> added;
  };
  // The first host is the generated label "shop" joined to the apps domain, and the second is
  // listed in full, so neither is added. The third lies under the apps domain but has no such
  // label in the project: it brings a warning and is registered all the same.
  const std::vector<Case> cases = {
      {"shop." + kAppsDomain, "", {}},
      {"known.example.com", "", {}},
      {"other." + kAppsDomain,
       "Hostname 'other." + kAppsDomain +
           "' looks like a Tovra generated hostname, but is not part of this project. This route "
           "will not work.\nHostname 'other." +
           kAppsDomain +
           "' has been added to this project. To provision it, ensure that this hostname has a "
           "CNAME record pointing to:\n" +
           kIngress + "\n\n",
       {R"({"name":"other.r1.apps.tovra.test"})"}},
  };
  // Gives the routes the names h0, h1 and h2, since a create under a name already in use is
  // refused.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    clear();
    auto r = runInProcess(*env, {"routes", "create", "h" + std::to_string(n++), "--hostname",
                                 c.host, "--path", "/=cart"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.notices + "Route created\n");
    // One listing of the project's hostnames for each create, which is what tells a known host
    // from a new one.
    EXPECT_EQ(env->sent("ListHostnames").size(), 1u);
    EXPECT_EQ(hostnamesAdded(), c.added);
  }
}

TEST_F(Routes, AFailedRegistrationFailsTheCommandButKeepsTheRoute) {
  // Only the registration is made to fail. The POST of the route goes through, which is the
  // half-done state this test is about.
  ASSERT_TRUE(env->platform().fail({.method = "/tovra.projects.v1alpha.Projects/CreateHostname",
                                    .code = 9,
                                    .message = "hostname taken"}));
  auto r = runInProcess(
      *env, {"routes", "create", "r1", "--hostname", "shop.example.com", "--path", "/=cart"});
  EXPECT_EQ(r.status, 1);
  // The explanation has to come first on stderr, so no "Route created" may stand before it.
  EXPECT_EQ(r.err.find("An error occurred while adding the hostname 'shop.example.com' to the "
                       "project. The route has been stored, but will not be provisioned until the "
                       "hostname is assigned to this project.\n\nError: "),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("hostname taken"), std::string::npos) << r.err;
  // The route is stored before its host is registered, and it is not taken back when the
  // registration fails.
  EXPECT_EQ(stored("r1")["spec"]["host"], "shop.example.com");
}

TEST_F(Routes, DeleteFollowsTheSyncModeOfTheRoute) {
  clear();
  auto r = runInProcess(*env, {"routes", "delete", "local-route"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: this is an existing regional resource, either --region is required to specify "
            "which region to delete the resource in, or --all-regions is necessary to delete the "
            "resource in all regions\n");
  // As with an update, the route is read to learn its mode, and the refusal comes before any
  // DELETE.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutes + "/local-route"}));

  clear();
  r = runInProcess(*env, {"routes", "delete", "local-route", "--region", "r1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Route deleted.\n");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutes + "/local-route",
                                              "DELETE " + kRoutes + "/local-route"}));

  clear();
  // r0 has no sync mode and so counts as global: it needs neither --region nor --all-regions.
  r = runInProcess(*env, {"routes", "delete", "r0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET " + kRoutes + "/r0", "DELETE " + kRoutes + "/r0"}));

  r = runInProcess(*env, {"routes", "get", "r0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  // Deleting a route that is already gone is an error with status 1, not a silent success.
  r = runInProcess(*env, {"routes", "delete", "r0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

// The two regions of the fixture share one resource API, so the route is
// gone for the second region only when the first one failed to delete it.
TEST_F(Routes, DeleteInAllRegionsGoesOnAfterAFailingRegion) {
  // The failure is used up by one DELETE: region r1 gets the 500, and the DELETE for r2 goes
  // through.
  ASSERT_TRUE(env->platform().httpControl(
      kRegional, "fail",
      {{"method", "DELETE"}, {"path", kRoutes + "/local-route"}, {"status", 500}}));
  clear();
  auto r = runInProcess(*env, {"routes", "delete", "local-route", "--all-regions"});
  EXPECT_EQ(r.status, 1);
  // Each region makes its own GET and DELETE. All four requests reach the one shared API, so they
  // appear in a single record, r1's first.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET " + kRoutes + "/local-route", "DELETE " + kRoutes + "/local-route",
                        "GET " + kRoutes + "/local-route", "DELETE " + kRoutes + "/local-route"}));
  EXPECT_NE(r.err.find("Region: r1\nError running command in region r1: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Region: r2\nRoute deleted.\n"), std::string::npos) << r.err;
  // One failed region is enough for exit status 1, and the last message names the regions that
  // failed.
  EXPECT_NE(r.err.find("Error: the command failed in 1 of 2 regions: r1\n"), std::string::npos)
      << r.err;
}

// Replaces what the file held before. The stream is a temporary, closed at the end of the
// statement, so the text is complete on disk before the next command reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A route with every setting, as `routes export` writes it.
const std::string kFullFile = R"(corsPolicy:
  allowMethods:
  - GET
  allowOrigins:
  - https://a.example
host: shop.example.com
routes:
- prefix: /
  route:
    service: cart
- prefix: /api
  route:
    service: api
tls:
  clientValidationCa:
    name: ca
validation:
  clientCertificate:
    subjectMatches:
    - hasSuffix: ".example.com"
  httpBasic:
    passwordHashes:
      u: sha256:FI3pxaekTRnlbNmuGlVL9nhHr7DFj24S+imsfd/KmUA=
    realm: shop
)";

TEST_F(Routes, ExportWritesTheSpecFileThatUpdateReadsBack) {
  std::string file = env->home() + "/full.yaml";
  writeText(file, kFullFile);
  // A regional route: the file keeps no sync mode, and reading it keeps the route's.
  auto r = runInProcess(*env, {"routes", "update", "local-route", "--region", "r1", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(written()["resourceSync"], json({{"mode", "regional"}}));
  r = runInProcess(*env, {"routes", "export", "local-route", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared byte for byte, so kFullFile must keep the order of keys and the quoting that export
  // uses. The output is YAML in spite of -o json, has one more newline at its end, and leaves out
  // the regional mode.
  EXPECT_EQ(r.out, kFullFile + "\n");
  EXPECT_EQ(r.err, "");

  // A created route is regional only with --region.
  writeText(file,
            "host: known.example.com\nroutes:\n- prefix: /\n  route: {service: cart}\n"
            "resourceSync: {mode: regional}\n");
  // The mode in this file is dropped on reading, and without --region nothing puts one back.
  ASSERT_EQ(runInProcess(*env, {"routes", "create", "bare", "-f", file}).status, 0);
  EXPECT_EQ(written().contains("resourceSync"), false);
}

TEST_F(Routes, ExportOfAnEmptySpecHoldsOnlyTLS) {
  // Stores an object that has no spec at all, which the CLI's own create would refuse for lack of
  // a host and a path.
  ASSERT_TRUE(
      env->platform().httpControl(kRegional, "objects",
                                  json{{"apiVersion", "tovra.io/v1alpha1"},
                                       {"kind", "TovraRoute"},
                                       {"metadata", {{"name", "empty"}, {"namespace", "p1"}}}}));
  auto r = runInProcess(*env, {"routes", "export", "empty"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tls: {}\n\n");
}

// Files are read as people write them: keys in other capitals match, keys
// that match nothing and a sync mode are dropped, and what the file leaves
// out is removed from the route.
TEST_F(Routes, AFileReplacesTheWholeSpecLeniently) {
  std::string file = env->home() + "/route.yaml";
  writeText(file,
            "Host: other.example.com\n"
            "ROUTES:\n- prefix: /v2\n  route:\n    Service: cart\n    weight: 3\n"
            "resourceSync:\n  mode: regional\n"
            "colour: blue\n");
  // Gives r0 a CORS policy, so that there is something for the file to remove. It runs before
  // clear(), which keeps its requests out of the checks.
  ASSERT_TRUE(runInProcess(*env, {"routes", "update", "r0", "--cors-origin", "https://a"}).status ==
              0);
  clear();
  auto r = runInProcess(*env, {"routes", "update", "r0", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutes + "/r0", "PUT " + kRoutes + "/r0"}));
  EXPECT_EQ(written(), json({{"routes", {{{"prefix", "/v2"}, {"route", {{"service", "cart"}}}}}},
                             {"host", "other.example.com"},
                             {"tls", json::object()}}));
  // A host that arrives through a file on an update is registered just like one given to create.
  EXPECT_EQ(hostnamesAdded(), (std::vector<std::string>{R"({"name":"other.example.com"})"}));
}

TEST_F(Routes, FilesThatCannotBeReadAreNotWritten) {
  std::string file = env->home() + "/route.yaml";
  struct Case {
    std::string text;  // nothing: no file at all
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Error: unable to read file " + file + ": open " + file},
      {"host: [unclosed\n", "Error: error parsing YAML file " + file + ": "},
      // YAML, but no route's spec.
      {"host:\n  - a\n", "Error: error parsing route from YAML " + file + ": line 2: \"host\""},
      {"- host: a\n", "Error: error parsing route from YAML " + file + ": line 1: the document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this the case with no file would find one left over from an earlier run of the loop.
    std::filesystem::remove(file);
    if (!c.text.empty()) writeText(file, c.text);
    clear();
    auto r = runInProcess(*env, {"routes", "update", "r0", "-f", file});
    EXPECT_EQ(r.status, 1);
    // Just the start of the message is compared; the details that follow it are left open.
    EXPECT_EQ(r.err.find(c.error), 0u) << r.err;
    // The route is fetched before the file is opened, so even a file that does not exist costs one
    // GET.
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutes + "/r0"}));
  }
}

class RoutesEdit : public Routes {
 protected:
  // The editor saves the text it was given to $HOME/given and puts the text of
  // $HOME/next in its place.
  void SetUp() override {
    // The base class comes first: the script goes into the home directory of the environment that
    // it starts.
    Routes::SetUp();
    std::string editor = env->home() + "/editor";
    writeText(editor, "#!/bin/sh\ncat \"$1\" > \"$HOME/given\"\ncat \"$HOME/next\" > \"$1\"\n");
    // The script is run as a program, so it needs the execute permission, which a newly written
    // file does not have.
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    env->env["EDITOR"] = editor;
  }
  // Call this before the edit. Without $HOME/next the script would leave the edited file empty.
  void next(const std::string& text) { writeText(env->home() + "/next", text); }
};

// The editor is a child of the process: the built program runs.
TEST_F(RoutesEdit, TheEditedFileReplacesTheSpec) {
  next(
      "host: edited.example.com\nroutes:\n- prefix: /\n  route:\n    service: cart\n"
      "resourceSync:\n  mode: regional\n");
  clear();
  auto r = env->run({"routes", "edit", "r0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The editor gets the same YAML as an export writes, with "tls: {}" shown though the route sets
  // no TLS, but without the extra newline at the end.
  EXPECT_EQ(
      CLIEnv::read(env->home() + "/given"),
      "host: known.example.com\nroutes:\n- prefix: /\n  route:\n    service: cart\ntls: {}\n");
  EXPECT_EQ(r.err,
            "Hostname 'edited.example.com' has been added to this project. To provision it, "
            "ensure that this hostname has a CNAME record pointing to:\n" +
                kIngress + "\n\nRoute updated.\n");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutes + "/r0", "PUT " + kRoutes + "/r0"}));
  // The mode typed in the editor is dropped, as it is from a file, so r0 stays global.
  EXPECT_EQ(written(), json({{"routes", {{{"prefix", "/"}, {"route", {{"service", "cart"}}}}}},
                             {"host", "edited.example.com"},
                             {"tls", json::object()}}));
}

TEST_F(RoutesEdit, ARegionalRouteNeedsItsRegion) {
  next("host: x\n");
  clear();
  auto r = runInProcess(*env, {"routes", "edit", "local-route"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("this is an existing regional resource"), std::string::npos) << r.err;
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutes + "/local-route"}));
  // The text from next() is never used: the editor did not run, so it left no "given" file and the
  // read yields an empty string.
  EXPECT_EQ(CLIEnv::read(env->home() + "/given"), "");
}

// The question after a refusal in a real terminal, answered No: the error
// ends the command and nothing is written.
TEST_F(RoutesEdit, TextThatIsNotYAMLIsRefusedAndNotWritten) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  next("host: [unclosed\n");
  clear();
  testsupport::TmuxPane pane(env->env, env->argv({"routes", "edit", "r0"}));
  EXPECT_TRUE(pane.shows("Error: error parsing YAML: ")) << pane.screen();
  EXPECT_TRUE(pane.shows("Would you like to edit the descriptor again?")) << pane.screen();
  // Enter alone takes the answer already selected, which is No.
  pane.keys("Enter");
  EXPECT_TRUE(pane.shows("[exit 1]")) << pane.screen();
  // Checked after the pane has shown the exit status, when the program can send nothing more.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kRoutes + "/r0"}));
}

// Someone else changes the object while the editor is open, so that the first write is
// refused as stale: the route r0 and the project's observability settings. The questions need
// the scripted keys of a run in this process, where the editor gets the test's own environment.
class RoutesRacedEdit : public Routes {
 protected:
  const std::string kO11y = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraobservabilities/default";

  void SetUp() override {
    Routes::SetUp();
    json o11y = object("tovra.io/v1alpha1", "TovraObservability", "default");
    // The log level is the text that the sed scripts below look for. The mode is written as
    // global, so that the object can be made regional in the last of these tests.
    o11y["spec"] = {{"logLevel", "debug"}, {"resourceSync", {{"mode", "global"}}}};
    ASSERT_TRUE(env->platform().httpControl(kRegional, "objects", o11y));
    // The same object with another log level. Storing it while the editor is open is what makes
    // the command's first write stale.
    theirO11y = o11y;
    theirO11y["spec"]["logLevel"] = "warn";
  }

  // The editor: the first time it runs, it stores `theirs` behind the command's back; every
  // time, it changes the text with `sedScript`.
  void raceWith(const json& theirs, const std::string& sedScript) {
    std::string theirsFile = dir.path() + "/theirs.json", raced = dir.path() + "/raced";
    std::ofstream(theirsFile) << theirs.dump();
    // The marker tells the script that the race has taken place. Removing it arms the race again,
    // so a test can call raceWith() once for each command.
    std::filesystem::remove(raced);
    std::string editor = dir.path() + "/editor";
    // The marker is made before the upload, so a second run of the editor goes straight to sed.
    // curl -f turns an HTTP error into a failure, and exit 3 then fails the editor: a race that
    // did not happen cannot pass unnoticed.
    std::ofstream(editor) << "#!/bin/sh\nif [ ! -e " << raced << " ]; then\n  : > " << raced
                          << "\n  curl -fsS -H 'Content-Type: application/json' --data-binary @"
                          << theirsFile << " http://127.0.0.1:" << env->platform().ports().http
                          << "/control/regional/objects >/dev/null || exit 3\nfi\nsed -i '"
                          << sedScript << "' \"$1\"\n";
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    env->env["EDITOR"] = editor;
  }

  json theirO11y;
  testsupport::TempDir dir;
};

// After Yes the edit is made again on the object as it now is.
TEST_F(RoutesRacedEdit, AnEditRefusedAsStaleSucceedsWhenTriedAgain) {
  // What `theirs` holds does not match the sed script: it has theirs.example.com, or the level
  // warn. The expected mine.example.com and info therefore show that the second write carries the
  // user's edit and not the other party's value.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    json theirs;
    std::string sedScript;
    json stored;  // the spec that the second attempt writes
  } cases[] = {
      {{"routes", "edit", "r0"},
       kRoutes + "/r0",
       route("r0", "cart", "theirs.example.com"),
       "s/known.example.com/mine.example.com/",
       {{"host", "mine.example.com"},
        {"routes", {{{"prefix", "/"}, {"route", {{"service", "cart"}}}}}},
        {"tls", json::object()}}},
      {{"projects", "observability", "edit"},
       kO11y,
       theirO11y,
       "s/logLevel: debug/logLevel: info/",
       {{"logLevel", "info"},
        {"exporter", json::object()},
        {"metrics", json::object()},
        {"logs", json::object()},
        {"traces", json::object()},
        {"resourceSync", {{"mode", "global"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    raceWith(c.theirs, c.sedScript);
    clear();
    // Enter alone would take No; the j before it moves the selection to Yes.
    auto r = runInProcess(*env, c.args, "j\n");  // Yes, once
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Would you like to edit the descriptor again?"), std::string::npos)
        << r.out;
    // The first PUT is refused as stale. The second GET fetches the object as it now is, and the
    // PUT after it is accepted.
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + c.path, "PUT " + c.path, "GET " + c.path,
                                                "PUT " + c.path}));
    EXPECT_EQ(written(), c.stored);
  }
}

// A global object made regional from the region that is not the primary one: the question
// comes once, before the editor, and its No ends the command there. The No comes first:
// after the Yes the object is regional.
TEST_F(RoutesRacedEdit, TheRegionQuestionComesOnceBeforeTheEditor) {
  const std::vector<std::string> regional = {"--region", "r2", "--force-regional"};
  struct Case {
    std::vector<std::string> args;
    std::string path;
    json theirs;
    std::string sedScript;
  } cases[] = {
      {{"routes", "edit", "r0"},
       kRoutes + "/r0",
       route("r0", "cart", "theirs.example.com"),
       "s/known.example.com/mine.example.com/"},
      {{"projects", "observability", "edit"},
       kO11y,
       theirO11y,
       "s/logLevel: debug/logLevel: info/"},
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), regional.begin(), regional.end());

    raceWith(c.theirs, c.sedScript);
    clear();
    auto no = runInProcess(*env, args, "\n");
    EXPECT_EQ(no.status, 1);
    // The No ends the command as cancelled. It does not count as a failed edit, so there is no
    // offer to edit again.
    EXPECT_TRUE(no.err.ends_with("Error: cancelled\n")) << no.err;
    EXPECT_EQ(no.out.find("Would you like to edit the descriptor again?"), std::string::npos)
        << no.out;
    // The object has to be read before the question, since it is asked only about one that is
    // still global.
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + c.path}));
    // The script creates this marker before anything else, so its absence proves that the editor
    // was never started.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/raced")) << "the editor ran";

    // The No run left the object and the marker untouched, so the same race can be set up again
    // for the Yes run.
    raceWith(c.theirs, c.sedScript);
    clear();
    auto yes = runInProcess(*env, args, "j\nj\n");  // Yes to the region, Yes to edit again
    EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
    // Each question is shown once, and once more with its answer.
    EXPECT_EQ(count(yes.out, "Update regional resource Yes\n"), 1u) << yes.out;
    EXPECT_EQ(count(yes.out, "Would you like to edit the descriptor again? Yes\n"), 1u) << yes.out;
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + c.path, "PUT " + c.path, "GET " + c.path,
                                                "PUT " + c.path}));
    EXPECT_EQ(written()["resourceSync"], json({{"mode", "regional"}}));
  }
}

TEST_F(Routes, ListOfAMissingCollectionIsEmpty) {
  // The failure is set for the collection path. A 404 there is taken as no routes, with status 0
  // and [], whereas a missing single route is an error for get and delete.
  ASSERT_TRUE(env->platform().httpControl(kRegional, "fail",
                                          {{"method", "GET"}, {"path", kRoutes}, {"status", 404}}));
  auto r = runInProcess(*env, {"routes", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json::array());
}

}  // namespace
}  // namespace tovra::cmd
