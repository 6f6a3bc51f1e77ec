// The gRPC half of the service proxy: each call travels as a raw stream over
// the back-office connection, message by message, so the proxy needs none of
// the service's schemas. The connection's per-call credentials add the
// proxy's own metadata; what the client sent under those names is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/proxy/workers.h"
#include "lib/base/error.h"

namespace httpserve {
class Request;
class Response;
}  // namespace httpserve
namespace tovra::client::grpchelper {
class CallContext;
class Connection;
class RawStream;
}  // namespace tovra::client::grpchelper

namespace tovra::proxy {

using Log = std::function<void(const std::string& line)>;

// The line of a request that could not be relayed, or whose client side
// failed: "Error while proxying request METHOD TARGET: WHAT".
std::string proxyingError(const httpserve::Request& req, std::string_view what);

class GRPCRelay {
 public:
  struct Options {
    // The largest message the client may send, after decompression, as
    // gRPC's own default receive limit; a larger one ends the call with
    // RESOURCE_EXHAUSTED and is not relayed.
    size_t maxMessageSize = 4 << 20;
  };
  GRPCRelay(std::shared_ptr<client::grpchelper::Connection> conn, Workers& workers, Log log,
            Options options);
  GRPCRelay(std::shared_ptr<client::grpchelper::Connection> conn, Workers& workers, Log log)
      : GRPCRelay(std::move(conn), workers, std::move(log), Options{}) {}

  // Opens the upstream call in the connection's place; `whole` when the
  // request's body has all come, so that its messages follow at once.
  using Opener = std::function<base::Result<std::unique_ptr<client::grpchelper::RawStream>>(
      const client::grpchelper::CallContext& ctx, const std::string& method, bool whole)>;
  void OpenWith(Opener open) { open_ = std::move(open); }

  // Relays one call; `method` is the request's path without its query.
  void Serve(httpserve::Request& req, httpserve::Response& res, const std::string& method);

 private:
  std::shared_ptr<client::grpchelper::Connection> conn_;
  Opener open_;
  Workers& workers_;
  Log log_;
  Options options_;
};

}  // namespace tovra::proxy
