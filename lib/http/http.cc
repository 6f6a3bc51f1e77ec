/*
 * Decides which of two transports carries a request and holds the small parsers that work on URLs,
 * status lines, header lines and the proxy variables. Open calls Begin, Begin asks WayOf, and the
 * chosen transport gets the client's shared pool along with the request. WayOf and the own
 * transport both take the proxy from proxyFor, so the choice and the connection follow the same
 * rules. The response accessors only read fields that ReadHead has filled, so they mean nothing
 * before it has run.
 */
#include "lib/http/http.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "lib/http/internal.h"
#include "lib/strings/strings.h"

namespace http {
namespace {

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strings::EqualFold(text.substr(0, prefix.size()), prefix);
}

}  // namespace

namespace detail {

// The kind travels as the error's detail, which is where FailureOf finds it again.
base::Error failure(Failure kind, std::string text) {
  return base::Error::withDetail(std::move(text), kind);
}

base::Error fault(std::string text) { return failure(Failure::Other, std::move(text)); }

URL parseURL(std::string_view url) {
  URL out;
  size_t colon = url.find("://");
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' counts, so one inside the user part cannot end up in the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  out.hostHeader = authority;
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  if (!tail.empty())
    out.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  // The colons inside a bracketed IPv6 address are no port separator, so the search starts at the
  // closing bracket; without one, no port is taken.
  size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  size_t portColon =
      close == std::string_view::npos ? std::string_view::npos : authority.find(':', close);
  std::string_view host = authority.substr(0, portColon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  out.host = host;
  if (portColon != std::string_view::npos && portColon + 1 < authority.size())
    out.port = authority.substr(portColon + 1);
  return out;
}

void setStatus(std::string_view line, int& status, std::string& protocol, std::string& statusLine) {
  size_t space = line.find(' ');
  protocol = line.substr(0, space);
  statusLine = space == std::string_view::npos ? "" : line.substr(space + 1);
  // Text that does not start with a number, or a line without a space, gives status 0.
  status = std::atoi(statusLine.substr(0, 3).c_str());
}

bool addHeader(std::string_view line, Headers& headers) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  headers.emplace_back(line.substr(0, colon), strings::Trim(line.substr(colon + 1), " \t"));
  return true;
}

}  // namespace detail

Failure FailureOf(const base::Error& error) {
  const Failure* kind = error.as<Failure>();
  return kind ? *kind : Failure::Other;
}

// Skips three digits and a space; a bare "404" gives an empty reason.
std::string Response::Reason() const {
  return statusLine_.size() > 4 ? statusLine_.substr(4) : std::string();
}

// The pointer leads into headers_, so it must not outlive the response.
const std::string* Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (strings::EqualFold(k, name)) return &v;
  return nullptr;
}

std::optional<std::size_t> Response::ContentLength() const {
  const std::string* length = Header("Content-Length");
  // strtoull would accept a minus sign and wrap "-1" to a huge length, hence the test for a
  // leading digit.
  if (!length || length->empty() || !std::isdigit(static_cast<unsigned char>((*length)[0])))
    return std::nullopt;
  return std::size_t(std::strtoull(length->c_str(), nullptr, 10));
}

Client::Client(ClientOptions options)
    : options_(options), pool_(std::make_shared<Pool>(options.keepIdle)) {}
Client::~Client() = default;

// The one place the way of a request is chosen. The program's own client
// takes a GET over HTTPS, directly or through an HTTP proxy's tunnel, with
// the system's roots, a file or PEM text of them, or none verified; libcurl,
// and the libraries behind it, are then never loaded. Everything else (other
// methods, bodies, HTTP/2, Unix sockets, proxies spoken to over TLS or SOCKS)
// goes to libcurl.
Client::Way Client::WayOf(const Request& r) const {
  if (r.method != "GET" || r.body || r.bodySource || r.http2Only || !r.requestTarget.empty() ||
      !r.unixSocket.empty() || !r.certFile.empty() || !startsWithFold(r.url, "https://"))
    return Way::Curl;
  if (r.proxy == Proxy::Direct) return Way::Own;
  std::string proxy = detail::proxyFor(r.url);
  bool plainProxy =
      proxy.empty() || startsWithFold(proxy, "http://") || proxy.find("://") == std::string::npos;
  return plainProxy ? Way::Own : Way::Curl;
}

base::Result<std::unique_ptr<Response>> Client::Open(const Request& request) const {
  std::unique_ptr<Response> response = TRY(Begin(request));
  TRY(response->ReadHead());
  return response;
}

base::Result<std::unique_ptr<Response>> Client::Begin(const Request& request) const {
  return Begin(request, WayOf(request));
}

// Does not check that the way suits the request: the own way writes a GET without a body whatever
// the request holds.
base::Result<std::unique_ptr<Response>> Client::Begin(const Request& request, Way way) const {
  return way == Way::Own ? detail::beginOwn(request, pool_) : detail::beginCurl(request, pool_);
}

namespace detail {

std::string proxyFor(std::string_view url) {
  // The lower-case name wins; a variable set to nothing counts as unset.
  auto env = [](const char* a, const char* b) -> std::string_view {
    const char* v = std::getenv(a);
    if (!v || !*v) v = std::getenv(b);
    return v ? v : "";
  };
  std::string_view proxy = env("https_proxy", "HTTPS_PROXY");
  if (proxy.empty()) proxy = env("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return {};
  std::string host = strings::ToLower(detail::parseURL(url).host);
  std::string_view list = env("no_proxy", "NO_PROXY");
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = strings::ToLower(std::string(strings::Trim(list.substr(0, comma), " \t")));
    // Moved on before the entry is judged, so that skipping an empty one cannot loop for ever.
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (entry == "*") return {};
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    // The added dot keeps matches to whole labels: "example.com" covers "api.example.com" but not
    // "badexample.com".
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return {};
  }
  return std::string(proxy);
}

}  // namespace detail

bool ProxyApplies(std::string_view url) { return !detail::proxyFor(url).empty(); }

std::string Escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 too: 0xC3
  // becomes "%C3".
  for (unsigned char ch : value) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
      continue;
    }
    out += '%';
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // The token characters of HTTP.
  auto token = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (!std::all_of(name.begin(), name.end(), token)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The letter after a hyphen starts a new word: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

}  // namespace http
