#include "cli/internal/proxy/grpc_relay.h"

#include <fstream>

#include "cli/internal/client/grpchelper/frame.h"
#include "tests/proxy/grpc_curl.h"
#include "tests/proxy/relay_fixture.h"

namespace tovra::proxy {
namespace {

namespace gh = client::grpchelper;

using testing::RelayTest;

// Over the clear-text HTTP/2 connections, and over the gRPC connection.
class GRPCRelayTest : public RelayTest, public ::testing::WithParamInterface<bool> {
 protected:
  testsupport::ProcessResult call(const std::string& body, std::vector<std::string> extra = {}) {
    auto args = testing::grpcCurlArgs(dir.path() + "/body", body);
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(args, "/pkg.Svc/Call");
  }
  // The same through nghttp, for an answer that may end while the client
  // still uploads, which curl 7.88 then misses and waits on without end.
  testsupport::ProcessResult callWithNghttp(const std::string& body,
                                            std::vector<std::string> extra = {}) {
    std::ofstream(dir.path() + "/body", std::ios::binary) << body;
    std::vector<std::string> argv{"nghttp", "-v",           "-H", "content-type: application/grpc",
                                  "-H",     "te: trailers", "-d", dir.path() + "/body"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url("/pkg.Svc/Call"));
    return testsupport::runProcess(argv);
  }
  testsupport::TempDir dir;
};

TEST_P(GRPCRelayTest, MessagesAreBoundAfterDecompression) {
  const size_t limit = 16 * 1024;
  start({.maxMessageSize = limit}, GetParam());
  const std::string gzip = "grpc-encoding: gzip";
  struct Case {
    const char* name;
    std::string body;
    const char* status;
    size_t relayed;  // bytes of the one message upstream, or 0 for none
  };
  const Case cases[] = {
      {"plain at the limit", gh::framed(std::string(limit, 'a')), "0", limit},
      {"plain past it", gh::framed(std::string(limit + 1, 'a')), "8", 0},
      {"inflated to the limit",
       gh::framed(gh::gzip(std::string(limit, 'b')).value(), gh::kCompressedFlag), "0", limit},
      {"inflated past it",
       gh::framed(gh::gzip(std::string(limit + 1, 'b')).value(), gh::kCompressedFlag), "8", 0},
      // Some 16 KiB that inflate to 16 MiB stop at the limit.
      {"bomb", gh::framed(gh::gzip(std::string(16 << 20, 'c')).value(), gh::kCompressedFlag), "8",
       0},
      {"garbage", gh::framed("not gzip at all", gh::kCompressedFlag), "13", 0},
  };
  size_t relayed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay answers those past the limit before their body has all come.
    auto r = callWithNghttp(c.body, {"-H", gzip});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format(" grpc-status: {}\n", c.status)), std::string::npos)
        << r.out.substr(0, 2000);
    if (c.relayed) relayed++;
  }
  // A refused message never reaches the upstream, which may see its call
  // opened and reset, or nothing at all.
  upstream.waitFor(relayed);
  size_t whole = 0;
  for (const auto& s : upstream.seen()) {
    if (s.body.size() == limit + 5)
      whole++;
    else
      EXPECT_EQ(s.body.size(), 0u);
  }
  EXPECT_EQ(whole, relayed);
}

TEST_P(GRPCRelayTest, TheProxysOwnMetadataComesOnlyFromTheProxy) {
  start({}, GetParam());
  auto r = call(gh::framed("m"), {"-H", "tovra-proxy-host: other.svc", "-H",
                                  "Tovra-Proxy-Authorization: forged", "-H", "x-kept: 1"});
  ASSERT_EQ(r.status, 0) << r.err;
  upstream.waitFor(1);
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].values("tovra-proxy-host"), std::vector<std::string>{"svc.internal"});
  EXPECT_EQ(seen[0].values("tovra-proxy-authorization"), std::vector<std::string>{"token-1"});
  EXPECT_EQ(seen[0].values("x-kept"), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(Paths, GRPCRelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cleartext" : "Grpc"; });

}  // namespace
}  // namespace tovra::proxy
