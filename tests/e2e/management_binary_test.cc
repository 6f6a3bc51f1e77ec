// The built program against the test platform's management services: the
// command metadata of every call, the renewal of an expired access token and
// the context of a token given in the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/platform/harness.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using tests::platform::Harness;
using tests::platform::RecordedRequest;

constexpr const char* kFixture = R"({"management": {
  "users": [{"user": {"name": "users/u1", "email": "dev@example.com"},
             "refreshTokens": [{"id": "t1", "value": "refresh-u1"}]}]}})";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> methods(const std::vector<RecordedRequest>& sent) {
  std::vector<std::string> out;
  for (const auto& r : sent) out.push_back(r.method.substr(r.method.rfind('/') + 1));
  return out;
}

struct ManagementBinary : ::testing::TestWithParam<bool> {
  // One platform for the suite: a case changes nothing of it but its record of the calls,
  // which each case starts empty, and the platform's start is most of a case's time under
  // the sanitizers.
  static void SetUpTestSuite() {
    auto started = Harness::start(kFixture);
    if (started)
      shared = std::move(*started);
    else
      startError = started.error().text();
  }
  static void TearDownTestSuite() { shared.reset(); }

  void SetUp() override {
    ASSERT_TRUE(shared) << startError;
    platform = shared.get();
    ASSERT_TRUE(platform->clearRequests());
    // Nothing leaves the machine: the update check meets a closed port.
    env = {{"HOME", home.path()},
           {"PATH", "/usr/bin:/bin"},
           {"TOVRA_DOWNLOADS_URL", "http://127.0.0.1:9"},
           {"TOVRA_MANAGEMENT_ENDPOINT", "127.0.0.1:9"}};
  }
  bool grpcWeb() const { return GetParam(); }

  // A context "dev" aimed at the platform in plain text, signed in as users/u1.
  void signIn(const std::string& cache = "") {
    fs::create_directories(home.path() + "/.tovra");
    int port = grpcWeb() ? platform->ports().grpcWeb : platform->ports().grpc;
    std::ofstream(home.path() + "/.tovra/config.yaml")
        << "version: v1\ncontexts:\n  - name: dev\n    values:\n"
        << "      api-server-host: " << Harness::address(port) << "\n"
        << "      api-server-insecure: \"true\"\n"
        << (grpcWeb() ? "      api-server-use-grpc-web: \"true\"\n" : "")
        << "      refresh-token: refresh-u1\n"
        << "      user-name: users/u1\ncurrent-context: dev\n";
    if (!cache.empty()) std::ofstream(home.path() + "/.tovra/cache.yaml") << cache;
  }

  testsupport::ProcessResult tovra(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::tovraBinary());
    return testsupport::runProcess(args, {.env = env});
  }
  std::vector<RecordedRequest> sent() {
    auto r = platform->requests();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<RecordedRequest>{};
  }

  static inline std::unique_ptr<Harness> shared;
  static inline std::string startError;
  testsupport::TempDir home;
  std::map<std::string, std::string> env;
  Harness* platform = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, ManagementBinary, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "grpcweb" : "grpc"; });

TEST_P(ManagementBinary, VersionTracksWithTheCommandMetadata) {
  signIn();
  auto r = tovra({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2.0.61\n");
  auto calls = sent();
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"CreateAccessToken", "Track"}));
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method);
    EXPECT_EQ(call.values("cli-command-args"), std::vector<std::string>{"tovra version"});
    // HTTP drops the blanks around a header value.
    EXPECT_EQ(call.values("cli-command-actual-args"),
              std::vector<std::string>{grpcWeb() ? "version" : " version "});
  }
  EXPECT_EQ(calls[0].values("authorization"), std::vector<std::string>{"bearer refresh-u1"});
}

TEST_P(ManagementBinary, AnExpiredAccessTokenIsRenewedOnceAndSaved) {
  signIn(
      "command-version: 2.0.61\ncontexts:\n  - name: dev\n    values:\n"
      "      access-token: expired-token\n"
      "      access-token-expiry: \"2020-01-01T00:00:00Z\"\n");
  auto r = tovra({"version", "--debug"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = sent();
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"CreateAccessToken", "Track"}));
  std::string cache = read(home.path() + "/.tovra/cache.yaml");
  EXPECT_EQ(cache.find("expired-token"), std::string::npos) << cache;
  auto bearer = calls[1].values("authorization");
  ASSERT_EQ(bearer.size(), 1u);
  std::string fresh = bearer[0].substr(std::string("bearer ").size());
  EXPECT_NE(cache.find("access-token: " + fresh), std::string::npos) << cache;
  struct stat st {};
  ASSERT_EQ(stat((home.path() + "/.tovra/cache.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(r.err.find("DEBUG: Access token expired or not set, fetching new token\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(fresh), std::string::npos) << r.err;

  // The saved token serves the next run.
  ASSERT_TRUE(platform->clearRequests());
  EXPECT_EQ(tovra({"version"}).status, 0);
  EXPECT_EQ(methods(sent()), std::vector<std::string>{"Track"});
}

TEST_P(ManagementBinary, ATokenInTheEnvironmentUsesItsOwnContext) {
  signIn();
  // The context "dev" is ignored: the environment's token has one of its own.
  int port = grpcWeb() ? platform->ports().grpcWeb : platform->ports().grpc;
  std::vector<std::string> args = {
      "version", "--context", "dev", "--host", Harness::address(port), "--insecure"};
  if (grpcWeb()) args.push_back("--use-grpc-web");
  env["TOVRA_TOKEN"] = "refresh-u1";
  auto r = tovra(args);
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = sent();
  ASSERT_EQ(methods(calls), (std::vector<std::string>{"CreateAccessToken", "Track"}));
  EXPECT_EQ(calls[0].values("authorization"), std::vector<std::string>{"bearer refresh-u1"});
  std::string config = read(home.path() + "/.tovra/config.yaml");
  EXPECT_NE(config.find("name: from-env"), std::string::npos) << config;
  std::string cache = read(home.path() + "/.tovra/cache.yaml");
  size_t fromEnv = cache.find("name: from-env");
  ASSERT_NE(fromEnv, std::string::npos) << cache;
  EXPECT_NE(cache.find("access-token: ", fromEnv), std::string::npos) << cache;
}

// Header values hold printable ASCII only: an accented word or a line break
// among the arguments travels percent-encoded instead of aborting the call.
TEST_P(ManagementBinary, ArgumentsOutsideASCIITravelEncoded) {
  signIn();
  auto r = tovra({"version", "Caf\xc3\xa9\nb"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = sent();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method);
    auto actual = call.values("cli-command-actual-args");
    ASSERT_EQ(actual.size(), 1u);
    // The platform's HTTP/1.1 server decodes percent escapes in header values.
    EXPECT_NE(actual[0].find(grpcWeb() ? "Caf\xc3\xa9\nb" : "Caf%C3%A9%0Ab"), std::string::npos)
        << actual[0];
  }
}

// A peer takes a few KiB of metadata per call: a long command line is cut
// after a whole character and marked, and the calls still go through.
TEST_P(ManagementBinary, ALongCommandLineIsCutInTheMetadata) {
  signIn();
  std::string accented;
  for (int i = 0; i < 3000; i++) accented += "\xc3\xa9";
  // Before the accented letters, 0 to 2 bytes move the cut across the three
  // characters of an escape.
  for (std::string arg : {std::string(9000, 'x'), accented, "a" + accented, "aa" + accented}) {
    SCOPED_TRACE(arg.substr(0, 3));
    ASSERT_TRUE(platform->clearRequests());
    fs::remove(home.path() + "/.tovra/cache.yaml");
    // HTTP drops the blank in front of a header value.
    std::string line = (grpcWeb() ? "version " : " version ") + arg;
    auto r = tovra({"version", arg});
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = sent();
    ASSERT_EQ(methods(calls), (std::vector<std::string>{"CreateAccessToken", "Track"}));
    for (const auto& call : calls) {
      SCOPED_TRACE(call.method);
      EXPECT_EQ(call.values("cli-command-args"), std::vector<std::string>{"tovra version"});
      auto values = call.values("cli-command-actual-args");
      ASSERT_EQ(values.size(), 1u);
      std::string value = values[0];
      ASSERT_TRUE(value.ends_with("...(cut)")) << value;
      value.resize(value.size() - 8);
      // The gRPC peer sees the escapes; the HTTP/1.1 one decodes them.
      std::string text = grpcWeb() ? value : percentDecoded(value);
      if (!grpcWeb()) {
        EXPECT_LE(values[0].size(), 2048u);
      }
      EXPECT_GT(text.size(), 600u);
      ASSERT_TRUE(line.starts_with(text)) << text;
      EXPECT_NE(static_cast<unsigned char>(line[text.size()]) & 0xC0, 0x80) << "a letter cut";
    }
  }
}

TEST_P(ManagementBinary, WithoutALoginVersionSendsNothing) {
  auto r = tovra({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2.0.61\n");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
