/*
 * Performs a whole HTTPS exchange, redirects included, and returns the final reply with its body
 * in memory. Both public overloads run the same loop, which sends one request per hop, reads the
 * head, and then either reads the body or works out the next address. Time limit, origin and error
 * prefix are fixed from the caller's request before the first hop, so they hold across the chain.
 * A reply such as 503 is a result, not an error.
 */
#include <fmt/format.h>

#include <cctype>

#include "lib/http/http.h"
#include "lib/strings/strings.h"

namespace http {
namespace {

constexpr int kMaxRedirects = 10;

// "GET" as "Get": the form failures name a request by.
std::string methodWord(std::string_view method) {
  std::string out(method);
  // The cast to unsigned char is needed because toupper and tolower are undefined for negative
  // values other than EOF.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i ? std::tolower(static_cast<unsigned char>(out[i]))
                                 : std::toupper(static_cast<unsigned char>(out[i])));
  return out;
}

// Scheme, host and port of an absolute address, lower-cased, the port always written.
std::string originOf(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return "";
  std::string scheme(url.substr(0, colon));
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // For a bracketed v6 host the port's colon is sought from the closing bracket on, so the colons
  // inside the address are not taken for it.
  size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  size_t portColon =
      close == std::string_view::npos ? std::string_view::npos : authority.find(':', close);
  std::string host(authority.substr(0, portColon));
  std::string port(portColon == std::string_view::npos ? std::string_view()
                                                       : authority.substr(portColon + 1));
  return strings::ToLower(scheme + "://" + host + ":" + (port.empty() ? "443" : port));
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// `location` made absolute against the address it came from.
std::string resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  size_t colon = base.find("://");
  // Must precede the test for a single slash, which would match "//other/x" too and append it to
  // the old host. Only the scheme and its colon are kept from the base.
  if (location.starts_with("//")) return base.substr(0, colon + 1) + location;
  size_t pathStart = base.find_first_of("/?#", colon + 3);
  std::string root = base.substr(0, pathStart);
  if (location.starts_with('/')) return root + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return root + path.substr(0, path.rfind('/') + 1) + location;
}

// One connection per request: these exchanges are far apart.
const Client& oneShot() {
  static const Client* client = new Client();  // lives as long as the process
  return *client;
}

base::Result<Reply> fetch(const Request& request, std::size_t maxBody,
                          std::optional<Client::Way> way) {
  // Built from the caller's request, so errors on later hops still name the original method and
  // address.
  const std::string failure = fmt::format("{} \"{}\"", methodWord(request.method), request.url);
  const std::string origin = originOf(request.url);
  Request hop = request;
  hop.httpsOnly = true;
  // HTTP/1.1 keeps the reason phrase of the status line for the messages.
  hop.http1Only = true;
  // One deadline covers all hops. It is consulted only when the timeout is positive; otherwise
  // this loop sets no limit.
  auto deadline = Clock::now() + request.timeout;

  for (int n = 0;; ++n) {
    if (request.timeout.count() > 0) {
      // Rounded up so that a remainder under a millisecond becomes 1 rather than 0, which would
      // count as run out.
      hop.timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (hop.timeout.count() <= 0)
        return base::failf("{}: the time limit of the request ran out", failure);
    }
    // Credentials belong to the origin they were given for: a redirect
    // elsewhere goes without them.
    bool sameOrigin = originOf(hop.url) == origin;
    // Copied afresh from `request` on each hop and compared with the first origin, not the
    // previous one: a chain that leaves and comes back carries the credentials again. All the
    // caller's headers are withheld elsewhere, not just Authorization.
    hop.headers = sameOrigin ? request.headers : Headers{};
    hop.basicUser = sameOrigin ? request.basicUser : "";
    hop.basicPassword = sameOrigin ? request.basicPassword : "";
    auto opened = way ? oneShot().Begin(hop, *way) : oneShot().Begin(hop);
    if (!opened) return base::failf("{}: {}", failure, opened.error().text());
    Response& response = **opened;
    if (auto head = response.ReadHead(); !head)
      return base::failf("{}: {}", failure, head.error().text());
    Reply reply{.code = response.Status(), .status = response.StatusLine(), .body = {}};
    if (reply.status.empty()) reply.status = std::to_string(reply.code);
    const std::string* location = response.Header("Location");
    // A redirect status without a usable Location is handed back as an ordinary reply, body
    // included.
    if (!isRedirect(reply.code) || !location || location->empty()) {
      // A `maxBody` of 0 means no limit of its own, so the largest size a string can have stands
      // in.
      auto body = response.ReadAll(maxBody ? maxBody : std::string().max_size());
      if (!body) {
        if (FailureOf(body.error()) == Failure::TooLarge)
          return base::failf("{}: the reply is larger than {} bytes", failure, maxBody);
        return base::failf("{}: {}", failure, body.error().text());
      }
      reply.body = std::move(*body);
      return reply;
    }
    std::string target = resolve(hop.url, *location);
    if (!target.starts_with("https://") && !target.starts_with("HTTPS://"))
      return base::failf("{}: refusing to follow a redirect to \"{}\": only https is followed",
                         failure, target);
    // Counts requests sent: with `n` at 9 the tenth reply is still a redirect and ends the chain,
    // so no eleventh request goes out.
    if (n + 1 >= kMaxRedirects)
      return base::failf("{}: stopped after {} redirects", failure, kMaxRedirects);
    hop.url = target;
    // A 303 turns any method into GET, a 301 or 302 only POST; 307 and 308 repeat the method
    // unchanged. The change lasts for later hops, as `hop` is carried over.
    if (reply.code == 303 || ((reply.code == 301 || reply.code == 302) && hop.method == "POST"))
      hop.method = "GET";
  }
}

}  // namespace

base::Result<Reply> Fetch(const Request& request, std::size_t maxBody) {
  return fetch(request, maxBody, std::nullopt);
}

base::Result<Reply> Fetch(const Request& request, std::size_t maxBody, Client::Way way) {
  return fetch(request, maxBody, way);
}

}  // namespace http
