// The gRPC half of the service proxy: each call travels as a raw stream over
// the back-office connection, message by message, so the proxy needs none of
// the service's schemas. The connection's per-call credentials add the
// proxy's own metadata; what the client sent under those names is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/proxy/workers.h"
#include "lib/base/error.h"

namespace httpserve {
class Request;
struct RequestHead;
class Response;
}  // namespace httpserve
namespace tovra::client::grpchelper {
class CallContext;
class Connection;
class RawStream;
}  // namespace tovra::client::grpchelper

namespace tovra::proxy {

using Log = std::function<void(const std::string& line)>;

// The lines about one request. Its first, that it is relayed, goes once the
// request has gone upstream, so that the write overlaps the wait for the
// answer instead of holding the request back; before any other line about
// the request, and at its end at the latest. Any of the request's threads
// may use it.
class RequestLog {
 public:
  RequestLog(const Log& log, std::string first) : log_(log), first_(std::move(first)) {}
  ~RequestLog() { Sent(); }
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // The request has gone upstream, or will not: its first line now.
  void Sent() {
    // Not std::call_once, whose end wakes waiters through the kernel even
    // when there are none: a system call on every request.
    std::lock_guard lock(mu_);
    if (std::exchange(sent_, true)) return;
    log_(first_);
  }
  // Another line about the request, after its first.
  void operator()(const std::string& line) {
    Sent();
    log_(line);
  }

 private:
  const Log& log_;
  std::string first_;
  std::mutex mu_;  // held while the first line is written, so that none overtakes it
  bool sent_ = false;
};

// The line of a request that could not be relayed, or whose client side
// failed: "Error while proxying request METHOD TARGET: WHAT".
std::string proxyingError(const httpserve::RequestHead& req, std::string_view what);
// The first line of a relayed request: "Proxying KINDMETHOD TARGET".
std::string proxyingLine(std::string_view kind, const httpserve::RequestHead& req);

// Whether a request is a gRPC call, which the gRPC relay serves.
bool IsGRPC(const httpserve::RequestHead& req);

class GRPCRelay {
 public:
  struct Options {
    // The largest message the client may send, after decompression, as
    // gRPC's own default receive limit; a larger one ends the call with
    // RESOURCE_EXHAUSTED and is not relayed.
    size_t maxMessageSize = 4 << 20;
  };
  GRPCRelay(std::shared_ptr<client::grpchelper::Connection> conn, Workers& workers,
            Options options);
  GRPCRelay(std::shared_ptr<client::grpchelper::Connection> conn, Workers& workers)
      : GRPCRelay(std::move(conn), workers, Options{}) {}

  // Opens the upstream call in the connection's place; `whole` when the
  // request's body has all come, so that its messages follow at once.
  using Opener = std::function<base::Result<std::unique_ptr<client::grpchelper::RawStream>>(
      const client::grpchelper::CallContext& ctx, const std::string& method, bool whole)>;
  void OpenWith(Opener open) { open_ = std::move(open); }

  // Relays one call; `method` is the request's path without its query.
  void Serve(httpserve::Request& req, httpserve::Response& res, const std::string& method,
             RequestLog& log);

 private:
  std::shared_ptr<client::grpchelper::Connection> conn_;
  Opener open_;
  Workers& workers_;
  Options options_;
};

}  // namespace tovra::proxy
