/*
 * Checks the back-office client against a test platform that records the requests it receives, and
 * then the linking of schema files into descriptors. The tests on the fixture run once over gRPC
 * and once over gRPC-Web: SetUp starts the platform and signs a user in, dial() opens a client,
 * and the test compares replies and recorded requests with what it expects. A test that counts
 * requests clears the record first, since earlier calls are kept in it. The local client and the
 * descriptor tests need no signed-in user and stand outside the fixture.
 */
#include "cli/internal/backoffice/client.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cli/internal/client/client.h"
#include "cli/internal/config/config.h"
#include "tests/platform/harness.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/protocol/discovery.pb.h"

namespace tovra::backoffice {
namespace {

using tests::platform::Harness;
using tests::platform::RecordedRequest;

// The refresh token must be the one SetUp saves, or the user would not count as signed in. The
// empty `backoffice` object is enough to get the sample service with the components, views and
// timers that the tests below expect.
const char* const kFixture = R"({
  "management": {
    "users": [
      {"user": {"name": "users/u1", "email": "dev@example.com"}, "systemRoles": ["support"],
       "refreshTokens": [{"id": "t1", "value": "refresh-u1"}]}
    ]
  },
  "backoffice": {}
})";

// Decides both the port that is dialled and the gRPC-Web flag of the management client; the two
// have to agree.
enum class Transport { GRPC, GRPCWeb };

// A platform with the sample service's back office, and a management client
// of a signed-in user aimed at it.
class BackofficeTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    auto started = Harness::start(kFixture);
    ASSERT_TRUE(started) << started.error().text();
    platform = std::move(*started);
    // Every environment variable reads as empty, so the settings of the machine running the tests
    // cannot change the service domain that the proxy host is checked against.
    auto conf = config::Config::New(dir.path() + "/config.yaml", dir.path() + "/cache.yaml", "",
                                    {.now = {}, .getenv = [](const std::string&) { return ""; }});
    ASSERT_TRUE(conf) << conf.error().text();
    config = std::make_unique<config::Config>(std::move(*conf));
    ASSERT_TRUE(config->SaveRefreshToken("users/u1", "refresh-u1"));
    auto c =
        client::Client::New(address(), true, grpcWeb(), std::chrono::seconds(10), *config, "tovra",
                            false, "2.0.61", "tovra services get", " services get ",
                            client::Options{.errOut = err, .out = err, .now = {}, .hostname = {}});
    ASSERT_TRUE(c) << c.error().text();
    management = std::move(*c);
  }

  bool grpcWeb() const { return GetParam() == Transport::GRPCWeb; }
  // The same address serves as management API and as back-office proxy, so one platform records
  // the calls to both.
  std::string address() const {
    return Harness::address(grpcWeb() ? platform->ports().grpcWeb : platform->ports().grpc);
  }

  // A function that returns a value cannot use ASSERT, so a failed dial is recorded and gives
  // null; callers must assert the pointer before they use it.
  std::unique_ptr<Client> dial(const std::string& service = "shopping-cart",
                               bool systemUser = false) {
    auto c =
        NewClient(*management, address(), names::ProjectName("projects/p1"), service, systemUser);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  // The calls of the back-office packages since the last clear.
  std::vector<RecordedRequest> backofficeCalls() {
    // The record also holds management calls, such as those that fetch tokens. The prefix keeps
    // the calls of both back-office services, as the component package's name begins with it too.
    auto all = platform->requests();
    EXPECT_TRUE(all) << all.error().text();
    std::vector<RecordedRequest> out;
    // After a failure, already reported above, value_or gives an empty list. It returns a copy of
    // its own, which the loop may move from.
    for (auto& r : all.value_or(std::vector<RecordedRequest>{}))
      if (r.method.starts_with("/tovra.backoffice.")) out.push_back(std::move(r));
    return out;
  }

  // Members are destroyed in reverse order, so the management client goes before the streams and
  // the config it was given, and the platform goes last.
  std::unique_ptr<Harness> platform;
  testsupport::TempDir dir;
  std::unique_ptr<config::Config> config;
  std::ostringstream err;
  std::unique_ptr<client::Client> management;
};

INSTANTIATE_TEST_SUITE_P(Transports, BackofficeTest,
                         ::testing::Values(Transport::GRPC, Transport::GRPCWeb),
                         [](const auto& info) {
                           // These become part of the test names, where only letters, digits and
                           // underscores are allowed; hence no hyphen in "grpcweb".
                           return info.param == Transport::GRPC ? "grpc" : "grpcweb";
                         });

TEST_P(BackofficeTest, ProxiedCallsNameTheServiceAndCarryTheBareAccessToken) {
  struct Case {
    const char* name;
    bool systemUser;
    // Only the number of values is compared with the request: none for a user, one for a system
    // user. The text "sys" itself is never checked.
    std::vector<std::string> systemRolesTokens;
  } cases[] = {{"user", false, {}}, {"system user", true, {"sys"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round, or the second would also count the first one's call.
    ASSERT_TRUE(platform->clearRequests());
    auto bo = dial("shopping-cart", c.systemUser);
    ASSERT_TRUE(bo);
    EXPECT_TRUE(bo->ClientConn);
    auto spec = bo->GetDiscoverySpec();
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(spec->service_info().support_library_name(), "tovra-sdk-java");
    EXPECT_EQ(spec->service_info().support_library_version(), "1.4.2");

    auto calls = backofficeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "/tovra.backoffice.BackofficeService/GetDiscoverySpec");
    EXPECT_EQ(calls[0].values("tovra-proxy-host"),
              std::vector<std::string>{"shopping-cart.p1.svc.cluster.local"});
    // This returns the cached token, which is the one the call carried. Equality also shows that
    // no scheme such as "Bearer" is put before it.
    auto access = management->GetCachedAccessToken();
    ASSERT_TRUE(access) << access.error().text();
    EXPECT_EQ(calls[0].values("tovra-proxy-authorization"),
              std::vector<std::string>{access->token});
    // The token travels under the proxy's own key alone, not under the usual authorization key as
    // well.
    EXPECT_TRUE(calls[0].values("authorization").empty());
    EXPECT_EQ(calls[0].values("tovra-system-roles-token").size(), c.systemRolesTokens.size());
    // A back office may take long over its answers: no deadline is sent.
    EXPECT_FALSE(calls[0].timeoutMs.has_value()) << *calls[0].timeoutMs;
  }
}

TEST_P(BackofficeTest, WrappersSendTheirFieldsAndReturnTheReplies) {
  auto bo = dial();
  ASSERT_TRUE(bo);

  auto components = bo->ListComponents();
  ASSERT_TRUE(components) << components.error().text();
  ASSERT_EQ(components->size(), 4u);
  EXPECT_EQ((*components)[0].name(), "sample.cart.ShoppingCartService");

  // The sample component has three ids. A page size of 2 splits them into two calls, and the token
  // of the first must lead to cart-3 and then to an empty token.
  auto ids = bo->ListStatefulComponentIDs("sample.cart.ShoppingCartService", 2, "");
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(ids->items, (std::vector<std::string>{"cart-1", "cart-2"}));
  ASSERT_FALSE(ids->nextPageToken.empty());
  auto rest =
      bo->ListStatefulComponentIDs("sample.cart.ShoppingCartService", 2, ids->nextPageToken);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(rest->items, std::vector<std::string>{"cart-3"});
  EXPECT_EQ(rest->nextPageToken, "");

  auto events =
      bo->ListEventSourcedEvents("sample.cart.ShoppingCartService", "cart-1", false, 1, "");
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->items.size(), 1u);
  EXPECT_EQ(events->items[0].sequence(), 1);
  // With one event to a page, a token that is not empty shows that cart-1 has more events and that
  // the page size was sent.
  EXPECT_FALSE(events->nextPageToken.empty());

  auto state = bo->GetStatefulComponentState("sample.cart.ShoppingCartService", "cart-2");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->id(), "cart-2");

  auto run = bo->GetWorkflowExecution("sample.cart.CheckoutWorkflow", "checkout-1");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status(), "RUNNING");

  auto views = bo->ListViews();
  ASSERT_TRUE(views) << views.error().text();
  EXPECT_EQ(views->size(), 2u);
  auto described = bo->DescribeView("CartsByUserV1");
  ASSERT_TRUE(described) << described.error().text();
  EXPECT_EQ(described->view_id(), "CartsByUserV1");

  // Cleared here so that the two timer calls are the only ones counted below.
  ASSERT_TRUE(platform->clearRequests());
  auto all = bo->ListTimers(10, "", {}, false);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 3u);
  // The days and hours add up to 2030-01-02 10:00 UTC, which the second recorded request must show
  // as "2030-01-02T10:00:00Z".
  auto due = bo->ListTimers(
      10, "expire", std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + std::chrono::hours(10),
      true);
  ASSERT_TRUE(due) << due.error().text();
  EXPECT_TRUE(due->empty());  // the one due by then has not failed
  auto calls = backofficeCalls();
  ASSERT_EQ(calls.size(), 2u);
  // Fields at their default value are left out of the recorded JSON. No name, no bound and no
  // failing-only flag therefore leave just the page size, which also shows that the zero time
  // point was not sent as 1970.
  EXPECT_EQ(calls[0].request, R"({"pageSize":10})");
  EXPECT_EQ(calls[1].request,
            R"({"failingOnly":true,"name":"expire","pageSize":10,"to":"2030-01-02T10:00:00Z"})");
}

TEST_P(BackofficeTest, DropViewIsNeverForcedAndErrorsComeBackUnchanged) {
  auto bo = dial();
  ASSERT_TRUE(bo);
  ASSERT_TRUE(platform->clearRequests());
  auto active = bo->DropView("CartsByUser");
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().text(),
            "rpc error: code = FailedPrecondition desc = view 'CartsByUser' is active");
  EXPECT_TRUE(bo->DropView("CartsByUserV1")) << "an inactive view goes";
  auto calls = backofficeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/tovra.backoffice.BackofficeService/DropView");
  // The name is the whole request: a force flag, had one been set, would show up here.
  EXPECT_EQ(calls[0].request, R"({"name":"CartsByUser"})");

  // Dialling a service that does not exist succeeds, since nothing is sent yet; the platform's
  // answer to the first call is what tells.
  auto missing = dial("no-such-service");
  ASSERT_TRUE(missing);
  auto spec = missing->GetDiscoverySpec();
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().text(),
            "rpc error: code = NotFound desc = service 'no-such-service' not found");
}

TEST_P(BackofficeTest, AMissingTokenFailsTheCallBeforeAnythingIsSent) {
  // Empty values sign the user out after the management client was made. The dial below still
  // succeeds because the token is only looked up when a call is made.
  ASSERT_TRUE(config->SaveRefreshToken("", ""));
  auto bo = dial();
  ASSERT_TRUE(bo);
  ASSERT_TRUE(platform->clearRequests());
  auto spec = bo->GetDiscoverySpec();
  ASSERT_FALSE(spec);
  // Searched for rather than compared, so the call may put words of its own around the token
  // error.
  EXPECT_NE(spec.error().text().find(client::ErrAuthTokenMissing.text()), std::string::npos)
      << spec.error().text();
  EXPECT_TRUE(backofficeCalls().empty());
}

// Whether something accepts connections on the loopback's `port`.
bool listening(int port) {
  int fd = testsupport::DialLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST_P(BackofficeTest, AHostWithoutPortIsDialledOn443) {
  // With nothing on the loopback's port 443 the failure names it.
  if (listening(443)) GTEST_SKIP() << "something listens on port 443 of this machine";
  // The host has no colon and so gets ":443" added. Dialling sends nothing, so the failure, with
  // the full address in its text, comes from the call below.
  auto bo = NewClient(*management, "127.0.0.1", names::ProjectName("projects/p1"), "shop", false);
  ASSERT_TRUE(bo) << bo.error().text();
  auto spec = (*bo)->GetDiscoverySpec();
  ASSERT_FALSE(spec);
  EXPECT_NE(spec.error().text().find("127.0.0.1:443"), std::string::npos) << spec.error().text();
}

TEST_P(BackofficeTest, ARegionWithoutProxyHostIsRefused) {
  auto bo = NewClient(*management, "", names::ProjectName("projects/p1"), "shop", false);
  // Unlike an unreachable host, an empty one already fails in NewClient and gives no client at
  // all.
  ASSERT_FALSE(bo);
  EXPECT_EQ(bo.error().text(), "the region names no back-office proxy host");
}

TEST(LocalBackoffice, ReachesTheRuntimeStraightWithoutCredentials) {
  // There is no management section and no user here, so this passes only if the local client needs
  // no token.
  auto started = Harness::start(R"({"backoffice": {}})");
  ASSERT_TRUE(started) << started.error().text();
  auto& platform = **started;
  std::ostringstream err;
  auto bo = NewLocalClient(Harness::address(platform.ports().grpc), err);
  ASSERT_TRUE(bo) << bo.error().text();
  EXPECT_FALSE((*bo)->ClientConn);
  auto spec = (*bo)->GetDiscoverySpec();
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->service_info().service_name(), "shopping-cart");
  auto calls = platform.requests();
  ASSERT_TRUE(calls) << calls.error().text();
  // The record is not filtered this time: a single request in all means that no token was fetched
  // on the side.
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].transport, "grpc");
  EXPECT_TRUE((*calls)[0].values("tovra-proxy-host").empty());
  EXPECT_TRUE((*calls)[0].values("tovra-proxy-authorization").empty());
}

// --- Descriptor sets.

google::protobuf::RepeatedPtrField<google::protobuf::FileDescriptorProto> files(
    std::vector<std::string> texts) {
  // Each text is parsed into a message newly added at the end, so the set keeps the order of the
  // texts, which the tests below rely on.
  google::protobuf::RepeatedPtrField<google::protobuf::FileDescriptorProto> out;
  for (const auto& t : texts) {
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(t, out.Add())) << t;
  }
  return out;
}

TEST(DescriptorsFromProtos, LinksEachFileAfterItsImportsInInputOrder) {
  // b and c both import a, which comes last; it is built once and shared.
  auto set = files({
      R"(name: "b.proto" package: "t" dependency: "a.proto"
         message_type { name: "B" field { name: "a" number: 1 type: TYPE_MESSAGE type_name: ".t.A" } })",
      R"(name: "c.proto" package: "t" dependency: "a.proto" dependency: "b.proto"
         message_type { name: "C" field { name: "b" number: 1 type: TYPE_MESSAGE type_name: ".t.B" } })",
      R"(name: "a.proto" package: "t" message_type { name: "A" })",
  });
  auto d = DescriptorsFromProtos(set);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->files.size(), 3u);
  // The result follows the input, b, c, a, although a has to be built before b, and b before c.
  EXPECT_EQ(d->files[0]->name(), "b.proto");
  EXPECT_EQ(d->files[1]->name(), "c.proto");
  EXPECT_EQ(d->files[2]->name(), "a.proto");
  // These compare pointers, not names: an import must be the very descriptor listed in `files`, so
  // a.proto cannot have been built twice.
  EXPECT_EQ(d->files[0]->dependency(0), d->files[2]);
  EXPECT_EQ(d->files[1]->dependency(0), d->files[2]);
  EXPECT_EQ(d->files[1]->dependency(1), d->files[0]);
  ASSERT_NE(d->pool->FindMessageTypeByName("t.C"), nullptr);
}

TEST(DescriptorsFromProtos, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {"missing import",
       {R"(name: "a.proto" dependency: "b.proto")", R"(name: "b.proto" dependency: "gone.proto")"},
       "dependency gone.proto of b.proto not found"},
      {"cycle",
       {R"(name: "a.proto" dependency: "b.proto")", R"(name: "b.proto" dependency: "a.proto")"},
       "circular dependency detected in b.proto -> a.proto"},
      {"file importing itself",
       {R"(name: "a.proto" dependency: "a.proto")"},
       "circular dependency detected in a.proto -> a.proto"},
      {"unknown type",
       {R"(name: "a.proto" package: "t"
           message_type { name: "A" field { name: "x" number: 1 type: TYPE_MESSAGE type_name: ".t.X" } })"},
       "a.proto: t.A.x: \".t.X\" is not defined."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DescriptorsFromProtos(files(c.files));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tovra::backoffice
