// The same calls over each transport against the test platform: TLS gRPC,
// plain-text gRPC and gRPC-Web.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli/internal/client/grpchelper/reply_items.h"
#include "tests/e2e/platform_env.h"
#include "tovra/projects/v1alpha/projects.tovra.pb.h"
#include "tovra/users/v1alpha/users.tovra.pb.h"

namespace tests::e2e {
namespace {

namespace gh = tovra::client::grpchelper;
namespace projects = tovra::projects::v1alpha;
namespace users = tovra::users::v1alpha;
using namespace std::chrono_literals;
using tests::platform::Ports;

// One way to reach the platform. The port is a member pointer because the table below is built
// before the platform starts, when no port number is known; the tests apply it to
// platform().ports().
struct Transport {
  const char* name;
  bool grpcWeb;
  bool insecure;
  int Ports::*port;
  const char* recordedAs;
};

// gRPC-Web runs without TLS here, so its credentials see an http address like the plain row's.
const Transport kTransports[] = {
    {"tls", false, false, &Ports::grpcTLS, "grpc-tls"},
    {"plain", false, true, &Ports::grpc, "grpc"},
    {"web", true, true, &Ports::grpcWeb, "grpc-web"},
};

class Credentials : public gh::PerRPCCredentials {
 public:
  base::Result<std::map<std::string, std::string>> GetRequestMetadata(
      const gh::CallContext&, const std::vector<std::string>& uri) override {
    this->uri = uri;
    return std::map<std::string, std::string>{{"X-Test-Credential", "c1"}};
  }
  // Returning true would make the plain-text connection refuse the call, as the PlainText test
  // shows.
  bool RequireTransportSecurity() const override { return false; }
  std::vector<std::string> uri;
};

const std::string kGetProject = "/tovra.projects.v1alpha.Projects/GetProject";
const std::string kWatchUser = "/tovra.users.v1alpha.Users/WatchUser";
const std::string kListProjects = "/tovra.projects.v1alpha.Projects/ListProjects";
// Long enough to be sent gzipped over gRPC-Web (above 40 bytes).
const std::string kProjectName = "projects/" + std::string(60, 'p');

class TransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  // The platform is shared by the whole binary, so what earlier tests recorded or made fail is
  // cleared first. Nothing here asks for seeded replies to be cleared, so a test seeds the ones it
  // depends on.
  void SetUp() override {
    ASSERT_TRUE(platform().clearRequests());
    ASSERT_TRUE(platform().clearFailures());
    creds_ = std::make_shared<Credentials>();
    auto conn =
        gh::Dial(platform().address(platform().ports().*GetParam().port), GetParam().insecure,
                 GetParam().grpcWeb, "tovra/2.0.61 (linux; amd64)", false, err_, {creds_});
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    conn_ = *conn;
  }

  // The two command headers carry different text so that a swap shows up. Keys are written in
  // mixed case here and looked up in lower case, the form HTTP/2 requires for header names.
  static gh::CallContext commandContext() {
    gh::CallContext ctx = gh::CallContext::withTimeout(10s);
    ctx.appendMetadata("Cli-Command-Args", "tovra projects get");
    ctx.appendMetadata("Cli-Command-Actual-Args", "tovra project get p1");
    ctx.appendMetadata("Authorization", "bearer access-token");
    return ctx;
  }

  // On a failed fetch it marks the test as failed and returns an empty list, so a test that
  // expects no requests can't pass by accident.
  std::vector<tests::platform::RecordedRequest> recorded() {
    auto r = platform().requests();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(std::vector<tests::platform::RecordedRequest>{});
  }

  // Declared before conn_, and so destroyed after it: the connection was given this stream and the
  // credentials.
  std::ostringstream err_;
  std::shared_ptr<Credentials> creds_;
  std::shared_ptr<gh::Connection> conn_;
};

// Seeds a reply, makes one call, then checks it from both ends: the parsed reply at the client and
// the request as the platform recorded it.
TEST_P(TransportTest, UnaryCallCarriesDeadlineAndMetadata) {
  std::string reply = R"({"response": {"name": ")" + kProjectName +
                      R"(", "friendlyName": "one", "description": ")" + std::string(80, 'd') +
                      R"("}})";
  ASSERT_TRUE(platform().respond(kGetProject, reply));
  projects::GetProjectRequest req;
  req.set_name(kProjectName);
  auto project = projects::ProjectsClient(conn_).GetProject(commandContext(), req);
  ASSERT_TRUE(project.has_value()) << project.error().text();
  EXPECT_EQ(project->name(), kProjectName);
  EXPECT_EQ(project->friendly_name(), "one");

  auto calls = recorded();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.method, kGetProject);
  EXPECT_EQ(call.transport, GetParam().recordedAs);
  EXPECT_EQ(call.request, R"({"name":")" + kProjectName + R"("})");
  EXPECT_EQ(call.values("cli-command-args"), std::vector<std::string>{"tovra projects get"});
  EXPECT_EQ(call.values("cli-command-actual-args"),
            std::vector<std::string>{"tovra project get p1"});
  EXPECT_EQ(call.values("authorization"), std::vector<std::string>{"bearer access-token"});
  EXPECT_EQ(call.values("x-test-credential"), std::vector<std::string>{"c1"});
  ASSERT_EQ(call.values("user-agent").size(), 1u);
  // Only the start is compared, because gRPC adds its own name and version after the caller's
  // text.
  EXPECT_TRUE(call.values("user-agent")[0].starts_with("tovra/2.0.61 (linux; amd64)"));
  std::string scheme = GetParam().insecure ? "http://" : "https://";
  // The credentials are asked about the full method URL: scheme, address, then the method path,
  // with https for the TLS row and http for the other two.
  EXPECT_EQ(creds_->uri,
            std::vector<std::string>{
                scheme + platform().address(platform().ports().*GetParam().port) + kGetProject});
  // kProjectName has 9 + 60 = 69 bytes, above the 40-byte threshold, so the web request must
  // arrive gzipped. The deadline is checked just for the native gRPC rows.
  if (GetParam().grpcWeb) {
    EXPECT_EQ(call.values("content-type"), std::vector<std::string>{"application/grpc-web+proto"});
    EXPECT_EQ(call.values("grpc-encoding"), std::vector<std::string>{"gzip"});
  } else {
    ASSERT_TRUE(call.timeoutMs.has_value());
    // The deadline travelled, no later than the client's ten seconds: the server's view of it
    // passes through gRPC's rounding of the timeout it sends and a conversion between clocks,
    // so it can exceed them a little. How much of it is left on arrival depends on the load.
    EXPECT_GT(*call.timeoutMs, 0);
    EXPECT_LE(*call.timeoutMs, 10200);
  }
  EXPECT_EQ(err_.str(), "");
}

TEST_P(TransportTest, ServerStreamDeliversEveryMessageThenEnds) {
  // 64-bit integers are strings in protobuf's JSON form, hence the quoted sequence numbers here
  // and in the recorded request.
  ASSERT_TRUE(
      platform().respond(kWatchUser, R"({"responses": [{"name": "users/u1", "sequence": "1"},
                                     {"name": "users/u1", "sequence": "2", "tokenDeleted": ")" +
                                         std::string(50, 't') + R"("}]})"));
  users::WatchUserRequest req;
  req.set_from_sequence(7);
  auto stream = users::UsersClient(conn_).WatchUser(commandContext(), req);
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  std::vector<int64_t> seqs;
  while (true) {
    auto ev = stream->Recv();
    // Recv has three outcomes: an error, a message, or success with an empty value, which marks
    // the end of the stream.
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    if (!*ev) break;
    seqs.push_back((*ev)->sequence());
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2}));
  // Reading past the end has to report the end again, not an error.
  auto again = stream->Recv();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  auto calls = recorded();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kWatchUser);
  EXPECT_EQ(calls[0].request, R"({"fromSequence":"7"})");
  EXPECT_EQ(calls[0].values("cli-command-args"), std::vector<std::string>{"tovra projects get"});
}

TEST_P(TransportTest, EmptyStreamEndsAtOnce) {
  ASSERT_TRUE(platform().respond(kWatchUser, R"({"responses": []})"));
  auto stream = users::UsersClient(conn_).WatchUser(commandContext(), {});
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  auto ev = stream->Recv();
  ASSERT_TRUE(ev.has_value()) << ev.error().text();
  EXPECT_FALSE(ev->has_value());
}

TEST_P(TransportTest, PlatformStatusReachesTheCaller) {
  ASSERT_TRUE(platform().respond(kGetProject,
                                 R"({"status": {"code": 5, "message": "project not found"}})"));
  // Status codes 5 and 7, used in this test, are gRPC's NotFound and PermissionDenied.
  auto project = projects::ProjectsClient(conn_).GetProject(commandContext(), {});
  ASSERT_FALSE(project.has_value());
  EXPECT_EQ(project.error().text(), "rpc error: code = NotFound desc = project not found");
  EXPECT_EQ(gh::grpcCode(project.error()), gh::Code::NotFound);

  // A stream that fails after its first message delivers the message first.
  ASSERT_TRUE(platform().respond(
      kWatchUser, R"({"responses": [{"sequence": "1"}], "status": {"code": 7, "message": "no"}})"));
  auto stream = users::UsersClient(conn_).WatchUser(commandContext(), {});
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  auto first = stream->Recv();
  ASSERT_TRUE(first.has_value() && first->has_value()) << first.error().text();
  auto second = stream->Recv();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "rpc error: code = PermissionDenied desc = no");

  // Depends on no test in this binary seeding a reply for ContactUs.
  auto unseeded = users::UsersClient(conn_).ContactUs(commandContext(), {});
  ASSERT_FALSE(unseeded.has_value());
  EXPECT_EQ(gh::grpcCode(unseeded.error()), gh::Code::Unimplemented);
}

// A reply within the message cap whose items would cost hundreds of times its bytes once parsed
// (2 bytes an empty project) is refused before it is parsed, on every transport.
TEST_P(TransportTest, AReplyOfTooManyItemsIsRefusedUnparsed) {
  // One project here plus kMaxReplyItems more makes one over the limit, 262145 in all. At two
  // bytes each that is about 512 KiB, so the item count is what gets the reply refused, not its
  // size.
  std::string reply = R"({"response": {"projects": [{})";
  for (std::size_t i = 0; i < gh::kMaxReplyItems; ++i) reply += ",{}";
  reply += "]}}";
  ASSERT_TRUE(platform().respond(kListProjects, reply));
  auto listed = projects::ProjectsClient(conn_).ListProjects(commandContext(), {});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(),
            "rpc error: code = ResourceExhausted desc = the reply message holds more than 262144 "
            "items");
}

TEST_P(TransportTest, DeadlineAndCancellationEndTheCall) {
  ASSERT_TRUE(platform().respond(kGetProject, R"({"response": {}})"));
  tests::platform::Failure slow;
  slow.method = kGetProject;
  slow.delayMs = 3000;
  // The delay has to apply to more than one call, since the deadline and the cancellation below
  // both rely on it. The next SetUp clears it.
  slow.times = 0;
  ASSERT_TRUE(platform().fail(slow));
  projects::ProjectsClient client(conn_);

  // The platform answers after its delay: a call that failed did not wait for the answer.
  auto late = client.GetProject(gh::CallContext::withTimeout(200ms), {});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(gh::grpcCode(late.error()), gh::Code::DeadlineExceeded) << late.error().text();

  // Ten seconds is longer than the 3000 ms delay, so the deadline can't end this call and Canceled
  // must come from the other thread.
  gh::CallContext ctx = gh::CallContext::withTimeout(10s);
  // The thread holds a copy of ctx, so cancelling a copy must also cancel the call made with the
  // original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto cancelled = client.GetProject(ctx, {});
  // Joined before the checks: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(gh::grpcCode(cancelled.error()), gh::Code::Canceled) << cancelled.error().text();

  // A context cancelled before the call sends nothing.
  ASSERT_TRUE(platform().clearRequests());
  auto never = client.GetProject(ctx, {});
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(gh::grpcCode(never.error()), gh::Code::Canceled);
  EXPECT_TRUE(recorded().empty());
}

// Dials its own connection, since the fixture's one carries working credentials. Dial succeeds
// because the credentials are asked at call time; their error has no gRPC status, so it is
// reported as Unknown, and no request reaches the platform.
TEST_P(TransportTest, FailingCredentialsFailTheCall) {
  class Broken : public gh::PerRPCCredentials {
    base::Result<std::map<std::string, std::string>> GetRequestMetadata(
        const gh::CallContext&, const std::vector<std::string>&) override {
      return base::failf("the Tovra CLI lacks authentication");
    }
    bool RequireTransportSecurity() const override { return false; }
  };
  auto conn = gh::Dial(platform().address(platform().ports().*GetParam().port), GetParam().insecure,
                       GetParam().grpcWeb, "tovra/test", false, err_, {std::make_shared<Broken>()});
  ASSERT_TRUE(conn.has_value());
  auto reply = projects::ProjectsClient(*conn).GetProject(commandContext(), {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text(),
            "rpc error: code = Unknown desc = the Tovra CLI lacks authentication");
  EXPECT_TRUE(recorded().empty());
}

// grpc++ refuses call credentials on a plain-text channel; ours are added by
// the transport itself, which keeps that refusal for credentials that ask for it.
TEST(PlainText, RefusesCredentialsThatRequireTLS) {
  struct Secure : gh::PerRPCCredentials {
    base::Result<std::map<std::string, std::string>> GetRequestMetadata(
        const gh::CallContext&, const std::vector<std::string>&) override {
      return std::map<std::string, std::string>{{"authorization", "secret"}};
    }
    bool RequireTransportSecurity() const override { return true; }
  };
  // This test has no fixture, so it clears the record itself; otherwise earlier requests would
  // break the empty check at the end.
  ASSERT_TRUE(platform().clearRequests());
  std::ostringstream err;
  auto conn = gh::Dial(platform().address(platform().ports().grpc), true, false, "tovra/test",
                       false, err, {std::make_shared<Secure>()});
  ASSERT_TRUE(conn.has_value());
  // The refusal comes at the call, not at Dial, and before anything is sent.
  auto reply = projects::ProjectsClient(*conn).GetProject(gh::CallContext::withTimeout(10s), {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(gh::grpcCode(reply.error()), gh::Code::Unauthenticated);
  auto calls = platform().requests();
  ASSERT_TRUE(calls.has_value());
  EXPECT_TRUE(calls->empty());
}

// The row's name becomes the test's suffix, as in All/TransportTest.EmptyStreamEndsAtOnce/web.
// GoogleTest requires these names to be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(All, TransportTest, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tests::e2e
