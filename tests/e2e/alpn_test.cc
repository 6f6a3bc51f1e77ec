// A TLS peer that does not agree on HTTP/2 (a decrypting proxy, played here by
// openssl s_server) fails the call with an explanation of how to switch to
// gRPC-Web.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/e2e/platform_env.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tovra/users/v1alpha/users.tovra.pb.h"

extern char** environ;

namespace tests::e2e {
namespace {

namespace gh = tovra::client::grpchelper;
using namespace std::chrono_literals;

bool accepts(int port) {
  int fd = testsupport::DialLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// openssl s_server with the platform's certificate, offering `alpn` (none
// when empty).
class TLSPeer {
 public:
  explicit TLSPeer(const std::string& alpn) : port_(testsupport::freeLoopbackPort()) {
    const std::string& dir = platform().dir();
    std::vector<std::string> args = {"openssl", "s_server",
                                     "-quiet",  "-www",
                                     "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   dir + "/server.pem",
                                     "-key",    dir + "/server.key"};
    if (!alpn.empty()) args.insert(args.end(), {"-alpn", alpn});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Until it listens, or has ended: how long openssl takes to start on a loaded machine is
    // nothing a test can name, and the bound only keeps a server that does neither from
    // holding the suite.
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (pid_ > 0 && !accepts(port_) && std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~TLSPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && accepts(port_); }
  std::string address() const { return "localhost:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

std::string hint(const std::string& authority) {
  return "The remote peer at " + authority +
         " does not support ALPN and therefore can't support HTTP/2 or gRPC.\n"
         "This usually indicates that a there is a decrypting proxy intercepting traffic to "
         "Tovra.\n"
         "To work around this issue, the tovra command can be configured to use grpc-web, which "
         "can run over HTTP/1.1.\n\n"
         "To configure this with a new login, run:\n\n"
         "tovra auth login --use-grpc-web\n\n"
         "or to reconfigure an existing login:\n\n"
         "tovra config set api-server-use-grpc-web true\n\n";
}

TEST(ALPN, PeerWithoutHTTP2GetsTheHint) {
  platform();  // trusts the platform's CA, which signed the peer's certificate
  struct Case {
    std::string name, alpn, want;
  } cases[] = {
      {"http/1.1", "http/1.1",
       "ALPN negotiation from peer at {} returned protocol http/1.1 but h2 (HTTP/2) is required "
       "therefore gRPC can't be used"},
      {"no protocol", "",
       "the remote peer at {} does not support ALPN and therefore can't support HTTP/2 or gRPC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSPeer peer(c.alpn);
    ASSERT_TRUE(peer.running());
    std::ostringstream err;
    auto conn = gh::Dial(peer.address(), false, false, "tovra/test", false, err);
    ASSERT_TRUE(conn.has_value());
    auto reply =
        tovra::users::v1alpha::UsersClient(*conn).Track(gh::CallContext::withTimeout(10s), {});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(gh::grpcCode(reply.error()), gh::Code::Unavailable);
    EXPECT_EQ(gh::grpcMessage(reply.error()), fmt::format(fmt::runtime(c.want), peer.address()));
    EXPECT_EQ(err.str(), hint(peer.address()));
  }
}

TEST(ALPN, PlainTextAndHTTP2PeersNeedNoHint) {
  std::ostringstream err;
  for (auto [port, insecure] :
       {std::pair{platform().ports().grpcTLS, false}, std::pair{platform().ports().grpc, true}}) {
    ASSERT_TRUE(platform().respond("/tovra.users.v1alpha.Users/Track", R"({"response": {}})"));
    auto conn = gh::Dial(platform().address(port), insecure, false, "tovra/test", false, err);
    ASSERT_TRUE(conn.has_value());
    auto reply =
        tovra::users::v1alpha::UsersClient(*conn).Track(gh::CallContext::withTimeout(10s), {});
    EXPECT_TRUE(reply.has_value()) << reply.error().text();
  }
  // A TLS client to a plain-text port fails with the channel's own error.
  auto conn =
      gh::Dial(platform().address(platform().ports().grpc), false, false, "tovra/test", false, err);
  auto reply =
      tovra::users::v1alpha::UsersClient(*conn).Track(gh::CallContext::withTimeout(10s), {});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(gh::grpcCode(reply.error()), gh::Code::Unavailable);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tests::e2e
