// `container-registry` through the built program against the test platform's registry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/registry_test_fixture.h"
#include "tests/platform/cli_env.h"
#include "tests/platform/container_registry_harness.h"

namespace tovra::cmd {
namespace {

namespace tp = tests::platform;
using json = nlohmann::json;

// Holds one test's platform and the registry host on it. googletest makes a new fixture object for
// each test, so recorded requests and deleted images don't carry over from one test to the next.
// Within a test they do add up: a second command sees what the first one changed.
struct ContainerRegistry : ::testing::Test {
  std::unique_ptr<tp::CLIEnv> env;
  std::string host;

  void SetUp() override { start(true); }

  // Replaces the whole environment, so a test that calls this again gets a new host and an empty
  // request record. The old environment is destroyed by reset() before the new one starts. A
  // failed ASSERT leaves only this function; when that happens inside SetUp, googletest skips the
  // test body.
  void start(bool withRegions) {
    env.reset();
    auto started = tp::CLIEnv::start(registryFixture(withRegions), {.user = kMe});
    ASSERT_TRUE(started) << started.error().text();
    env = std::move(*started);
    // The program talks HTTPS to the registry, whose certificate comes from the test platform's
    // own authority. Without this variable the TLS check would refuse each request before any
    // expectation about it could hold. It is set after the move, because the file belongs to the
    // running platform.
    env->env["SSL_CERT_FILE"] = tp::registryCAFile(env->platform());
    auto h = tp::registryHost(env->platform());
    ASSERT_TRUE(h) << h.error().text();
    host = *h;
  }

  // Gives each recorded request as method and path without the query, such as "GET /auth", in the
  // order sent. EXPECT is used because ASSERT doesn't compile in a function that returns a value;
  // if reading the record fails, the test is marked failed and goes on with an empty list.
  std::vector<std::string> calls() {
    auto c = env->platform().httpCalls(tp::kContainerRegistry);
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(std::vector<std::string>{});
  }
  // The same requests in full, for checks on the query, the decoded parameters and the headers.
  std::vector<tp::HTTPRequest> sent() {
    auto r = env->platform().httpRequests(tp::kContainerRegistry);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::vector<tp::HTTPRequest>{});
  }
  // Requests pile up across runs, so this has to come before a command whose requests are counted
  // from zero.
  void clear() { ASSERT_TRUE(env->platform().clearHTTPRequests(tp::kContainerRegistry)); }
};

TEST_F(ContainerRegistry, ListImagesOfAHostOrARepository) {
  auto r = runInProcess(*env, {"container-registry", "list-images", "--hostname", host});
  ASSERT_EQ(r.status, 0) << r.err;
  // One path to a line, as the registry holds it: "&" and "=" are not escaped on output.
  EXPECT_EQ(r.out, "acme/cart/api\nacme/shop&x=1/odd\nacme/shop/web\nacme/shop/worker\n");
  // The list is a single request that carries the Basic credentials itself; unlike list-tags, it
  // fetches no token first.
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /management/list"});
  auto req = sent();
  ASSERT_EQ(req.size(), 1u);
  // With only a hostname the path parameter is left out, not sent empty.
  EXPECT_EQ(req[0].query, "");
  EXPECT_TRUE(req[0].header("authorization").value_or("").starts_with("Basic "));

  // A trailing "/" is dropped from the syntax check, not from the path.
  clear();
  r = runInProcess(*env, {"cr", "list-image", "--repository", host + "/acme/shop/", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out),
            json::parse(R"({"images": ["acme/shop/web", "acme/shop/worker"]})"));
  ASSERT_EQ(sent().size(), 1u);
  // The whole map is compared, so an extra parameter fails as well as a wrong one. The parentheses
  // around the map are needed: the preprocessor would otherwise split the macro's arguments at the
  // commas inside the braces.
  EXPECT_EQ(sent()[0].params, (std::map<std::string, std::string>{{"path", "/acme/shop/"}}));

  // The repository is one query value, whatever it holds.
  clear();
  r = runInProcess(*env, {"cr", "list-images", "--repository", host + "/acme/shop&x=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "acme/shop&x=1/odd\n");
  ASSERT_EQ(sent().size(), 1u);
  // Unescaped, the query would decode to two parameters, path "/acme/shop" and x "1", and the map
  // would not match.
  EXPECT_EQ(sent()[0].params, (std::map<std::string, std::string>{{"path", "/acme/shop&x=1"}}));
}

TEST_F(ContainerRegistry, RefusedBeforeAnyRegistryRequest) {
  // The user's hosts as the messages print them, in brackets and in this order. The expected
  // errors are compared whole, so a change of order or separator fails here.
  const std::string hosts = "[" + host + ", us.registry.tovra.test]";
  struct Case {
    std::vector<std::string> args;
    // The complete message, without the "Error: " in front and the newline at the end that the
    // loop adds.
    std::string error;
  } cases[] = {
      {{"list-images"},
       "please input the parameter '--hostname <hostname>' from the following host list " + hosts +
           ", or input the parameter '--repository <repository>'"},
      {{"list-images", "--hostname", host, "--repository", host + "/acme"},
       "the parameter '--hostname <hostname>' cannot work with the parameter '--repository "
       "<repository>'"},
      {{"list-images", "--repository", host + "/acme/shop/web"},
       "repository should be in syntax '<hostname>/<org>/<project>' or "
       "'<hostname>/<user>/<project>' or '<hostname>/<org>'"},
      {{"list-images", "--repository", host},
       "repository should be in syntax '<hostname>/<org>/<project>' or "
       "'<hostname>/<user>/<project>' or '<hostname>/<org>'"},
      {{"list-images", "--repository", "evil.test/acme/shop"},
       "the repository 'evil.test/acme/shop' is invalid. It needs to start with the host " + hosts},
      {{"list-images", "--hostname", "evil.test"},
       "the host 'evil.test' is invalid. Please try " + hosts},
      {{"list-tags"}, "please specify an image name"},
      {{"list-tags", host + "/web"},
       "invalid image path: " + host +
           "/web. Please check available image paths with 'tovra container-registry list "
           "--hostname <hostname>'"},
      {{"delete-image", host + "/acme/shop/web", "more"}, "unexpected argument: more"},
      // The registry credentials go to no host outside the user's regions.
      {{"list-tags", "evil.test/acme/shop/web"},
       "the image hostname 'evil.test' is unknown. The following is a list of known TCR "
       "hostnames, " +
           hosts},
      {{"delete-image", "evil.test/acme/shop/web:1.0"},
       "the image hostname 'evil.test' is unknown. The following is a list of known TCR "
       "hostnames, " +
           hosts},
  };
  for (const Case& c : cases) {
    // The table leaves out the command word, so it goes in front here.
    std::vector<std::string> args = {"container-registry"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
  }
  // Checked once, after the loop: the record is never cleared in this test, so a request made by
  // any of the cases would still show.
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(ContainerRegistry, ListTagsWithAPullToken) {
  auto r = runInProcess(*env, {"container-registry", "list-tags", host + "/acme/shop/web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1.0\nlatest\n");
  // The order matters: the token from /auth has to be in hand before the tags can be asked for.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /auth", "GET /v2/acme/shop/web/tags/list"}));
  auto req = sent();
  ASSERT_EQ(req.size(), 2u);
  // The token is asked for this one repository and for pull alone, so listing tags never holds a
  // right to push or delete.
  EXPECT_EQ(req[0].params, (std::map<std::string, std::string>{
                               {"service", "tovra-container-registry-authorization"},
                               {"scope", "repository:acme/shop/web:pull"}}));
  // The test registry spells the token from the scope. Seeing it here proves that the reply of
  // /auth was used, and that the Basic credentials were not sent on to this path.
  EXPECT_EQ(req[1].header("authorization"), "Bearer pull-acme/shop/web");

  // Path segments are escaped: "&" and "=" stay inside the segment.
  clear();
  r = runInProcess(*env, {"cr", "list-tag", host + "/acme/shop&x=1/odd", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"name": "acme/shop&x=1/odd", "tags": ["1"]})"));

  // A registry error comes back with its status and body.
  r = runInProcess(*env, {"cr", "list-tags", host + "/acme/shop/gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: HTTP Error: 404 Not Found - 404 page not found\n");
}

// Each road to the registry reads its reply to a limit, and an error quotes a bounded part of
// what the registry said.
TEST_F(ContainerRegistry, HostileRepliesAreBounded) {
  const std::string image = host + "/acme/shop/web";
  const std::vector<std::string> listImages = {"cr", "list-images", "--hostname", host};
  const std::vector<std::string> listTags = {"cr", "list-tags", image};
  // The URL as the error quotes it, with the scope "repository:acme/shop/web:pull" escaped: ":"
  // becomes %3A and "/" becomes %2F.
  const std::string tokenURL =
      "https://" + host +
      "/auth?service=tovra-container-registry-authorization&scope=repository%3Aacme%2Fshop%2Fweb"
      "%3Apull";
  const std::string bad = "Error: HTTP Error: 500 Internal Server Error - ";
  // The limit is 64 MiB. The cases below repeat a two-byte body (32 << 20) + 1 times, which makes
  // 67108866 bytes, the first even size past it.
  const std::string tooLarge = "\": the reply is larger than 67108864 bytes\n";
  // 88 characters more than the 512 that an error quotes.
  const std::string x600 = std::string(600, 'x');
  // Small as text, many times larger parsed.
  std::string manyValues = "{\"images\": [\"\"";
  // With the string already in the array this makes 1048577 of them, past the bound of 1048576
  // values. The text is only about 3 MB, far below the byte limit, so nothing but the count can
  // refuse it.
  for (int i = 0; i < (1 << 20); ++i) manyValues += ",\"\"";
  manyValues += "]}";
  // As many records as the bound lets pass: each read once, however many precede it.
  std::string manyRecords = "{\"images\": [{}";
  // Gives 1048574 empty records. The array and the object around them bring the total to exactly
  // 1048576 values, so the count lets the reply through and the error is about the contents of
  // "images".
  for (int i = 2; i < (1 << 20) - 1; ++i) manyRecords += ",{}";
  manyRecords += "]}";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Tells the platform which path to spoil and what to answer there; "repeat" multiplies the
    // body, so "x" with 50 << 10 is a reply of 51200 bytes.
    json rule;
    std::string err;
  } cases[] = {
      {"a long error of the list",
       listImages,
       {{"path", "/management/list"}, {"status", 500}, {"body", "x"}, {"repeat", 50 << 10}},
       bad + std::string(512, 'x') + "... (51200 bytes in all)\n"},
      {"a long error of the token",
       listTags,
       {{"path", "/auth"}, {"status", 500}, {"body", "x"}, {"repeat", 50 << 10}},
       bad + std::string(512, 'x') + "... (51200 bytes in all)\n"},
      {"a long error of the tags",
       listTags,
       {{"path", "/v2/acme/shop/web/tags/list"}, {"status", 500}, {"body", x600}},
       bad + std::string(512, 'x') + "... (600 bytes in all)\n"},
      {"a list over the limit",
       listImages,
       {{"path", "/management/list"}, {"status", 200}, {"body", "  "}, {"repeat", (32 << 20) + 1}},
       "Error: Get \"https://" + host + "/management/list" + tooLarge},
      {"a token over the limit",
       listTags,
       {{"path", "/auth"}, {"status", 200}, {"body", "  "}, {"repeat", (32 << 20) + 1}},
       "Error: Get \"" + tokenURL + tooLarge},
      {"tags over the limit",
       listTags,
       {{"path", "/v2/acme/shop/web/tags/list"},
        {"status", 200},
        {"body", "  "},
        {"repeat", (32 << 20) + 1}},
       "Error: Get \"https://" + host + "/v2/acme/shop/web/tags/list" + tooLarge},
      {"a list of too many values",
       listImages,
       {{"path", "/management/list"}, {"status", 200}, {"body", manyValues}},
       "Error: invalid reply from the registry: more than 1048576 values\n"},
      {"a list of many records",
       listImages,
       {{"path", "/management/list"}, {"status", 200}, {"body", manyRecords}},
       "Error: invalid reply from the registry: \"images\"\n"},
      {"a reply that is no record",
       listImages,
       {{"path", "/management/list"}, {"status", 200}, {"body", "\"" + x600 + "\""}},
       "Error: invalid reply from the registry: \"" + std::string(511, 'x') +
           "... (602 bytes in all)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the run it is meant for. The tags cases come after cases that spoil /auth and
    // still need a good token from it, so a rule must not outlast its own case.
    ASSERT_TRUE(env->platform().httpControl(tp::kContainerRegistry, "fail", c.rule));
    auto r = runInProcess(*env, c.args);
    EXPECT_EQ(r.status, 1);
    // Together with the size check below this covers the start and the length of the message,
    // while a failure prints no more than 2000 characters of either side.
    EXPECT_EQ(r.err.substr(0, 2000), c.err.substr(0, 2000));
    EXPECT_EQ(r.err.size(), c.err.size());
  }

  // A reply that is not JSON is quoted in part by the parser's error.
  ASSERT_TRUE(env->platform().httpControl(
      tp::kContainerRegistry, "fail",
      {{"path", "/management/list"}, {"status", 200}, {"body", "\"" + x600}}));
  // The body is an opening quote and 600 characters with no closing quote, so parsing fails at the
  // end of the input.
  auto r = runInProcess(*env, listImages);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: [json.exception.parse_error.101] parse error")) << r.err;
  // The body alone is 601 bytes, so an error that quoted all of it could not pass.
  EXPECT_LT(r.err.size(), 600u) << r.err;
}

TEST_F(ContainerRegistry, DeleteATagOrTheWholeImage) {
  auto r = runInProcess(*env, {"container-registry", "delete-image", host + "/acme/shop/web:1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "acme/shop/web:1.0 has been deleted\n");
  // Deletion goes out as one request without a token step, and the tag travels inside the path
  // parameter.
  EXPECT_EQ(calls(), std::vector<std::string>{"DELETE /management/delete"});
  EXPECT_EQ(sent()[0].params, (std::map<std::string, std::string>{{"path", "/acme/shop/web:1.0"}}));
  r = runInProcess(*env, {"cr", "list-tags", host + "/acme/shop/web"});
  // Read back from the registry: only the named tag went, the image and its other tag remain.
  EXPECT_EQ(r.out, "latest\n");

  // Without a tag every tag goes, and nothing asks first.
  r = runInProcess(*env, {"cr", "delete-image", host + "/acme/shop/worker", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"image": "acme/shop/worker"})"));
  r = runInProcess(*env, {"cr", "list-images", "--repository", host + "/acme/shop"});
  // The other image of the project is untouched, while the one deleted without a tag is gone from
  // the list.
  EXPECT_EQ(r.out, "acme/shop/web\n");

  // A reply that does not name what was deleted confirms nothing.
  for (const char* body : {"{}", R"({"image": null})", R"({"image": ""})", R"({"other": "x"})"}) {
    SCOPED_TRACE(body);
    // The status stays 200, so the body alone has to make the command fail.
    ASSERT_TRUE(env->platform().httpControl(
        tp::kContainerRegistry, "fail",
        {{"path", "/management/delete"}, {"status", 200}, {"body", body}}));
    r = runInProcess(*env, {"cr", "delete-image", host + "/acme/shop/web:latest"});
    EXPECT_EQ(r.status, 1);
    // Nothing may reach stdout, where a script would take it for a confirmation.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: invalid reply from the registry: no \"image\"\n");
  }
}

// The regions and organizations come from the platform's own services, which is why the registry's
// record is still empty at the end.
TEST_F(ContainerRegistry, ListAndPrintTheRegistries) {
  for (const char* use : {"list", "print"}) {
    SCOPED_TRACE(use);
    auto r = runInProcess(*env, {"container-registry", use});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(host), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("us.registry.tovra.test"), std::string::npos) << r.out;
    // The blanks on both sides match the name as a column of its own, not as part of a longer word
    // or path.
    EXPECT_NE(r.out.find(" acme "), std::string::npos) << r.out;
  }
  // Without the organizations the regions still print, as they are.
  ASSERT_TRUE(env->platform().fail(
      {.method = "/tovra.organizations.v1alpha.Organizations/ListOrganizations", .code = 14}));
  auto r = runInProcess(*env, {"cr", "print"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(host), std::string::npos) << r.out;
  // Shows that the failure set above really took effect; otherwise the test would pass without
  // trying the fallback.
  EXPECT_EQ(r.out.find(" acme "), std::string::npos) << r.out;
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(ContainerRegistry, AUserWithoutRegions) {
  // Throws away the environment that SetUp made and starts one whose user has no regions.
  start(false);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"cr", "list-images", "--hostname", "x"},
        std::vector<std::string>{"cr", "delete-image", "x/acme/shop/web"}}) {
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    // The host "x" is unknown too, but the missing regions are reported first: there is no list of
    // hosts to check it against or to offer.
    EXPECT_EQ(r.err, "Error: could not retrieve container registry host: no region found\n");
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovra::cmd
