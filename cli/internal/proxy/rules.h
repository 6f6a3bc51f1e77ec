// What the service proxy refuses before it relays anything, and which
// headers cross it. The proxy adds the user's credentials to every request it
// relays, so anything that can make it send a request acts as the user: a
// request names neither where it goes (the upstream is fixed, the target is
// reduced to a path and query) nor, from a browser, another site (Origin).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpserve {
struct RequestHead;
}

namespace tovra::proxy {

// A request answered by the proxy itself instead of being relayed.
struct Refusal {
  int status = 0;
  std::string text;
};

// The checks of every request, in this order: a Host that names loopback
// when `checkHost` (a listener reachable from this machine only), an Origin
// of the proxy's own page on `port` and no Sec-Fetch-Site of another site or
// origin, a target that reduces to a path.
std::optional<Refusal> Admit(const httpserve::RequestHead& req, int port, bool checkHost);

// The path and query to send upstream for `target` of a `method` request:
// the origin form ("/" path, optional query) as it is, the asterisk form for
// OPTIONS, the absolute form reduced to its path and query ("/" when it has
// no path). Nothing else, and no byte outside visible ASCII, passes.
std::optional<std::string> OutgoingTarget(std::string_view method, std::string_view target);

// Whether an Origin header value is the proxy's own page:
// http://{127.0.0.1,localhost,[::1]}:PORT.
bool IsOwnOrigin(std::string_view origin, int port);

// Whether `authority` (a Host header or :authority, with or without a port)
// names this machine's loopback: 127.0.0.1, localhost or [::1].
bool IsLoopbackAuthority(std::string_view authority);
// Whether a listener on `address` is reachable from this machine only.
bool IsLoopbackAddress(std::string_view address);

// The headers of one request that may be relayed, as their lower-case names
// say: not those of this hop (Connection and the names it lists, Upgrade,
// Keep-Alive, HTTP2-Settings, Transfer-Encoding, TE but "trailers"), not
// Host or Expect, and never the proxy's own headers, which the relay sets.
class HeaderFilter {
 public:
  explicit HeaderFilter(const httpserve::RequestHead& req);
  bool Forward(std::string_view name, std::string_view value) const;

 private:
  std::vector<std::string> listed_;  // what Connection names
};

// Whether a response header from upstream may go back to the client.
bool ForwardResponseHeader(std::string_view name, std::string_view value);

// A grpc-message value: bytes outside printable ASCII and "%" as "%XX".
std::string PercentEncodeGRPCMessage(std::string_view message);

}  // namespace tovra::proxy
