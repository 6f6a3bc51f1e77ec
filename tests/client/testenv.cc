/*
 * Gives client tests a platform, a configuration in a directory of its own and clients over gRPC
 * or gRPC-Web. The constructor starts the platform and opens the configuration, and newClient
 * joins the two. The check methods then run a table of operations and compare the errors returned
 * and the requests the platform recorded. Clock and environment variables come from the Env's own
 * members, so a test can set them.
 */
#include "tests/client/testenv.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/internal/client/grpchelper/status.h"

namespace tovra::client::testing {

// With a page size of 2, the three members of p1 take two pages, 2 and 1. The values access-u1 and
// refresh-u1 are the ones checkAll saves and check expects as bearer tokens, so they have to
// change together.
const char* const kFixture = R"({
  "management": {
    "pageSize": 2,
    "regions": [
      {"name": "r1", "endpoint": "https://r1.api.tovra.test", "apiHost": "r1.api.tovra.test"},
      {"name": "r2", "endpoint": "https://r2.api.tovra.test", "apiHost": "r2.api.tovra.test"}
    ],
    "userRegions": [
      {"name": "r1"},
      {"name": "o1-private", "organizationId": "o1"}
    ],
    "users": [
      {"user": {"name": "users/u1", "email": "dev@example.com", "friendlyName": "dev"},
       "password": "pw-u1", "emailVerificationToken": "verify-u1", "systemRoles": ["support"],
       "refreshTokens": [{"id": "t1", "value": "refresh-u1"},
                         {"id": "t2", "value": "refresh-u1-second"},
                         {"id": "t3", "value": "refresh-u1-third"}],
       "accessTokens": [{"value": "access-u1", "expiresInSeconds": 3600}]},
      {"user": {"name": "users/u2", "email": "other@example.com", "friendlyName": "other"},
       "password": "pw-u2", "passwordResetToken": "reset-u2",
       "refreshTokens": [{"id": "t1", "value": "refresh-u2"}],
       "accessTokens": [{"value": "access-u2", "expiresInSeconds": 3600}]},
      {"user": {"name": "users/u3", "email": "third@example.com", "friendlyName": "third"}}
    ],
    "organizations": [
      {"organization": {"name": "organizations/o1", "friendlyName": "acme"},
       "members": [{"principal": "users/u1", "role": "admin", "id": "ob1"},
                   {"principal": "users/u2", "role": "member", "id": "ob2"},
                   {"principal": "users/u3", "role": "member", "id": "ob3"}],
       "domains": [{"name": "organizations/o1/domains/d1", "emailDomain": "acme.test"}]}
    ],
    "projects": [
      {"project": {"name": "projects/p1", "friendlyName": "shop",
                   "userOwner": {"id": "u1", "friendlyName": "dev"}},
       "regions": ["r1", "r2"],
       "members": [{"principal": "users/u1", "role": "owner", "id": "pb1"},
                   {"principal": "users/u2", "role": "member", "id": "pb2"},
                   {"principal": "users/u3", "role": "admin", "id": "pb3"}],
       "invitations": [{"name": "projects/p1/invitations/i1", "email": "a@example.com", "roleId": "member"},
                       {"name": "projects/p1/invitations/i2", "email": "b@example.com", "roleId": "admin"}],
       "dockerCredentials": [{"name": "projects/p1/dockercredentials/c1", "server": "registry.test"}],
       "tokens": [{"id": "s1", "value": "service-p1", "description": "ci"}]},
      {"project": {"name": "projects/p2", "friendlyName": "billing",
                   "organizationOwner": {"id": "o1", "friendlyName": "acme"}},
       "regions": ["r1"],
       "members": [{"principal": "users/u1", "role": "owner"}],
       "broker": {"brokerType": "kafka", "description": "events"}}
    ]
  }
})";

// GoogleTest allows no ASSERT in a constructor, so a failure is recorded and the constructor
// returns early. The test body still runs, then with conf unset and, if the start failed, without
// a platform.
Env::Env(Transport t, const std::string& fixture) : transport(t) {
  auto started = tests::platform::Harness::start(fixture);
  if (!started) {
    ADD_FAILURE() << started.error().text();
    return;
  }
  platform = std::move(*started);
  auto opened = openConfig();
  if (!opened) {
    ADD_FAILURE() << opened.error().text();
    return;
  }
  conf = std::move(*opened);
}

// Each call opens the same two files under dir, so a second configuration can read what the first
// one saved. The functions passed in keep a pointer to this Env, which must therefore outlive the
// configuration.
base::Result<std::unique_ptr<config::Config>> Env::openConfig() {
  config::Options options{
      .now = [this] { return now ? *now : std::chrono::system_clock::now(); },
      .getenv =
          [this](const std::string& name) {
            // Looks only in the test's own map, so the real environment has no influence; an
            // unknown name reads as empty.
            auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
          },
  };
  auto c = TRY(config::Config::New(dir.path() + "/config.yaml", dir.path() + "/cache.yaml", "",
                                   std::move(options)));
  return std::make_unique<config::Config>(std::move(c));
}

// A null `c` means the Env's own configuration. Returns null after a recorded failure, so callers
// have to check the result.
std::unique_ptr<Client> Env::newClient(config::Config* c, bool debug) {
  int port = transport == Transport::GRPC ? platform->ports().grpc : platform->ports().grpcWeb;
  Options options{.errOut = err, .out = out};
  // Reads `now` at each call, so a test can move the clock after the client was made.
  options.now = [this] { return now ? *now : std::chrono::system_clock::now(); };
  auto client =
      Client::New(tests::platform::Harness::address(port), true, transport == Transport::GRPCWeb,
                  timeout, c ? *c : *conf, "tovra", debug, "2.0.61", "tovra projects list",
                  " projects list ", std::move(options));
  if (!client) {
    ADD_FAILURE() << client.error().text();
    return nullptr;
  }
  return std::move(*client);
}

// The text of a gRPC error with status 7, PermissionDenied, and the message that check makes the
// platform send.
const std::string nope = "rpc error: code = PermissionDenied desc = nope";

// Runs the operation twice, first against a forced failure and then for real, so the operation
// must be repeatable.
void Env::check(Client& c, const Op& op) {
  // Only the operation's main method fails; other calls it makes are answered as usual.
  ASSERT_TRUE(platform->fail({.method = op.method, .code = 7, .message = "nope"}));
  auto failed = op.run(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), op.error);
  // Callers branch on the remote status, not on its words.
  EXPECT_EQ(grpchelper::grpcCode(failed.error()), grpchelper::Code::PermissionDenied);
  ASSERT_TRUE(platform->clearFailures());

  // Drops the failed attempt, so that only the second run is examined.
  ASSERT_TRUE(platform->clearRequests());
  auto ok = op.run(c);
  ASSERT_TRUE(ok) << ok.error().text();
  auto sent = requests(op.method);
  ASSERT_FALSE(sent.empty());
  // An operation may call its method more than once; only the last call is compared.
  const auto& last = sent.back();
  // Compared as parsed JSON, so the order of keys and the spacing don't matter.
  EXPECT_EQ(nlohmann::json::parse(last.request), nlohmann::json::parse(op.request));
  std::string bearer = op.auth == Auth::Access    ? "bearer access-u1"
                       : op.auth == Auth::Refresh ? "bearer refresh-u1"
                                                  : "";
  // An operation without authentication must send no header at all, not an empty one.
  EXPECT_EQ(last.values("authorization"),
            bearer.empty() ? std::vector<std::string>{} : std::vector<std::string>{bearer});
  EXPECT_EQ(last.values("cli-command-args"), std::vector<std::string>{"tovra projects list"});
  // HTTP drops the blanks around a header value.
  std::string actual = transport == Transport::GRPC ? " projects list " : "projects list";
  EXPECT_EQ(last.values("cli-command-actual-args"), std::vector<std::string>{actual});
}

// Saves both tokens before making the client, then checks the operations in turn with that one
// client.
void Env::checkAll(const std::vector<Op>& ops) {
  ASSERT_TRUE(conf->SaveRefreshToken("users/u1", "refresh-u1"));
  ASSERT_TRUE(
      conf->SaveAccessToken("access-u1", std::chrono::system_clock::now() + std::chrono::hours(1)));
  auto c = newClient();
  ASSERT_TRUE(c);
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    check(*c, op);
    // An ASSERT in check leaves only check. Going on would run the next operation while the
    // failure rule of this one may still be set.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Needs a client without saved tokens and an empty record of requests, as the last check counts
// requests from any source.
void Env::checkNothingIsSent(Client& c, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    // Operations that need no token would really be sent and spoil the final check.
    if (op.auth == Auth::None) continue;
    SCOPED_TRACE(op.name);
    auto r = op.run(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsAuthTokenMissing(r.error())) << r.error().text();
  }
  EXPECT_TRUE(requests().empty());
}

// An empty method selects all requests. If the record can't be read, the empty result comes with a
// recorded failure, so a check for no requests can't pass unnoticed.
std::vector<tests::platform::RecordedRequest> Env::requests(const std::string& method) {
  auto all = platform->requests();
  if (!all) {
    ADD_FAILURE() << all.error().text();
    return {};
  }
  std::vector<tests::platform::RecordedRequest> out;
  for (auto& r : *all)
    if (method.empty() || r.method == method) out.push_back(std::move(r));
  return out;
}

}  // namespace tovra::client::testing
