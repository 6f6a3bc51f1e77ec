#include "lib/engine/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/platform/container_engine_harness.h"
#include "tests/platform/harness.h"

namespace engine {
namespace {

using tests::platform::Harness;
using tests::platform::kContainerEngine;

TEST(ParseHost, Forms) {
  struct Case {
    std::string host, socket, hostPort, error;
  } cases[] = {
      {"unix:///var/run/engine.sock", "/var/run/engine.sock", "", ""},
      {"tcp://127.0.0.1:2376", "", "127.0.0.1:2376", ""},
      {"tcp://engine.example/", "", "engine.example:2375", ""},
      {"tcp://[::1]", "", "[::1]:2375", ""},
      {"tcp://[::1]:4000", "", "[::1]:4000", ""},
      {"unix://", "", "", "invalid container engine host 'unix://': no socket path"},
      {"tcp://", "", "", "invalid container engine host 'tcp://': no address"},
      {"tcp://h:1/path", "", "",
       "invalid container engine host 'tcp://h:1/path': a path is not supported"},
      {"ssh://user@h", "", "",
       "unsupported container engine host 'ssh://user@h': only unix:// and tcp:// are supported"},
      {"/var/run/engine.sock", "", "",
       "unsupported container engine host '/var/run/engine.sock': only unix:// and tcp:// are "
       "supported"},
  };
  for (const Case& c : cases) {
    auto e = ParseHost(c.host);
    if (!c.error.empty()) {
      ASSERT_FALSE(e) << c.host;
      EXPECT_EQ(e.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(e) << c.host << ": " << e.error().text();
    EXPECT_EQ(e->socketPath, c.socket) << c.host;
    EXPECT_EQ(e->hostPort, c.hostPort) << c.host;
  }
}

constexpr const char* kFixture = R"({"containerEngine": {"apiVersion": "1.41", "containers": [
  {"Id": "aaa111", "Names": ["/cart"], "Image": "repo/runtime:1.41.0", "Status": "Up 2 minutes",
   "StartedAt": "2026-03-01T10:00:00.123456789Z",
   "Ports": [{"IP": "0.0.0.0", "PrivatePort": 9000, "PublicPort": 9001, "Type": "tcp"},
             {"PrivatePort": 8558, "Type": "tcp"}]},
  {"Id": "bbb222", "Names": ["/old"], "Image": "repo/runtime:1.0", "State": "exited"},
  {"Id": "ccc333", "Names": ["/console", "/alias"], "Image": "repo/console:1.2.0"}]}})";

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    auto h = Harness::start(kFixture);
    ASSERT_TRUE(h) << h.error().text();
    h_ = std::move(*h);
    setenv("DOCKER_HOST", tests::platform::engineHost(*h_).c_str(), 1);
    unsetenv("DOCKER_API_VERSION");
    unsetenv("DOCKER_TLS_VERIFY");
  }
  void TearDown() override {
    unsetenv("DOCKER_HOST");
    unsetenv("DOCKER_API_VERSION");
  }
  std::vector<std::string> calls() {
    auto c = h_->httpCalls(kContainerEngine);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : std::vector<std::string>{};
  }
  std::unique_ptr<Harness> h_;
};

TEST_F(EngineTest, ListsRunningContainersAtTheNegotiatedVersion) {
  Client client = *Client::FromEnv();
  auto list = client.ContainerList();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const Container& cart = (*list)[0];
  EXPECT_EQ(cart.ID, "aaa111");
  EXPECT_EQ(cart.Names, std::vector<std::string>{"/cart"});
  EXPECT_EQ(cart.Image, "repo/runtime:1.41.0");
  EXPECT_EQ(cart.State, "running");
  EXPECT_EQ(cart.Status, "Up 2 minutes");
  ASSERT_EQ(cart.Ports.size(), 2u);
  EXPECT_EQ(cart.Ports[0].IP, "0.0.0.0");
  EXPECT_EQ(cart.Ports[0].PrivatePort, 9000);
  EXPECT_EQ(cart.Ports[0].PublicPort, 9001);
  EXPECT_EQ(cart.Ports[1].PrivatePort, 8558);
  EXPECT_EQ(cart.Ports[1].PublicPort, 0);
  EXPECT_EQ((*list)[1].Names, (std::vector<std::string>{"/console", "/alias"}));
  // The version is asked once per client.
  ASSERT_TRUE(client.ContainerList(ListOptions{.All = true}));
  EXPECT_EQ(client.Version(), "1.41");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /_ping", "GET /v1.41/containers/json",
                                               "GET /v1.41/containers/json"}));
  auto sent = h_->httpRequests(kContainerEngine);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)[1].query, "");
  EXPECT_EQ((*sent)[2].query, "all=1");
  EXPECT_EQ((*sent)[0].transport, "unix");
}

TEST_F(EngineTest, VersionFromTheEnvironmentIsUsedAsGiven) {
  setenv("DOCKER_API_VERSION", "1.40", 1);
  ASSERT_TRUE(Client::FromEnv()->ContainerList());
  // A version newer than the engine's is the engine's to refuse.
  setenv("DOCKER_API_VERSION", "1.45", 1);
  auto refused = Client::FromEnv()->ContainerList();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "error from the container engine (400): client version 1.45 is too new. Maximum "
            "supported API version is 1.41");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"GET /v1.40/containers/json", "GET /v1.45/containers/json"}));
}

TEST_F(EngineTest, InspectsOneContainer) {
  Client client = *Client::FromEnv();
  auto c = client.ContainerInspect("aaa111");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ID, "aaa111");
  EXPECT_EQ(c->Name, "/cart");
  EXPECT_EQ(c->State.Status, "running");
  EXPECT_TRUE(c->State.Running);
  EXPECT_EQ(c->State.StartedAt, "2026-03-01T10:00:00.123456789Z");

  auto missing = client.ContainerInspect("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "error from the container engine (404): No such container: nope");
  // An identifier stays within its own path segment: escaped, it reaches the
  // engine whole (recorded decoded), neither as a query nor as a path of its own.
  EXPECT_FALSE(client.ContainerInspect("../../_ping?x="));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /_ping", "GET /v1.41/containers/aaa111/json",
                                               "GET /v1.41/containers/nope/json",
                                               "GET /v1.41/containers/../../_ping?x=/json"}));
  auto sent = h_->httpRequests(kContainerEngine);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->back().query, "");
}

TEST_F(EngineTest, EngineFailures) {
  ASSERT_TRUE(h_->httpControl(kContainerEngine, "fail",
                              {{"path", "/v1.41/containers/json"},
                               {"status", 500},
                               {"body", R"({"message": "the engine is busy"})"}}));
  auto failed = Client::FromEnv()->ContainerList();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "error from the container engine (500): the engine is busy");

  // What the engine answers is read to a limit and quoted in part, escaped onto one line.
  struct Case {
    const char* name;
    nlohmann::json rule;
    std::string want;
  } hostile[] = {
      {"a forged line",
       {{"status", 500}, {"body", R"({"message": "busy\r\nfake: line\u001b[2J"})"}},
       "error from the container engine (500): busy\\r\\nfake: line\\x1b[2J"},
      {"a forged line in a text",
       {{"status", 500}, {"body", "busy\r\nfake: line\n"}},
       "error from the container engine (500): busy\\r\\nfake: line"},
      {"a long text",
       {{"status", 503}, {"body", "x"}, {"repeat", 600}},
       "error from the container engine (503): " + std::string(512, 'x') +
           "... (600 bytes in all)"},
      {"a long message",
       {{"status", 500}, {"body", R"({"message": ")" + std::string(600, 'm') + R"("})"}},
       "error from the container engine (500): " + std::string(512, 'm') +
           "... (600 bytes in all)"},
      {"a reply over the limit",
       {{"status", 200}, {"body", "[]"}, {"repeat", (32 << 20) + 1}},
       "the reply of the container engine at " + tests::platform::engineHost(*h_) +
           " is larger than 67108864 bytes"},
      {"a reply without end",
       {{"status", 200}, {"body", std::string(64 << 10, ' ')}, {"endless", true}},
       "the reply of the container engine at " + tests::platform::engineHost(*h_) +
           " is larger than 67108864 bytes"},
  };
  for (const Case& c : hostile) {
    SCOPED_TRACE(c.name);
    nlohmann::json rule = c.rule;
    rule["path"] = "/v1.41/containers/json";
    ASSERT_TRUE(h_->httpControl(kContainerEngine, "fail", rule));
    auto refused = Client::FromEnv()->ContainerList();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.want);
  }

  setenv("DOCKER_TLS_VERIFY", "1", 1);
  auto tls = Client::FromEnv();
  unsetenv("DOCKER_TLS_VERIFY");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text(),
            "the container engine is set up for TLS (DOCKER_TLS_VERIFY), which is not supported");

  std::string socket = h_->dir() + "/none.sock";
  setenv("DOCKER_HOST", ("unix://" + socket).c_str(), 1);
  auto unreachable = Client::FromEnv()->ContainerList();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with(
      "cannot reach the container engine at unix://" + socket + ": "))
      << unreachable.error().text();
}

}  // namespace
}  // namespace engine
