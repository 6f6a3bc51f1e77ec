// The container engine's fake as an engine client sees it: the listing's
// filters, the version check and the lookups of one container.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/http/http.h"
#include "tests/platform/container_engine_harness.h"
#include "tests/platform/harness.h"
#include "tests/support/missing_part.h"
#include "tests/support/process.h"

namespace tests::platform {
namespace {

using json = nlohmann::json;

// Status and body of GET `path` over the engine's socket; 0 and the
// transport's error when there is no answer.
std::pair<long, std::string> get(const Harness& h, const std::string& path) {
  // The connection goes to the socket, so the host "engine" only completes the URL and is not
  // looked up.
  auto reply = http::Client().Open({.url = "http://engine" + path, .unixSocket = engineSocket(h)});
  if (!reply) return {0, reply.error().text()};
  // Reads at most 64 MiB (64 << 20 bytes).
  auto body = (*reply)->ReadAll(64 << 20);
  if (!body) return {0, body.error().text()};
  return {(*reply)->Status(), std::move(*body)};
}

// The first name of each listed container, each followed by a space, so that one comparison checks
// both content and order: "/cart /orders ". The body must be a JSON array whose entries have a
// name.
std::string names(const std::string& body) {
  std::string out;
  for (const json& c : json::parse(body)) out += c["Names"][0].get<std::string>() + " ";
  return out;
}

// The fixture is built for the edge cases: abc1 and abc2 share a prefix while def3 stands alone,
// "cart" is part of two names, and each container has another state. abc1 gives no state and must
// come out as running.
TEST(ContainerEngineFake, ListsInspectsAndChecksTheVersion) {
  auto h = Harness::start(R"({"containerEngine": {"apiVersion": "1.40", "containers": [
    {"Id": "abc1", "Names": ["/cart"], "Image": "a"},
    {"Id": "abc2", "Names": ["/orders"], "Image": "b", "State": "exited"},
    {"Id": "def3", "Names": ["/cart-db"], "Image": "c", "State": "paused"}]}})");
  ASSERT_TRUE(h) << h.error().text();
  const Harness& p = **h;
  struct Case {
    std::string path;
    long status;
    std::string names;  // of a listing; the message of a refusal
  } lists[] = {
      {"/containers/json", 200, "/cart "},
      {"/v1.40/containers/json?all=1", 200, "/cart /orders /cart-db "},
      {"/v1.24/containers/json?all=true&filters=" +
           std::string("%7B%22name%22%3A%5B%22cart%22%5D%7D"),
       200, "/cart /cart-db "},
      {"/containers/json?all=1&filters=" +
           std::string("%7B%22status%22%3A%5B%22exited%22%2C%22paused%22%5D%7D"),
       200, "/orders /cart-db "},
      {"/containers/json?filters=%7B%22label%22%3A%5B%22x%22%5D%7D", 400, "invalid filter 'label'"},
      {"/v1.41/containers/json", 400,
       "client version 1.41 is too new. Maximum supported API version is 1.40"},
  };
  // The encoded filters read {"name":["cart"]} and {"status":["exited","paused"]}. The version
  // cases lie on both sides of the served 1.40: 1.24 and 1.40 are answered, 1.41 is refused.
  for (const Case& c : lists) {
    auto [status, body] = get(p, c.path);
    EXPECT_EQ(status, c.status) << c.path << ": " << body;
    if (status == 200)
      EXPECT_EQ(names(body), c.names) << c.path;
    else
      EXPECT_EQ(json::parse(body)["message"], c.names) << c.path;
  }

  auto [pingStatus, pong] = get(p, "/_ping");
  EXPECT_EQ(pingStatus, 200);
  EXPECT_EQ(pong, "OK");
  // By id, by name and by a unique prefix; an ambiguous prefix finds none.
  for (const char* id : {"abc1", "cart", "abc", "def"}) {
    auto [status, body] = get(p, std::string("/v1.40/containers/") + id + "/json");
    // "abc" is the start of two ids, so it must be refused like an unknown one; "def" is the start
    // of one.
    bool found = std::string(id) != "abc";
    EXPECT_EQ(status, found ? 200 : 404) << id << ": " << body;
    if (!found) {
      EXPECT_EQ(json::parse(body)["message"], "No such container: abc");
      continue;
    }
    json record = json::parse(body);
    // "abc1" and "cart" are the same container by id and by name, while "def" leads to def3.
    EXPECT_EQ(record["Name"], std::string(id) == "def" ? "/cart-db" : "/cart") << id;
    // The fixture gives no start time, so this is the default.
    EXPECT_EQ(record["State"]["StartedAt"], "2026-01-01T00:00:00.000000000Z");
  }
  // A paused container keeps its own status but does not count as running.
  auto inspected = json::parse(get(p, "/containers/def3/json").second);
  EXPECT_EQ(inspected["State"], (json{{"Status", "paused"},
                                      {"Running", false},
                                      {"StartedAt", "2026-01-01T00:00:00.000000000Z"}}));
  EXPECT_EQ(inspected["Config"]["Image"], "c");
}

// The engine's own command line asks the versions as it does of a real engine, so that what
// runs it (`auth container-registry configure`) finds an engine here.
TEST(ContainerEngineFake, TheEnginesCommandLineReadsItsVersions) {
  // `command -v` is built into the shell, so it has to be asked through /bin/sh.
  if (testsupport::runProcess({"/bin/sh", "-c", "command -v docker"}).status != 0)
    TOVRA_MISSING_PART() << "the container engine's command line (docker) is not installed";
  auto h = Harness::start(R"({"containerEngine": {"apiVersion": "1.40", "version": "19.03.15"}})");
  ASSERT_TRUE(h) << h.error().text();
  // An empty directory as home and configuration keeps the user's own docker settings out of the
  // run.
  testsupport::TempDir config;
  auto r = testsupport::runProcess(
      {"docker", "version", "--format", "{{.Server.Version}} {{.Server.APIVersion}}"},
      {.env = std::map<std::string, std::string>{{"PATH", std::getenv("PATH")},
                                                 {"HOME", config.path()},
                                                 {"DOCKER_CONFIG", config.path()},
                                                 {"DOCKER_HOST", engineHost(**h)}}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both values differ from the fake's defaults, 20.10.24 and 1.41, so they must have come from
  // the fixture.
  EXPECT_EQ(r.out, "19.03.15 1.40\n") << r.err;
}

// Changes the list through the control routes while the engine runs and looks at it through the
// socket after the changes.
TEST(ContainerEngineFake, TestsStartAndEndContainers) {
  auto h = Harness::start(R"({"containerEngine": {"containers": [
    {"Id": "abc1", "Names": ["/cart"], "Image": "a"}]}})");
  ASSERT_TRUE(h) << h.error().text();
  const Harness& p = **h;
  // A new id is added last; without a state it is running and so shows in the plain listing.
  ASSERT_TRUE(p.httpControl(kContainerEngine, "containers",
                            {{"Id", "con"}, {"Names", {"/console"}}, {"Image", "b"}}));
  // The id abc1 exists already, so this replaces the container where it stands.
  ASSERT_TRUE(p.httpControl(kContainerEngine, "containers",
                            {{"Id", "abc1"}, {"Names", {"/cart2"}}, {"Image", "a"}}));
  // "/cart2" still comes first, which shows that the replacement kept its place.
  EXPECT_EQ(names(get(p, "/containers/json").second), "/cart2 /console ");
  EXPECT_EQ(json::parse(get(p, "/containers/con/json").second)["State"]["Running"], true);
  ASSERT_TRUE(p.httpControl(kContainerEngine, "remove", {{"Id", "abc1"}}));
  EXPECT_EQ(names(get(p, "/containers/json").second), "/console ");
  // The second removal finds nothing, and the 404 makes the control call fail.
  EXPECT_FALSE(p.httpControl(kContainerEngine, "remove", {{"Id", "abc1"}}));
}

}  // namespace
}  // namespace tests::platform
