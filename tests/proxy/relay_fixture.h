// The relay between two servers of lib/httpserve on loopback: an upstream
// that records what reached it, and the proxy's own listener in front.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/proxy/lines.h"
#include "cli/internal/proxy/loop_relay.h"
#include "cli/internal/proxy/relay.h"
#include "cli/internal/proxy/token.h"
#include "lib/httpserve/server.h"
#include "tests/support/https_server.h"
#include "tests/support/process.h"
#include "tests/support/tls_front.h"

namespace tovra::proxy::testing {

struct Seen {
  std::string method, target;
  httpserve::Fields headers;
  std::string body;
  bool cut = false;  // the body ended in an error (the request was cancelled)
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& h : headers)
      if (h.name == name) out.push_back(h.value);
    return out;
  }
};

// Answers gRPC calls by sending each message back, and plain requests with
// "<method> <target> <body size>" and a trailer. Path "/hold" reads until
// the request is cut; "/big" answers 64 MiB, or less when the client leaves;
// "/wait" reads the body and gives no answer until the request is cancelled.
class FakeUpstream {
 public:
  FakeUpstream() {
    server_ = std::move(*httpserve::Server::Listen("127.0.0.1", 0));
    thread_ = std::thread([this] {
      (void)server_->Serve(
          [this](httpserve::Request& req, httpserve::Response& res) { serve(req, res); });
    });
  }
  ~FakeUpstream() {
    server_->Close();
    thread_.join();
    // The server's Close does not wait for its handlers.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() == started_; });
  }
  int port() const { return server_->port(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until `n` requests have ended.
  void waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
  }
  // Waits until `n` requests have reached the handler.
  void waitStarted(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= n; });
  }

 private:
  void serve(httpserve::Request& req, httpserve::Response& res) {
    {
      std::lock_guard lock(mu_);
      started_++;
      cv_.notify_all();
    }
    Seen s{req.method, req.target, req.headers, {}, false};
    char buf[16384];
    for (;;) {
      auto n = req.read(buf, sizeof buf);
      if (!n) {
        s.cut = true;
        break;
      }
      if (*n == 0) break;
      s.body.append(buf, *n);
    }
    if (req.target == "/wait") {
      struct Gone {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
      };
      auto gone = std::make_shared<Gone>();
      req.onCancel([gone] {
        std::lock_guard lock(gone->mu);
        gone->done = true;
        gone->cv.notify_all();
      });
      std::unique_lock lock(gone->mu);
      s.cut = gone->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gone->done; });
    }
    if (req.value("content-type").starts_with("application/grpc")) {
      (void)res.start(200, {{"content-type", "application/grpc"}});
      (void)res.write(s.body);
      (void)res.finish({{"grpc-status", "0"}});
    } else if (req.target == "/big") {
      (void)res.start(200, {{"content-type", "application/octet-stream"}});
      const std::string piece(64 * 1024, 'b');
      for (int i = 0; i < 1024 && res.write(piece) && res.flush(); i++) {
      }
      (void)res.finish({});
    } else {
      (void)res.start(200, {{"content-type", "text/plain"}, {"x-seen", "yes"}});
      (void)res.write(fmt::format("{} {} {}", req.method, req.target, s.body.size()));
      (void)res.finish({{"x-trailer", "t"}});
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }

  std::unique_ptr<httpserve::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  size_t started_ = 0;
};

// The proxy's own metadata, as the back-office client adds it.
class ProxyCredentials : public client::grpchelper::PerRPCCredentials {
 public:
  base::Result<std::map<std::string, std::string>> GetRequestMetadata(
      const client::grpchelper::CallContext&, const std::vector<std::string>&) override {
    return std::map<std::string, std::string>{{"tovra-proxy-host", "svc.internal"},
                                              {"tovra-proxy-authorization", "token-1"}};
  }
  bool RequireTransportSecurity() const override { return false; }
};

class RelayTest : public ::testing::Test {
 protected:
  // `grpcOverCleartext` as the command sets it for a clear-text back office;
  // `backOffice` the port of one in place of `upstream`.
  void start(GRPCRelay::Options grpc = {}, bool grpcOverCleartext = true, int backOffice = 0) {
    if (!backOffice) backOffice = upstream.port();
    auto listened = httpserve::Server::Listen("127.0.0.1", 0,
                                              {.maxHeldAnswers = maxHeldAnswers, .loops = loops});
    ASSERT_TRUE(listened);
    server_ = std::move(*listened);
    auto conn = client::grpchelper::Dial(fmt::format("127.0.0.1:{}", backOffice), true, false, "",
                                         false, std::cerr, {std::make_shared<ProxyCredentials>()});
    ASSERT_TRUE(conn);
    HTTPRelay::Target http{.insecure = true,
                           .host = fmt::format("127.0.0.1:{}", backOffice),
                           .proxyHost = "svc.internal",
                           .caFile = ""};
    if (overTLS) {
      front_ = std::make_unique<testsupport::TLSFront>(backOffice);
      ASSERT_TRUE(front_->ok());
      http = {.host = front_->host(),
              .proxyHost = "svc.internal",
              .caFile = testsupport::HTTPSTestServer::caFile()};
    }
    Settings settings{.port = server_->port(),
                      .checkHost = true,
                      .grpc = grpc,
                      .http = http,
                      .grpcOverCleartext = grpcOverCleartext};
    settings.handlers = handlers;
    lines_.emplace(
        [this](const std::vector<std::string>& batch) {
          std::unique_lock lock(logMu_);
          linesOpen_.wait(lock, [&] { return !linesHeld_; });
          for (const auto& l : batch) log_ += l + "\n";
        },
        lineBound);
    if (tokenCached) {
      ASSERT_TRUE(token_.Get());
    }
    relay_ = std::make_unique<Relay>(
        settings, *conn, [this] { return token_.Get(); },
        [this](const std::string& line) { lines_->Write(line); });
    loopRelay_ = std::make_unique<LoopRelay>(
        settings, false, [this] { return token_.Peek(); },
        LoopRelay::Lines{[this](size_t n) { return lines_->TryReserve(n); },
                         [this](std::string line, size_t reserved) {
                           lines_->Queue(std::move(line), reserved);
                         }});
    thread_ = std::thread([this] {
      (void)server_->Serve(
          [this](httpserve::Request& req, httpserve::Response& res) {
            {
              std::lock_guard lock(handlersMu_);
              handlers_++;
              pooled_++;
            }
            relay_->Handle(req, res);
            std::lock_guard lock(handlersMu_);
            handlers_--;
            handlersDone_.notify_all();
          },
          loops ? loopRelay_->Claims() : httpserve::ClaimMaker());
    });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Close();
    thread_.join();
    // The server's Close does not wait for its handlers, which use the relay.
    std::unique_lock lock(handlersMu_);
    handlersDone_.wait_for(lock, std::chrono::seconds(30), [&] { return handlers_ == 0; });
  }
  int port() const { return server_->port(); }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }
  testsupport::ProcessResult curl(std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv{"curl", "-sS", "--include"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    return testsupport::runProcess(argv);
  }
  // Every line queued until now, once written.
  std::string log() {
    lines_->Flush();
    std::lock_guard lock(logMu_);
    return log_;
  }
  // Requests that the server's handler (the pool) served.
  int pooled() {
    std::lock_guard lock(handlersMu_);
    return pooled_;
  }
  // The lines of requests go to a sink that takes nothing until `open`.
  void holdLines() {
    std::lock_guard lock(logMu_);
    linesHeld_ = true;
  }
  void releaseLines() {
    std::lock_guard lock(logMu_);
    linesHeld_ = false;
    linesOpen_.notify_all();
  }

  FakeUpstream upstream;
  // The relay's threads, the server's bound as Settings has it; read by start().
  int handlers = Settings{}.handlers;
  // Plain requests go to the back office over HTTP/2 over TLS; read by start().
  bool overTLS = false;
  // The server's event loops, which serve the plain requests they claim; read by start().
  int loops = 0;
  // The token is at hand before the first request; read by start().
  bool tokenCached = true;
  // Bytes of lines that may wait to be written; read by start().
  size_t lineBound = 1 << 20;
  // The proxy's server's bound; read by start().
  size_t maxHeldAnswers = httpserve::ServerOptions{}.maxHeldAnswers;

 private:
  // Before the relay, so that they outlive the relay's tasks, which log until the relay is gone.
  std::mutex logMu_;
  std::condition_variable linesOpen_;
  bool linesHeld_ = false;
  std::string log_;
  std::optional<LineWriter> lines_;
  TokenCache token_{[] {
                      return base::Result<ExpiringToken>(ExpiringToken{
                          "token-1", std::chrono::system_clock::now() + std::chrono::hours(1)});
                    },
                    std::chrono::minutes(10)};
  std::mutex handlersMu_;
  std::condition_variable handlersDone_;
  int handlers_ = 0;
  int pooled_ = 0;
  std::unique_ptr<testsupport::TLSFront> front_;
  std::unique_ptr<httpserve::Server> server_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<LoopRelay> loopRelay_;
  std::thread thread_;
};

}  // namespace tovra::proxy::testing
