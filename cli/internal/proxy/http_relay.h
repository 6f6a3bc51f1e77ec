// The plain half of the service proxy: every request that is not gRPC goes
// to the region's back-office proxy over HTTP/2, with the service's host name
// and the user's access token in the proxy's own headers. Bodies stream both
// ways, never held whole.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/internal/proxy/grpc_relay.h"
#include "lib/base/error.h"
#include "lib/httpserve/bounds.h"
#include "lib/httpserve/server.h"

namespace http {
class Client;
}
namespace httpserve {
class Upstream;
}

namespace tovra::proxy {

using httpserve::Upstream;

// The access token to send, renewed when it must be.
using TokenSource = std::function<base::Result<std::string>()>;

// The header block of a request relayed in clear text: the fields that may
// cross, taken from `req` (which needs them no more), then the proxy's own.
httpserve::Fields CleartextFields(httpserve::RequestHead& req, const std::string& token,
                                  const std::string& proxyHost);

// Whether the header block that goes upstream, the relay's own fields
// with it, is within the bounds that a server puts on one: past them the
// request is answered 431 (kFieldsTooLarge) here, as the server would have
// for a client's block of that size, rather than passed on to be refused.
template <class Headers>
bool WithinBounds(const httpserve::RequestHead& req, std::string_view scheme, std::string_view host,
                  std::string_view path, const Headers& headers) {
  using httpserve::bounds::fieldCost;
  if (headers.size() > httpserve::bounds::kMaxFields) return false;
  size_t list = fieldCost(7, req.method.size()) + fieldCost(7, scheme.size()) +
                fieldCost(10, host.size()) + fieldCost(5, path.size());
  for (const auto& [name, value] : headers) list += fieldCost(name.size(), value.size());
  return list <= httpserve::bounds::kMaxFieldList;
}
inline constexpr std::string_view kFieldsTooLarge = "the request header fields are too large\n";

class HTTPRelay {
 public:
  struct Target {
    bool insecure = false;    // clear-text HTTP/2, else HTTP/2 over TLS
    std::string host{};       // the back-office proxy host, with or without a port
    std::string proxyHost{};  // the service's host name inside the platform
    std::string caFile{};     // roots to trust instead of the system's, or ""
  };
  HTTPRelay(Target target, TokenSource token, Workers& workers);
  ~HTTPRelay();

  // Relays one request; `path` is its path and query as the rules made it.
  void Serve(httpserve::Request& req, httpserve::Response& res, const std::string& path,
             RequestLog& log);

  // The clear-text connections, or null over TLS.
  Upstream* Cleartext() { return upstream_.get(); }

 private:
  void serveCleartext(httpserve::Request& req, httpserve::Response& res, const std::string& path,
                      const std::string& token, RequestLog& log);
  void serveTLS(httpserve::Request& req, httpserve::Response& res, const std::string& path,
                const std::string& token, RequestLog& log);
  void sendError(httpserve::Request& req, httpserve::Response& res, const std::string& text,
                 RequestLog& log);

  Target target_;
  TokenSource token_;
  Workers& workers_;
  // Clear-text HTTP/2 on nghttp2's client, whose connections are kept
  // (libcurl 7.88 breaks a clear-text HTTP/2 connection that it reuses);
  // HTTP/2 over TLS through the program's HTTP client.
  std::unique_ptr<Upstream> upstream_;
  std::unique_ptr<http::Client> tls_;
};

}  // namespace tovra::proxy
