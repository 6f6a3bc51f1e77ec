// The client core against the test platform: call contexts and their
// metadata, the access-token cache, the other tokens, the browser login.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/client/users.h"
#include "tests/client/testenv.h"
#include "tovra/auth/v1alpha/auth.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::client {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Transport;
namespace fs = std::filesystem;

// Full gRPC method paths, written as the platform records them; the tests compare them with a
// recorded request's method or pass them to env.requests to pick out the calls of one method.
constexpr const char* kTrack = "/tovra.users.v1alpha.Users/Track";
constexpr const char* kRenew = "/tovra.auth.v1alpha.Auth/CreateAccessToken";

std::string first(const tests::platform::RecordedRequest& r, const std::string& key) {
  auto v = r.values(key);
  return v.empty() ? "<none>" : v.front();
}

// A whole second, so that expiries stored in whole seconds compare exactly.
Time wholeSecondNow() {
  // The cast cuts the fraction off. With it left in, a time ending in .7 s plus 300 s would be
  // stored without the .7, read back as 299.3 s ahead, and count as due for renewal.
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The dot decides, not the port: "api.tovra.io:443" loses "api." and then ":443", while
// "localhost:8443" and ":443" have a port but no dot and give the fallback text.
TEST(UIBaseURL, FromTheHost) {
  struct Case {
    std::string host, want;
  } cases[] = {
      {"api.tovra.io:443", "https://console.tovra.io"},
      {"api.eu.tovra.io", "https://console.eu.tovra.io"},
      {"localhost:8443", "this is broken"},
      {"", "this is broken"},
      {":443", "this is broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(uiBaseURL(c.host), c.want);
  }
}

// gtest builds a new fixture for each test and each transport, so config changes made through env
// in one test do not carry over to the next.
struct ClientTest : ::testing::TestWithParam<Transport> {
  Env env{GetParam()};
};

// Without an instantiation the TEST_P bodies would not run at all; with this one each runs once
// over gRPC and once over gRPC-Web.
INSTANTIATE_TEST_SUITE_P(Transports, ClientTest,
                         ::testing::Values(Transport::GRPC, Transport::GRPCWeb),
                         testing::transportName);

TEST_P(ClientTest, CallsCarryTheCommandAndTheBearerAccessToken) {
  // One hour is well outside the five-minute renewal window, so no renewal comes first and the
  // single recorded request is the Track call itself.
  ASSERT_TRUE(env.conf->SaveAccessToken("access-u1", std::chrono::system_clock::now() + 1h));
  auto c = env.newClient();
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Track()) << env.err.str();
  auto took = std::chrono::steady_clock::now() - before;
  auto sent = env.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, kTrack);
  EXPECT_EQ(first(sent[0], "cli-command-args"), "tovra projects list");
  // HTTP drops the blanks around a header value.
  EXPECT_EQ(first(sent[0], "cli-command-actual-args"),
            GetParam() == Transport::GRPC ? " projects list " : "projects list");
  // Comparing the whole list also proves that the header is sent once, not only that its first
  // value is right.
  EXPECT_EQ(sent[0].values("authorization"), std::vector<std::string>{"bearer access-u1"});
  // A reverse search limited to position 0 can match only at the start, so this is a prefix test:
  // whatever a transport appends to the user agent is accepted.
  EXPECT_EQ(first(sent[0], "user-agent").rfind("tovra/2.0.61 (linux; amd64)", 0), 0u);
  if (GetParam() == Transport::GRPC) {
    // The call's 10 s, less what passed before the platform saw it, which is at most the time
    // the whole call took, however slow the machine; the server sees the deadline through
    // gRPC's rounding and a clock conversion: a little slack either way.
    ASSERT_TRUE(sent[0].timeoutMs);
    // If the whole call took 1500 ms, the platform must have seen at least 10000 - 1500 - 200 =
    // 8300 ms left.
    EXPECT_GE(*sent[0].timeoutMs,
              10000 - std::chrono::duration_cast<std::chrono::milliseconds>(took).count() - 200);
    EXPECT_LE(*sent[0].timeoutMs, 10200);
  }
}

// Two calls on one client with an expired token must give three requests: one renewal with the
// refresh token, then two Track calls that both carry the renewed token.
TEST_P(ClientTest, AnExpiredTokenIsRenewedOnceAndSaved) {
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  ASSERT_TRUE(env.conf->SaveAccessToken("stale", std::chrono::system_clock::now() - 1min));
  auto c = env.newClient(nullptr, true);
  ASSERT_TRUE(c->Track()) << env.err.str();
  ASSERT_TRUE(c->Track());

  auto sent = env.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, kRenew);
  EXPECT_EQ(sent[0].values("authorization"), std::vector<std::string>{"bearer refresh-u1"});
  EXPECT_EQ(first(sent[0], "cli-command-args"), "tovra projects list");
  std::string fresh = env.conf->GetAccessToken().token;
  EXPECT_TRUE(fresh.starts_with("access-")) << fresh;
  for (int i : {1, 2}) {
    EXPECT_EQ(sent[i].method, kTrack);
    EXPECT_EQ(sent[i].values("authorization"), std::vector<std::string>{"bearer " + fresh});
  }
  // Opening the config anew reads what was written to disk, so a token kept only in the memory of
  // env.conf would fail here.
  auto reread = env.openConfig();
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->GetAccessToken().token, fresh);
  struct stat st {};
  ASSERT_EQ(stat((env.dir.path() + "/cache.yaml").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions. The file holds tokens, so only
  // its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The first Track has to fetch a token and the second finds it cached, so both debug lines must
  // appear in one run.
  EXPECT_NE(env.err.str().find("DEBUG: Access token expired or not set, fetching new token\n"),
            std::string::npos);
  EXPECT_NE(env.err.str().find("DEBUG: Using cached access token\n"), std::string::npos);
}

// Tokens and their debug lines never reach the trace output.
TEST_P(ClientTest, DebugOutputHoldsNoToken) {
  // No access token is stored, so Track has to renew first; the debug output then covers a run
  // that handles both the refresh token and a new access token.
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  auto c = env.newClient(nullptr, true);
  ASSERT_TRUE(c->Track()) << env.err.str();
  std::string out = env.err.str();
  EXPECT_EQ(out.find("refresh-u1"), std::string::npos) << out;
  // This cannot pass by accident with an empty token: searching for an empty string finds it at
  // position 0, which fails the check.
  EXPECT_EQ(out.find(env.conf->GetAccessToken().token), std::string::npos) << out;
  EXPECT_EQ(out.find("bearer"), std::string::npos) << out;
}

// The limit is inclusive on the keeping side: with 300 s left the cached token is still used, with
// 299 s left it is renewed. A token without a stored expiry counts as due.
TEST_P(ClientTest, RenewalAtTheFiveMinuteBoundary) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> expiresIn;  // none: no expiry stored
    bool renews;
  } cases[] = {
      {"exactly five minutes ahead", 300s, false},
      {"one second less", 299s, true},
      {"well ahead", 3600s, false},
      {"no expiry stored", std::nullopt, true},
  };
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clock and expiry start from the same instant. On a running clock, the 300 s case would
    // already have slipped under five minutes by the time the client looks.
    env.now = wholeSecondNow();
    if (k.expiresIn) {
      ASSERT_TRUE(env.conf->SaveAccessToken("access-u1", *env.now + *k.expiresIn));
    } else {
      // Clearing first drops the expiry left by the case before, 3600 s ahead; writing the token
      // alone over it would leave a token that still looks fresh.
      ASSERT_TRUE(env.conf->ClearAccessToken());
      ASSERT_TRUE(env.conf->SetCache("access-token", "access-u1"));
    }
    // The renewals are counted per case, so the requests of earlier cases have to go first.
    ASSERT_TRUE(env.platform->clearRequests());
    auto c = env.newClient();
    auto token = c->GetCachedAccessToken();
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(env.requests(kRenew).size(), k.renews ? 1u : 0u);
    // A kept token is still "access-u1" and a renewed one is not, so the comparison must come out
    // as the opposite of renews.
    EXPECT_EQ(token->token == "access-u1", !k.renews);
  }
}

// Both refresh tokens are available, so the bearer value of the renewal shows which one was
// chosen.
TEST_P(ClientTest, TheEnvironmentTokenWinsOverTheContext) {
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  env.env["TOVRA_TOKEN"] = "refresh-u2";
  auto c = env.newClient();
  ASSERT_TRUE(c->Track());
  auto renewals = env.requests(kRenew);
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].values("authorization"), std::vector<std::string>{"bearer refresh-u2"});
}

TEST_P(ClientTest, WithoutAnyTokenNothingIsSent) {
  auto c = env.newClient();
  auto tracked = c->Track();
  ASSERT_FALSE(tracked);
  // The text has no prefix: the missing-token error passes through Track as it is, and
  // IsAuthTokenMissing still recognises it.
  EXPECT_EQ(tracked.error().text(),
            "the Tovra CLI lacks authentication (use 'tovra auth login' to connect)");
  EXPECT_TRUE(IsAuthTokenMissing(tracked.error()));
  EXPECT_TRUE(env.requests().empty());
}

TEST_P(ClientTest, AFailedRenewalLeavesTheCacheAlone) {
  // The platform refuses this refresh token. The stale access token forces the client to try the
  // renewal with it.
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "revoked"));
  ASSERT_TRUE(env.conf->SaveAccessToken("stale", std::chrono::system_clock::now() - 1min));
  auto c = env.newClient();
  auto tracked = c->Track();
  ASSERT_FALSE(tracked);
  EXPECT_EQ(tracked.error().text(),
            "unable to create token: rpc error: code = Unauthenticated desc = invalid token");
  // The wrapped error keeps the remote error as its cause, so the status code can still be read
  // behind the "unable to create token" text.
  EXPECT_EQ(grpchelper::grpcCode(tracked.error()), grpchelper::Code::Unauthenticated);
  EXPECT_EQ(env.conf->GetAccessToken().token, "stale");
  // The call is given up when the renewal fails; it is not sent with the stale token instead.
  EXPECT_TRUE(env.requests(kTrack).empty());
}

TEST_P(ClientTest, AFailedSaveStopsTheCall) {
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  // A folder where the cache file was cannot be replaced by a file.
  std::string cache = env.dir.path() + "/cache.yaml";
  fs::remove(cache);
  // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it out
  // of the way either.
  fs::create_directories(cache + "/in-the-way");
  auto c = env.newClient();
  auto tracked = c->Track();
  ASSERT_FALSE(tracked);
  // The renewal itself succeeds and only the save fails. That is enough to stop the command: the
  // new token is not used for Track.
  EXPECT_EQ(env.requests(kRenew).size(), 1u);
  EXPECT_TRUE(env.requests(kTrack).empty());
}

TEST_P(ClientTest, ConcurrentCallersRenewOnce) {
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  auto c = env.newClient();
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector does not reallocate, and each thread writes its
  // own element; no lock is needed.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&, i] {
      auto t = c->GetCachedAccessToken();
      got[i] = t ? t->token : t.error().text();
    });
  for (auto& t : threads) t.join();
  // The renewal reads, renews and saves under one mutex: the first thread in fetches the token,
  // and the seven others wait and then find it in the cache.
  EXPECT_EQ(env.requests(kRenew).size(), 1u);
  for (const std::string& g : got) EXPECT_EQ(g, got[0]);
}

TEST_P(ClientTest, OtherTokens) {
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  auto c = env.newClient();
  Time before = std::chrono::system_clock::now();

  auto current = c->GetCurrentToken();
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_EQ(current->token_name(), "users/u1/tokens/refresh/t1");

  auto registry = c->CreateContainerRegistryToken();
  ASSERT_TRUE(registry) << registry.error().text();
  EXPECT_FALSE(registry->first.token().empty());
  EXPECT_GT(registry->second, before + 30min);

  // The first call creates the token and stores it, the second is served from the cache, so the
  // platform sees a single CreateSystemRolesToken.
  auto roles = c->AdminGetCachedSystemRolesToken();
  ASSERT_TRUE(roles) << roles.error().text();
  EXPECT_EQ(c->AdminGetCachedSystemRolesToken().value_or(""), *roles);
  EXPECT_EQ(env.requests("/tovra.admin.v1alpha.Admin/CreateSystemRolesToken").size(), 1u);
  EXPECT_EQ(env.conf->GetSystemRolesToken().token, *roles);

  // These two operations authenticate with the refresh token, not with the access token that
  // ordinary calls such as Track carry.
  for (const char* method : {"/tovra.auth.v1alpha.Auth/GetCurrentToken",
                             "/tovra.auth.v1alpha.Auth/CreateContainerRegistryToken"}) {
    auto sent = env.requests(method);
    ASSERT_EQ(sent.size(), 1u) << method;
    EXPECT_EQ(sent[0].values("authorization"), std::vector<std::string>{"bearer refresh-u1"});
  }

  AccessTokenCredentials creds(*c);
  EXPECT_FALSE(creds.RequireTransportSecurity());
  auto md = creds.GetRequestMetadata(CallContext(), {"https://r1.api.tovra.test"});
  ASSERT_TRUE(md);
  // The spelling differs from the management calls: the key is lower case, as gRPC requires of
  // metadata keys, and the scheme is "Bearer" with a capital. The expected token is read after the
  // call, since the call may have renewed it.
  EXPECT_EQ(*md, (std::map<std::string, std::string>{
                     {"authorization", "Bearer " + env.conf->GetAccessToken().token}}));
}

TEST(CallContexts, MetadataByKind) {
  Env env(Transport::GRPC, "{}");
  ASSERT_TRUE(env.conf->SaveAccessToken("access-u1", std::chrono::system_clock::now() + 1h));
  auto c = env.newClient();
  using grpchelper::Metadata;
  // These values are read from the context before any transport handles them, so the blanks around
  // the actual arguments are still there.
  Metadata command = {{"Cli-Command-Args", "tovra projects list"},
                      {"Cli-Command-Actual-Args", " projects list "}};
  Metadata bearer = {{"Authorization", "bearer access-u1"}};
  // Appends, so a token is expected after the two command entries; a is taken by value and leaves
  // command reusable.
  auto plus = [](Metadata a, const Metadata& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  auto plain = c->contextWithTimeout(3s);
  EXPECT_EQ(plain.get().metadata(), command);
  ASSERT_TRUE(plain.get().deadline());
  // The limit is taken after the context was made, so a deadline of creation time plus 3 s cannot
  // lie beyond it, however slow the machine.
  EXPECT_LE(*plain.get().deadline(), std::chrono::system_clock::now() + 3s);

  auto authed = c->authedContext();
  ASSERT_TRUE(authed);
  EXPECT_EQ(authed->get().metadata(), plus(command, bearer));

  auto bare = c->authedContextWithTimeout(1min);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->get().metadata(), bearer);

  // A cached access token does not stand in for the refresh token: this context needs the refresh
  // token itself.
  auto missing = c->refreshTokenContext();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsAuthTokenMissing(missing.error()));
  // The client already exists at this point, so the next check also shows that the refresh token
  // is looked up when a context is made, not once at construction.
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  auto refresh = c->refreshTokenContext();
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->get().metadata(), plus(command, {{"Authorization", "bearer refresh-u1"}}));

  // A context ends its calls when it goes out of scope.
  CallContext kept = plain.get();
  {
    ScopedContext gone = c->contextWithTimeout(1min);
    // The copy shares the cancellation with gone, so it can still report the cancel after gone has
    // been destroyed.
    kept = gone.get();
  }
  EXPECT_TRUE(kept.cancelled());
}

// Replies that no sound server sends are refused without a crash.
TEST(MalformedReplies, TokensWithoutExpiry) {
  // The canned replies leave out the expiry in three cases, and CreateToken's also lacks the token
  // message beside its value. The fourth has an expiry too far ahead to store.
  Env env(Transport::GRPC, R"({"methods": {
    "/tovra.auth.v1alpha.Auth/CreateAccessToken": {"response": {"token": "t"}},
    "/tovra.auth.v1alpha.Auth/CreateContainerRegistryToken": {"response": {"token": "t"}},
    "/tovra.users.v1alpha.Users/CreateToken": {"response": {"value": "t"}},
    "/tovra.admin.v1alpha.Admin/CreateSystemRolesToken":
        {"response": {"token": "t", "expireTime": "9999-12-31T23:59:59Z"}}}})");
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
  auto c = env.newClient();
  auto renewed = c->GetCachedAccessToken();
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "unable to create token: the reply carries no expiry time");
  // The reply is checked before anything is saved, so the refused token "t" does not reach the
  // cache.
  EXPECT_EQ(env.conf->GetAccessToken().token, "");
  auto registry = c->CreateContainerRegistryToken();
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().text(),
            "unable to create container registry token: the reply carries no expiry time");
  auto user = client::Users(*c).GetUserAccessToken();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().text(), "unable to create token: the reply carries no token");

  // With a fresh access token in the cache no renewal is needed; in this fixture a renewal can
  // only fail.
  ASSERT_TRUE(env.conf->SaveAccessToken("access", std::chrono::system_clock::now() + 1h));
  auto roles = c->AdminGetCachedSystemRolesToken();
  ASSERT_FALSE(roles);
  // A 64-bit count of nanoseconds since 1970 ends in the year 2262, so an expiry in 9999 has to be
  // refused before the conversion overflows.
  EXPECT_EQ(roles.error().text(),
            "unable to create system roles token: the reply's expiry time is out of range");
}

// --- The browser login.

struct LoginTest : ::testing::TestWithParam<Transport> {
  // Decides the latest pending login through the control API after `delay`.
  void decideLater(Env& env, std::string path, nlohmann::json body,
                   std::chrono::milliseconds delay) {
    // Login blocks the test's thread until the decision arrives, so the decision needs a thread of
    // its own. The port is read beforehand and the rest copied, so the thread does not touch env.
    // An earlier decider must be joined first: assigning over a joinable std::thread ends the
    // process.
    decider = std::thread([port = env.platform->ports().http, path, body, delay] {
      std::this_thread::sleep_for(delay);
      httplib::Client http("127.0.0.1", port);
      auto res = http.Post(path, body.dump(), "application/json");
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    });
  }
  // Destroying a joinable std::thread calls std::terminate, so the join is also needed when a
  // failed ASSERT leaves the test early.
  ~LoginTest() override {
    if (decider.joinable()) decider.join();
  }
  std::thread decider;
};

INSTANTIATE_TEST_SUITE_P(Transports, LoginTest,
                         ::testing::Values(Transport::GRPC, Transport::GRPCWeb),
                         testing::transportName);

TEST_P(LoginTest, ApprovedInTheBrowser) {
  Env env(GetParam());
  // The wait outlasts the command timeout: it ends only at the login's
  // expiry. The timeout still leaves the first call time on a loaded machine,
  // where a call has been seen to take more than a second.
  env.timeout = 4s;
  auto c = env.newClient();
  std::string shown;
  auto result =
      client::Users(*c).Login([&](const users::v1alpha::CliLogin& login) -> base::Result<void> {
        shown = login.ui_redirect_url();
        // The approval comes after 5 s, past the 4 s command timeout; a wait bound to that timeout
        // would already have failed.
        decideLater(env, "/control/cli-logins/approve", {{"user", "users/u2"}}, 5000ms);
        return {};
      });
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->userName, "users/u2");
  EXPECT_TRUE(result->refreshToken.starts_with("refresh-")) << result->refreshToken;
  EXPECT_FALSE(shown.empty());

  auto created = env.requests("/tovra.users.v1alpha.Users/CreateCliLogin");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(first(created[0], "cli-command-args"), "tovra projects list");
  // The user is not signed in yet, so the login request goes out without a token, though with the
  // command metadata.
  EXPECT_TRUE(created[0].values("authorization").empty());
  EXPECT_NE(created[0].request.find("\"hostname\""), std::string::npos);
  auto watched = env.requests("/tovra.users.v1alpha.Users/WatchCliLoginResult");
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_TRUE(watched[0].values("cli-command-args").empty());
  EXPECT_TRUE(watched[0].values("authorization").empty());
  if (GetParam() == Transport::GRPC) {
    ASSERT_TRUE(watched[0].timeoutMs);
    // The 4 s command timeout would show as at most about 4000 ms, so a value this high can only
    // come from the login's own expiry; 100 s are left as slack.
    EXPECT_GT(*watched[0].timeoutMs, 500'000);  // the platform's logins last 600 s
  }
}

TEST_P(LoginTest, Outcomes) {
  struct Case {
    const char* name;
    std::string fixture;
    std::function<void(LoginTest&, Env&)> decide;
    // The text the login must fail with, except "DeadlineExceeded", which marks the case where the
    // status code is compared instead.
    std::string error;
  } cases[] = {
      {"denied without a reason", testing::kFixture,
       [](LoginTest& t, Env& e) {
         // A denial with an empty body has no reason, and the message then ends right after "login
         // denied: ", blank included.
         t.decideLater(e, "/control/cli-logins/deny", nlohmann::json::object(), 100ms);
       },
       "login denied: "},
      {"denied", testing::kFixture,
       [](LoginTest& t, Env& e) {
         t.decideLater(e, "/control/cli-logins/deny", {{"reason", "not me"}}, 100ms);
       },
       "login denied: not me"},
      {"left to expire", R"({"management": {"cliLoginLifetimeSeconds": 1}})",
       [](LoginTest&, Env&) {}, "DeadlineExceeded"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Env env(GetParam(), k.fixture);
    auto c = env.newClient();
    auto result =
        client::Users(*c).Login([&](const users::v1alpha::CliLogin&) -> base::Result<void> {
          k.decide(*this, env);
          return {};
        });
    // The next case assigns a new thread to decider, and this case's platform must still be there
    // to answer the post, so the join belongs inside the loop.
    if (decider.joinable()) decider.join();
    ASSERT_FALSE(result);
    if (k.error == "DeadlineExceeded")
      EXPECT_EQ(grpchelper::grpcCode(result.error()), grpchelper::Code::DeadlineExceeded)
          << result.error().text();
    else
      EXPECT_EQ(result.error().text(), k.error);
  }
}

TEST(Login, HostnameAndCallbackFailure) {
  Env env(Transport::GRPC);
  Options options{.errOut = env.err, .out = env.out};
  // Stands for a machine whose host name cannot be read; the login request then carries
  // "localhost".
  options.hostname = [] { return std::optional<std::string>(); };
  auto c = Client::New(tests::platform::Harness::address(env.platform->ports().grpc), true, false,
                       10s, *env.conf, "tovra", false, "2.0.61", "tovra auth login", " auth login ",
                       std::move(options));
  ASSERT_TRUE(c);
  auto result =
      client::Users(*(*c)).Login([](const users::v1alpha::CliLogin&) -> base::Result<void> {
        // An error from the callback ends the login before the wait: it comes back behind
        // "external login failed: " and no watch is opened.
        return base::failf("no browser");
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "external login failed: no browser");
  auto created = env.requests("/tovra.users.v1alpha.Users/CreateCliLogin");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].request, R"({"hostname":"localhost"})");
  EXPECT_TRUE(env.requests("/tovra.users.v1alpha.Users/WatchCliLoginResult").empty());
}

TEST(Login, MalformedReplies) {
  // The expiry has to lie ahead and still fit the clock's range, so that the cases using this
  // reply get as far as the watch.
  std::string login = R"({"name": "clilogins/x", "expireTime": "2099-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    std::string createReply;
    // The messages the watch streams. An empty list ends the stream at once, and a message with
    // neither a token nor a denial is treated the same way: "no reply to login".
    std::string watchEntry;
    std::string error;
  } cases[] = {
      {"no expiry", R"({"name": "clilogins/x"})", R"({"responses": []})",
       "invalid token expiry time: missing timestamp"},
      {"no result", login, R"({"responses": [{"name": "clilogins/x"}]})", "no reply to login"},
      {"no message", login, R"({"responses": []})", "no reply to login"},
      {"token name of one segment", login,
       R"({"responses": [{"token": {"token": {"name": "users"}, "value": "v"}}]})",
       "unexpected user token name 'users' in the login result"},
      {"token of a user", login,
       R"({"responses": [{"token": {"token": {"name": "users/u9/tokens/refresh/x"}, "value": "v"}}]})",
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // In the format string doubled braces become single ones and each lone {} takes a reply, so
    // {{"methods" turns into {"methods" in the fixture.
    Env env(Transport::GRPC,
            fmt::format(
                R"({{"methods": {{"/tovra.users.v1alpha.Users/CreateCliLogin": {{"response": {}}},
                           "/tovra.users.v1alpha.Users/WatchCliLoginResult": {}}}}})",
                k.createReply, k.watchEntry));
    auto c = env.newClient();
    auto result = client::Users(*c).Login(
        [](const users::v1alpha::CliLogin&) -> base::Result<void> { return {}; });
    if (k.error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      // The user is the first two segments of the token's name: "users/u9/tokens/refresh/x" gives
      // "users/u9". A name of one segment, "users", has no user to take and is refused in the case
      // before.
      EXPECT_EQ(result->userName, "users/u9");
      EXPECT_EQ(result->refreshToken, "v");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), k.error);
    }
  }
}

}  // namespace
}  // namespace tovra::client
