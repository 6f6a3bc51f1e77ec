#include "cli/internal/proxy/rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/httpserve/server.h"
#include "lib/strings/strings.h"

namespace tovra::proxy {
namespace {

// A path and query: visible ASCII, no fragment.
bool isPathAndQuery(std::string_view s) {
  if (!s.starts_with('/')) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }) &&
         s.find('#') == std::string_view::npos;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<std::string> OutgoingTarget(std::string_view method, std::string_view target) {
  if (target == "*") {
    if (method == "OPTIONS") return std::string(target);
    return std::nullopt;
  }
  if (target.starts_with('/')) {
    if (!isPathAndQuery(target)) return std::nullopt;
    return std::string(target);
  }
  // The absolute form, which a client sends to a proxy. The proxy reaches one
  // service only, so the host it names is not used.
  std::string scheme = strings::ToLower(target.substr(0, target.find(':')));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = target.substr(scheme.size());
  if (!rest.starts_with("://")) return std::nullopt;
  rest.remove_prefix(3);
  size_t end = rest.find_first_of("/?");
  if (end == std::string_view::npos) return std::string("/");
  std::string out(rest[end] == '?' ? "/" : "");
  out += rest.substr(end);
  if (!isPathAndQuery(out)) return std::nullopt;
  return out;
}

bool IsOwnOrigin(std::string_view origin, int port) {
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
    if (origin == fmt::format("http://{}:{}", host, port)) return true;
  return false;
}

std::optional<Refusal> Admit(const httpserve::RequestHead& req, int port, bool checkHost) {
  if (checkHost && !IsLoopbackAuthority(req.authority))
    return Refusal{
        403, fmt::format("the proxy answers only requests for 127.0.0.1, localhost or [::1], not "
                         "\"{}\"\n",
                         req.authority)};
  // A page of another site that the user's browser shows may send requests
  // here; the browser names that site in Origin. Clients that are not
  // browsers send none. A browser sends no Origin either on a navigation or
  // an image's load, but it says in Sec-Fetch-Site where the request comes
  // from: another site, or another origin of this one (a page on another
  // port of this machine), is refused unless the request names this page
  // as its Origin.
  bool ownOrigin = false, foreignSite = false;
  for (const auto& h : req.headers) {
    if (h.name == "origin") {
      if (!IsOwnOrigin(h.value, port)) return Refusal{403, "cross-origin request refused\n"};
      ownOrigin = true;
    } else if (h.name == "sec-fetch-site") {
      std::string site = strings::ToLower(h.value);
      if (site == "cross-site") return Refusal{403, "cross-site request refused\n"};
      foreignSite = foreignSite || site == "same-site";
    }
  }
  if (foreignSite && !ownOrigin) return Refusal{403, "cross-origin request refused\n"};
  if (!OutgoingTarget(req.method, req.target))
    return Refusal{400, "the request target must be a path\n"};
  return std::nullopt;
}

bool IsLoopbackAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(":")) return false;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
  }
  std::string h = strings::ToLower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

bool IsLoopbackAddress(std::string_view address) {
  std::string a = strings::ToLower(address);
  return a == "localhost" || a == "::1" || a == "[::1]" || a.starts_with("127.");
}

HeaderFilter::HeaderFilter(const httpserve::RequestHead& req) {
  for (const auto& value : req.values("connection")) {
    std::string_view v = value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = strings::Trim(v.substr(0, comma), " \t");
      if (!item.empty()) listed_.push_back(strings::ToLower(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

bool HeaderFilter::Forward(std::string_view name, std::string_view value) const {
  if (isOneOf(name, {"tovra-proxy-host", "tovra-proxy-authorization"})) return false;
  if (std::find(listed_.begin(), listed_.end(), name) != listed_.end()) return false;
  return ForwardResponseHeader(name, value);
}

bool ForwardResponseHeader(std::string_view name, std::string_view value) {
  // Host, Expect and Upgrade are never relayed; the rest belong to one hop:
  // HTTP/2 forbids them, and an HTTP/2 peer resets a stream that has them.
  if (isOneOf(name, {"host", "expect", "upgrade", "connection", "keep-alive", "proxy-connection",
                     "transfer-encoding", "http2-settings"}))
    return false;
  if (name == "te") return strings::ToLower(value) == "trailers";
  return true;
}

std::string PercentEncodeGRPCMessage(std::string_view message) {
  std::string out;
  for (unsigned char c : message) {
    if (c >= 0x20 && c <= 0x7e && c != '%')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace tovra::proxy
