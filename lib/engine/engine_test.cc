/*
 * Drives the engine client against a harness engine that serves a JSON fixture and records the
 * requests it gets. Most tests configure the client as a user would, through environment variables
 * read by Client::FromEnv, then compare both the returned values and the recorded calls. Those
 * variables belong to the whole process, so the fixture class resets them around each test, and
 * they must be set before the FromEnv call that is meant to see them. Host parsing is tested
 * alone, and the TLS test puts TLS-terminating fronts before the same engine.
 */
#include "lib/engine/engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/platform/container_engine_harness.h"
#include "tests/platform/harness.h"
#include "tests/support/https_server.h"
#include "tests/support/keyfiles.h"
#include "tests/support/process.h"
#include "tests/support/tls_front.h"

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
  // A row with an error text expects a refusal; the other rows expect exactly one of socket and
  // hostPort to be filled.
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

// The engine's 1.41 is below the client's own maximum of 1.43, so negotiation settles on 1.41,
// which the request paths in these tests spell out. Only bbb222 is marked exited, so a plain
// listing holds two containers, aaa111 and ccc333. Port 8558 has no PublicPort, which the client
// reads as 0.
constexpr const char* kFixture = R"({"containerEngine": {"apiVersion": "1.41", "containers": [
  {"Id": "aaa111", "Names": ["/cart"], "Image": "repo/runtime:1.41.0", "Status": "Up 2 minutes",
   "StartedAt": "2026-03-01T10:00:00.123456789Z",
   "Ports": [{"IP": "0.0.0.0", "PrivatePort": 9000, "PublicPort": 9001, "Type": "tcp"},
             {"PrivatePort": 8558, "Type": "tcp"}]},
  {"Id": "bbb222", "Names": ["/old"], "Image": "repo/runtime:1.0", "State": "exited"},
  {"Id": "ccc333", "Names": ["/console", "/alias"], "Image": "repo/console:1.2.0"}]}})";

class EngineTest : public testing::Test {
 protected:
  // Clearing the other variables keeps the developer's own engine settings from changing the
  // version or turning on TLS. A failed assertion here makes the test framework skip the test
  // body, so tests may use h_ without checking it.
  void SetUp() override {
    auto h = Harness::start(kFixture);
    ASSERT_TRUE(h) << h.error().text();
    h_ = std::move(*h);
    setenv("DOCKER_HOST", tests::platform::engineHost(*h_).c_str(), 1);
    unsetenv("DOCKER_API_VERSION");
    unsetenv("DOCKER_TLS_VERIFY");
    unsetenv("DOCKER_CERT_PATH");
  }
  void TearDown() override {
    unsetenv("DOCKER_HOST");
    unsetenv("DOCKER_API_VERSION");
    unsetenv("DOCKER_TLS_VERIFY");
    unsetenv("DOCKER_CERT_PATH");
  }
  // Uses EXPECT because ASSERT returns without a value and works only in void functions. After a
  // failure the caller gets an empty list.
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
  // Refers into `list`, which must outlive it.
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
  // Recorded calls carry the path without its query, so the two listings look alike here; the
  // queries are compared separately below.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /_ping", "GET /v1.41/containers/json",
                                               "GET /v1.41/containers/json"}));
  auto sent = h_->httpRequests(kContainerEngine);
  ASSERT_TRUE(sent);
  // Index 0 is the /_ping, so the listings are at 1 and 2.
  EXPECT_EQ((*sent)[1].query, "");
  EXPECT_EQ((*sent)[2].query, "all=1");
  EXPECT_EQ((*sent)[0].transport, "unix");
}

// A version given by the environment makes negotiate return at once, which is why no /_ping shows
// up among the calls. Each FromEnv reads the environment anew, so the second client sees 1.45.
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

  // The same client is used throughout, so its version is already known and the calls below hold a
  // single /_ping.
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
  // Had the "?" been sent unescaped, the engine would have split off "x=/json" as a query.
  EXPECT_EQ(sent->back().query, "");
}

TEST_F(EngineTest, EngineFailures) {
  // The rule covers the listing's path only. The /_ping before it still succeeds, so the client
  // reaches the failing request at version 1.41.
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
    // Merged with the listing's path in the loop, then handed to the harness as its "fail" rule.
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
  // The quoted part stops at 512 bytes, whether it comes from the "message" field or from the raw
  // body. The oversized reply is "[]" sent 33554433 times, 67108866 bytes in all, just two over
  // the limit. The endless one can end only because the client stops reading.
  for (const Case& c : hostile) {
    SCOPED_TRACE(c.name);
    // The row is const, so the path is added to a copy.
    nlohmann::json rule = c.rule;
    rule["path"] = "/v1.41/containers/json";
    ASSERT_TRUE(h_->httpControl(kContainerEngine, "fail", rule));
    auto refused = Client::FromEnv()->ContainerList();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.want);
  }

  // Nothing has been created at this path, so connect fails with the missing-file error. It is the
  // /_ping of the negotiation that meets it.
  std::string socket = h_->dir() + "/none.sock";
  setenv("DOCKER_HOST", ("unix://" + socket).c_str(), 1);
  auto unreachable = Client::FromEnv()->ContainerList();
  ASSERT_FALSE(unreachable);
  // The socket's own refusal, not the HTTP client's words for the host a socket's request
  // names in its Host header.
  EXPECT_EQ(unreachable.error().text(), "cannot reach the container engine at unix://" + socket +
                                            ": connect: No such file or directory");
  // The temporary stream is closed at the end of this statement, leaving a regular file where a
  // socket is expected.
  std::ofstream(socket) << "no socket";
  auto notSocket = Client::FromEnv()->ContainerList();
  ASSERT_FALSE(notSocket);
  EXPECT_EQ(notSocket.error().text(), "cannot reach the container engine at unix://" + socket +
                                          ": connect: Connection refused");
}

namespace fs = std::filesystem;
using testsupport::HTTPSTestServer;

// Creates the target's folder first, so callers can name folders that don't exist yet. Failures
// throw, which the test framework reports as a failed test.
void copyFile(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A folder of TLS files as the engine's clients keep them.
void writeTLSFolder(const std::string& dir, const std::string& ca, const std::string& cert,
                    const std::string& key) {
  // These three names are the ones LoadTLS looks for in a folder.
  copyFile(ca, dir + "/ca.pem");
  copyFile(cert, dir + "/cert.pem");
  copyFile(key, dir + "/key.pem");
}

// A TCP engine behind mutual TLS: the front asks every client for a
// certificate of the test authority, which also signed its own.
TEST_F(EngineTest, TCPEngineOverMutualTLSFromTheEnvironment) {
  testsupport::TLSFront front({.backendSocket = tests::platform::engineSocket(*h_),
                               .alpn = "http/1.1",
                               .clientCAFile = HTTPSTestServer::caFile()});
  ASSERT_TRUE(front.ok());
  // The same engine behind a certificate the same authority signed, for another name than the
  // one it is reached at.
  testsupport::TLSFront elsewhere({.backendSocket = tests::platform::engineSocket(*h_),
                                   .alpn = "http/1.1",
                                   .clientCAFile = HTTPSTestServer::caFile(),
                                   .certFile = HTTPSTestServer::otherNameCertFile(),
                                   .keyFile = HTTPSTestServer::otherNameKeyFile()});
  ASSERT_TRUE(elsewhere.ok());
  testsupport::KeyFiles other;  // an authority and a client the front knows nothing of
  testsupport::TempDir dir;
  // Each stranger folder has one wrong part, so that each side's check is tested alone:
  // stranger-ca makes the client distrust the engine, and stranger-client makes the engine's front
  // refuse the client.
  const std::string good = dir.path() + "/good", strangerCA = dir.path() + "/stranger-ca",
                    strangerClient = dir.path() + "/stranger-client", home = dir.path() + "/home";
  writeTLSFolder(good, HTTPSTestServer::caFile(), HTTPSTestServer::clientCertFile(),
                 HTTPSTestServer::clientKeyFile());
  writeTLSFolder(strangerCA, other.path("ca.crt"), HTTPSTestServer::clientCertFile(),
                 HTTPSTestServer::clientKeyFile());
  writeTLSFolder(strangerClient, HTTPSTestServer::caFile(), other.path("rsa.crt"),
                 other.path("rsa.key"));
  // The fallback folder, used when DOCKER_TLS_VERIFY is set without DOCKER_CERT_PATH.
  writeTLSFolder(home + "/.docker", HTTPSTestServer::caFile(), HTTPSTestServer::clientCertFile(),
                 HTTPSTestServer::clientKeyFile());
  const std::string engine = "tcp://" + front.host();
  const char* savedHome = getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string oldHome = savedHome ? savedHome : "";
  setenv("HOME", home.c_str(), 1);

  struct Case {
    const char* name;
    const char* verify;      // DOCKER_TLS_VERIFY; null: unset
    std::string certPath;    // DOCKER_CERT_PATH; empty: unset
    bool lists;              // else the error says the engine cannot be reached
    bool otherName = false;  // the engine behind `elsewhere`
  } cases[] = {
      {"verified, with the client's certificate", "1", good, true},
      {"the folder in the home directory when only verification is asked", "1", "", true},
      {"an engine the given authority did not sign", "1", strangerCA, false},
      {"not verified without DOCKER_TLS_VERIFY, as the engine's clients do", nullptr, strangerCA,
       true},
      {"a client certificate the engine does not know", "1", strangerClient, false},
      {"no TLS at all: a TLS port takes no plain text", nullptr, "", false},
      {"a certificate of the authority for another name", "1", good, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = c.otherName ? "tcp://" + elsewhere.host() : engine;
    const std::string unreachable = "cannot reach the container engine at " + at + ": ";
    setenv("DOCKER_HOST", at.c_str(), 1);
    c.verify ? setenv("DOCKER_TLS_VERIFY", c.verify, 1) : unsetenv("DOCKER_TLS_VERIFY");
    c.certPath.empty() ? unsetenv("DOCKER_CERT_PATH")
                       : setenv("DOCKER_CERT_PATH", c.certPath.c_str(), 1);
    // All rows share one engine, so the record is emptied to leave calls() with this row's
    // requests only.
    ASSERT_TRUE(h_->clearHTTPRequests(kContainerEngine));
    int before = front.handshakes();
    auto client = Client::FromEnv();
    // Creating the client succeeds even in the rows that can't connect: the files are all
    // readable, and nothing is sent before the listing.
    ASSERT_TRUE(client) << client.error().text();
    auto list = client->ContainerList();
    if (c.lists) {
      ASSERT_TRUE(list) << list.error().text();
      EXPECT_EQ(list->size(), 2u);
      EXPECT_EQ(calls(), (std::vector<std::string>{"GET /_ping", "GET /v1.41/containers/json"}));
      // Each request opens its own connection, so the /_ping and the listing make two handshakes.
      EXPECT_EQ(front.handshakes(), before + 2);
    } else {
      ASSERT_FALSE(list);
      // Only the start is compared, since the rest is the HTTP client's description of the
      // failure.
      EXPECT_TRUE(list.error().text().starts_with(unreachable)) << list.error().text();
      EXPECT_EQ(calls(), std::vector<std::string>{});
      // For the row that goes to `elsewhere` this count can't move, so there the error and the
      // empty call list are what matter.
      EXPECT_EQ(front.handshakes(), before);
    }
  }
  // The last row left the variable pointing at `elsewhere`.
  setenv("DOCKER_HOST", engine.c_str(), 1);

  // The files are read before anything is sent.
  fs::remove(good + "/key.pem");
  // LoadTLS reads ca.pem first, then checks cert.pem and key.pem. The folder without a key
  // therefore gets as far as key.pem, while the bad authority and the empty folder both fail at
  // ca.pem.
  std::ofstream(strangerCA + "/ca.pem") << "not a certificate\n";
  fs::create_directories(dir.path() + "/empty");
  struct Refused {
    std::string certPath;
    std::string want;
  } refused[] = {
      {good, "cannot read the container engine's TLS file " + good +
                 "/key.pem: No such file or directory"},
      {strangerCA, "cannot read the container engine's TLS file " + strangerCA + "/ca.pem: "},
      {dir.path() + "/empty", "cannot read the container engine's TLS file " + dir.path() +
                                  "/empty/ca.pem: No such file or directory"},
  };
  setenv("DOCKER_TLS_VERIFY", "1", 1);
  for (const Refused& r : refused) {
    setenv("DOCKER_CERT_PATH", r.certPath.c_str(), 1);
    auto client = Client::FromEnv();
    ASSERT_FALSE(client) << r.certPath;
    EXPECT_TRUE(client.error().text().starts_with(r.want)) << client.error().text();
  }
  // DOCKER_TLS_VERIFY is still "1" from above, so TLS is wanted but no folder can be derived.
  unsetenv("DOCKER_CERT_PATH");
  unsetenv("HOME");
  auto homeless = Client::FromEnv();
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().text(),
            "DOCKER_TLS_VERIFY is set, and neither DOCKER_CERT_PATH nor HOME names the folder of "
            "its files");
  // TearDown doesn't touch HOME, so it is put back here.
  setenv("HOME", oldHome.c_str(), 1);

  // The local socket is spoken to as it is, whatever TLS the environment sets up.
  setenv("DOCKER_HOST", tests::platform::engineHost(*h_).c_str(), 1);
  // This folder was refused above for a TCP engine. Success now shows that the TLS files aren't
  // even opened for a Unix socket.
  setenv("DOCKER_CERT_PATH", (dir.path() + "/empty").c_str(), 1);
  auto local = Client::FromEnv()->ContainerList();
  ASSERT_TRUE(local) << local.error().text();
}

}  // namespace
}  // namespace engine
