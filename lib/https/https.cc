/*
 * Sends HTTPS requests and follows their redirects itself, over one of two transports: a small
 * HTTP/1.1 client on sockets and OpenSSL, or libcurl. The public Send picks the transport, and
 * detail::Send then loops over hops, handing each one the current method and address, the time
 * left and whether the origin is still the first one. Either transport makes one exchange and
 * returns the reply with the absolute address of a redirect, and the loop decides whether to go
 * on. Failures come back as results whose text starts with the request's method and address.
 */
#include "lib/https/https.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "lib/base64/base64.h"
#include "lib/strings/strings.h"

namespace https {
namespace {

constexpr int kMaxRedirects = 10;

// Shared by both libcurl callbacks during one transfer. A maxBody of zero means no limit, and
// tooLarge lets curlHop tell its own refusal from other failed transfers.
struct Collect {
  Response* response;
  size_t maxBody;
  bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t n, void* out) {
  auto* c = static_cast<Collect*>(out);
  // Tested before appending, so the body never grows past the limit: with a limit of 10 and 8
  // bytes held, 2 more fit and 3 end the transfer.
  if (c->maxBody && c->response->body.size() + size * n > c->maxBody) {
    c->tooLarge = true;
    return 0;  // ends the transfer
  }
  c->response->body.append(data, size * n);
  return size * n;
}

// libcurl calls this for each header line. A later status line replaces an earlier one, so the
// final reply wins over an interim one. "HTTP/1.1 404 Not Found" leaves "404 Not Found".
size_t collectStatus(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    line = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    static_cast<Collect*>(out)->response->status = line;
  }
  // Lines that are passed over still count as taken, since a smaller number would abort the
  // transfer.
  return size * n;
}

// "GET" as "Get": the form failures name a request by.
std::string methodWord(std::string_view method) {
  std::string out(method);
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
  // The path is cut off before the search for '@', so an '@' in the path is not taken for the end
  // of a user name.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // The colons inside an IPv6 address are no port separator, so the search starts at the bracket:
  // in "[::1]:8443" it starts at 4 and finds the colon at 5.
  size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  size_t portColon =
      close == std::string_view::npos ? std::string_view::npos : authority.find(':', close);
  std::string host(authority.substr(0, portColon));
  std::string port(portColon == std::string_view::npos ? std::string_view()
                                                       : authority.substr(portColon + 1));
  return strings::ToLower(scheme + "://" + host + ":" + (port.empty() ? "443" : port));
}

// Other codes of the 300 range, such as 304, are final answers.
bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// What one hop answered: the reply, and where a redirect points.
struct Hop {
  Response response;
  // Absolute when set; empty when the reply names no other address.
  std::string location;
};

// Holds references to the loop's own strings, so it is good for one hop only and is built anew for
// the next.
struct HopRequest {
  const std::string& method;
  const std::string& url;
  // Governs both the caller's headers and the basic credentials.
  bool sameOrigin;
  std::chrono::milliseconds left;  // zero: no limit
};

struct Url {
  std::string host;  // without the brackets of an IPv6 address
  std::string port = "443";
  std::string target = "/";  // path and query
  // Keeps the brackets and the port as written, for the Host line, while host is the bare form
  // that the resolver and the certificate check need.
  std::string hostHeader;
};

Url parseUrl(std::string_view url) {
  Url out;
  size_t colon = url.find("://");
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  out.hostHeader = authority;
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  // A fragment is never sent to a server; if nothing else is left, the target stays "/".
  tail = tail.substr(0, tail.find('#'));
  if (!tail.empty())
    out.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  size_t portColon =
      close == std::string_view::npos ? std::string_view::npos : authority.find(':', close);
  std::string_view host = authority.substr(0, portColon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  out.host = host;
  // An address that ends in a bare colon keeps the default port.
  if (portColon != std::string_view::npos && portColon + 1 < authority.size())
    out.port = authority.substr(portColon + 1);
  return out;
}

// `location` made absolute against the address it came from.
std::string resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  size_t colon = base.find("://");
  if (location.starts_with("//")) return base.substr(0, colon + 1) + location;
  size_t pathStart = base.find_first_of("/?#", colon + 3);
  std::string root = base.substr(0, pathStart);
  if (location.starts_with('/')) return root + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  // The query goes first, because a slash inside it would be taken for the last one of the path.
  path = path.substr(0, path.find_first_of("?#"));
  return root + path.substr(0, path.rfind('/') + 1) + location;
}

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. Pass it on by swapping: a copy would close the same
// descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Waits until `fd` is ready for `events`; false when the time ran out.
bool await(int fd, short events, std::optional<Clock::time_point> deadline) {
  // The time left is worked out again on each pass, so a wait broken off by a signal does not
  // start over with the full time.
  for (;;) {
    int ms = -1;
    if (deadline) {
      // Rounded up, so that a remainder of 0.4 ms still waits 1 ms and does not count as run out.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      ms = int(left.count());
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = poll(&p, 1, ms);
    // Also true when poll reports only an error or a hang-up; the caller's next call on the
    // descriptor finds that out.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the fault
  }
}

// Reports the oldest entry of the thread's OpenSSL error queue and drops the rest, so they are not
// blamed on a later call.
std::string tlsProblem() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "TLS failure";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

base::Result<Hop> ownHop(const Request& request, const HopRequest& hop,
                         const std::string& failure) {
  std::optional<Clock::time_point> deadline;
  // Left unset for a hop without a limit, which makes await poll with -1, that is, for as long as
  // it takes.
  if (hop.left.count() > 0) deadline = Clock::now() + hop.left;
  auto timedOut = [&] {
    return base::failf("{}: the operation timed out after {} milliseconds", failure,
                       hop.left.count());
  };
  Url u = parseUrl(hop.url);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found); rc != 0)
    return base::failf("{}: could not resolve host {}: {}", failure, u.host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  Fd sock;
  // Ends up as the reason of the last address that failed to connect, the one named in the error
  // below.
  std::string refused = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so that connect and the TLS calls return at once and the waiting happens in
    // await, under the deadline. An address that fails closes its socket at the end of its pass.
    Fd s{socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    if (s.fd < 0) continue;
    if (connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        refused = std::strerror(errno);
        continue;
      }
      // The deadline belongs to the whole hop, so running out here ends it without trying the
      // remaining addresses.
      if (!await(s.fd, POLLOUT, deadline)) return timedOut();
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        refused = std::strerror(err);
        continue;
      }
    }
    // Hands the socket to the owner that outlives the loop; s is left with -1 and closes nothing.
    std::swap(sock.fd, s.fd);
    break;
  }
  if (sock.fd < 0)
    return base::failf("{}: failed to connect to {} port {}: {}", failure, u.host, u.port, refused);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return base::failf("{}: {}", failure, tlsProblem());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Makes the handshake fail on a chain that does not verify. That alone does not tie the
  // certificate to this host; the name or address set further down does.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // SSL_CERT_FILE and SSL_CERT_DIR name the system's store when they are set.
  int loaded = request.caFile.empty()
                   ? SSL_CTX_set_default_verify_paths(ctx.get())
                   : SSL_CTX_load_verify_locations(ctx.get(), request.caFile.c_str(), nullptr);
  if (loaded != 1)
    return base::failf("{}: error setting certificate file: {}", failure,
                       request.caFile.empty() ? "the system's" : request.caFile);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL* t = ssl.get();
  // OpenSSL does not take over the descriptor. The SSL object is declared after sock and so is
  // freed before the socket closes.
  SSL_set_fd(t, sock.fd);
  in6_addr ip6;
  in_addr ip4;
  // An address is matched against the certificate's IP entries and a name against its DNS names.
  // Server name indication carries names only, so it is left out for an address.
  bool literal = inet_pton(AF_INET, u.host.c_str(), &ip4) == 1 ||
                 inet_pton(AF_INET6, u.host.c_str(), &ip6) == 1;
  if (!literal) SSL_set_tlsext_host_name(t, u.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(t);
  // Has to be set before SSL_connect, which does the checking.
  if (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) != 1
              : SSL_set1_host(t, u.host.c_str()) != 1)
    return base::failf("{}: {}", failure, tlsProblem());

  // Runs `step` until it neither wants to read nor to write.
  auto drive = [&](auto step) -> base::Result<int> {
    // Gives the step's positive count, 0 when the peer has closed the connection, or an error for
    // a failure or a timeout.
    for (;;) {
      // SSL_get_error also looks at the error queue, so an entry left by an earlier call would be
      // read as this step's failure.
      ERR_clear_error();
      int n = step();
      if (n > 0) return n;
      int why = SSL_get_error(t, n);
      if (why == SSL_ERROR_ZERO_RETURN) return 0;
      // The direction comes from OpenSSL and not from the step, since a read may have to write
      // first and a write may have to read.
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        if (!await(sock.fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
          return timedOut();
        continue;
      }
      // Asked first because the verification result names the certificate's problem more exactly
      // than the error queue.
      if (long v = SSL_get_verify_result(t); v != X509_V_OK)
        return base::failf("{}: SSL certificate problem: {}", failure,
                           X509_verify_cert_error_string(v));
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // closed without notice
      return base::failf("{}: {}", failure, tlsProblem());
    }
  };
  TRY(drive([&] { return SSL_connect(t); }));

  std::string head =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n", u.target, u.hostHeader);
  // After a redirect to another origin the request carries neither the credentials nor the
  // caller's headers.
  if (hop.sameOrigin) {
    if (!request.basicUser.empty())
      head += "Authorization: Basic " +
              base64::Encode(request.basicUser + ":" + request.basicPassword) + "\r\n";
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  }
  // With the connection closed after the reply, a body of undeclared length can be read up to its
  // end.
  head += "Connection: close\r\n\r\n";
  // sent moves on only after a write succeeds, so a retry inside drive repeats the same buffer and
  // length, as SSL_write requires.
  for (size_t sent = 0; sent < head.size();) {
    int n = TRY(drive([&] { return SSL_write(t, head.data() + sent, int(head.size() - sent)); }));
    if (n == 0) return base::failf("{}: the peer closed the connection", failure);
    sent += size_t(n);
  }

  // Holds what has been read and not yet used. The read that completes the head may already bring
  // the start of the body.
  std::string raw;
  // False means the peer closed. Each caller decides whether that is an error or the end of the
  // body.
  auto more = [&]() -> base::Result<bool> {
    char buf[16384];
    int n = TRY(drive([&] { return SSL_read(t, buf, sizeof buf); }));
    raw.append(buf, size_t(n));
    return n > 0;
  };
  size_t headEnd;
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos)
    if (!TRY(more())) return base::failf("{}: the peer closed the connection early", failure);

  Hop out;
  Response& response = out.response;
  // The two extra bytes keep the line break of the last header, so the search for a line's end
  // below always finds one. These views point into raw and must not be used once it is erased.
  std::string_view lines(raw.data(), headEnd + 2);
  std::string_view statusLine = lines.substr(0, lines.find("\r\n"));
  if (!statusLine.starts_with("HTTP/")) return base::failf("{}: the reply is not HTTP", failure);
  size_t space = statusLine.find(' ');
  response.status = space == std::string_view::npos ? "" : statusLine.substr(space + 1);
  // Reads the leading digits only: "404 Not Found" gives 404.
  response.code = std::atol(response.status.c_str());
  bool chunked = false;
  std::optional<size_t> length;
  for (size_t at = statusLine.size() + 2; at < lines.size();) {
    size_t eol = lines.find("\r\n", at);
    std::string_view line = lines.substr(at, eol - at);
    at = eol + 2;
    size_t c = line.find(':');
    if (c == std::string_view::npos) continue;
    std::string name = strings::ToLower(std::string(line.substr(0, c)));
    std::string value(strings::Trim(line.substr(c + 1), " \t"));
    // Resolved against this hop's address, which after a redirect is no longer the one first asked
    // for.
    if (name == "location") out.location = resolve(hop.url, value);
    if (name == "content-length") length = size_t(std::strtoull(value.c_str(), nullptr, 10));
    if (name == "transfer-encoding" && strings::ToLower(value).find("chunked") != std::string::npos)
      chunked = true;
  }
  raw.erase(0, headEnd + 4);
  auto tooLarge = [&] {
    return base::failf("{}: the reply is larger than {} bytes", failure, request.maxBody);
  };
  // Such replies end with their head. A 304 may still state a length, and waiting for that many
  // bytes would end in an error.
  bool noBody = response.code == 204 || response.code == 304 || (response.code / 100 == 1);
  if (noBody) return out;
  // Comes before the length, so a reply that has both is read by its chunks.
  if (chunked) {
    // Decoded as it comes, so the limit holds on the body and not its framing.
    for (;;) {
      size_t eol;
      while ((eol = raw.find("\r\n")) == std::string::npos)
        if (!TRY(more())) return base::failf("{}: the reply ended inside a chunk", failure);
      // The size is hexadecimal, and parsing stops at the first other character, so an extension
      // after ';' is ignored. For "4\\r\\nWiki\\r\\n" eol is 1 and 1 + 2 + 4 + 2 = 9 bytes must be
      // there before the chunk is taken.
      size_t size = size_t(std::strtoull(raw.substr(0, eol).c_str(), nullptr, 16));
      // The zero chunk ends the body. Trailers after it stay unread, which does no harm as the
      // connection is not used again.
      if (size == 0) return out;
      // Judged by the announced size, before the chunk's data is waited for.
      if (request.maxBody && response.body.size() + size > request.maxBody) return tooLarge();
      while (raw.size() < eol + 2 + size + 2)
        if (!TRY(more())) return base::failf("{}: the reply ended inside a chunk", failure);
      response.body.append(raw, eol + 2, size);
      raw.erase(0, eol + 2 + size + 2);
    }
  }
  if (length && request.maxBody && *length > request.maxBody) return tooLarge();
  for (;;) {
    // Surplus bytes past the stated length are cut off, and a length of 0 finishes without another
    // read.
    if (length && raw.size() >= *length) {
      raw.resize(*length);
      break;
    }
    // Matters for a reply without a length, as a stated one has already been checked above. At
    // most one read of 16 KiB is held beyond the limit.
    if (request.maxBody && raw.size() > request.maxBody) return tooLarge();
    if (!TRY(more())) {
      // Without a stated length the close is the regular end of the body; with one it means that
      // bytes are lacking.
      if (length) return base::failf("{}: the reply ended before its length", failure);
      break;
    }
  }
  response.body = std::move(raw);
  return out;
}

// Makes one exchange on a fresh handle, so no option or credential carries over from the hop
// before.
base::Result<Hop> curlHop(const Request& request, const HopRequest& hop,
                          const std::string& failure) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return base::failf("{}: unable to start the request", failure);
  CURL* c = handle.get();
  Hop out;
  Response& response = out.response;
  Collect collect{.response = &response, .maxBody = request.maxBody};
  char problem[CURL_ERROR_SIZE] = "";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (hop.sameOrigin)
    for (const auto& [name, value] : request.headers) {
      std::string line = name + ": " + value;
      // The old list is released, not freed, because the appended list still contains it. It has
      // to live until the transfer is done, since libcurl does not copy it.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  // The custom method changes only the word that is sent; without this libcurl would wait for the
  // body a HEAD reply announces but never carries.
  if (hop.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, problem);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The loop in detail::Send follows redirects, so that each target passes its checks on scheme,
  // count and origin.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (!request.viaProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
  if (hop.sameOrigin && !request.basicUser.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, request.basicUser.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.basicPassword.c_str());
  }
  // HTTP/1.1 keeps the reason phrase of the status line for the messages.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (hop.left.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(hop.left.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectStatus);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collect);

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc: a refusal by collectBody reaches here as a plain write error, which would
  // hide the reason.
  if (collect.tooLarge)
    return base::failf("{}: the reply is larger than {} bytes", failure, request.maxBody);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure; the general text of the code stands in
    // then.
    std::string_view why = *problem ? problem : curl_easy_strerror(rc);
    while (why.ends_with('\n')) why.remove_suffix(1);
    return base::failf("{}: {}", failure, why);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.code);
  char* next = nullptr;
  // Reported even though following is off, and already absolute. The string belongs to the handle,
  // so it is copied before the handle goes.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
  if (next) out.location = next;
  return out;
}

// Whether the environment names a proxy for `url`: https_proxy or all_proxy,
// unless no_proxy lists its host.
bool proxyApplies(std::string_view url) {
  // The first name wins, and a variable set to nothing counts as not set.
  auto env = [](const char* a, const char* b) -> std::string_view {
    const char* v = std::getenv(a);
    if (!v || !*v) v = std::getenv(b);
    return v ? v : "";
  };
  if (env("https_proxy", "HTTPS_PROXY").empty() && env("all_proxy", "ALL_PROXY").empty())
    return false;
  std::string host = strings::ToLower(parseUrl(url).host);
  std::string_view list = env("no_proxy", "NO_PROXY");
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = strings::ToLower(std::string(strings::Trim(list.substr(0, comma), " \t")));
    // Shortened before the entry is tested, so that skipping an empty entry still moves on to the
    // next.
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (entry == "*") return false;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    // Both "test" and ".test" cover example.test, while "ample.test" does not, since a dot must
    // come before the entry.
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// Keeps the given path for every hop. Path::Own suits only a GET, as ownHop sends nothing else.
base::Result<Response> Send(const Request& request, Path path) {
  const std::string failure = fmt::format("{} \"{}\"", methodWord(request.method), request.url);
  // Each hop is compared with the first origin and not with the one before, so a redirect back to
  // it carries the credentials again.
  const std::string origin = originOf(request.url);
  std::string method = request.method, url = request.url;
  // One deadline for the whole chain: with a timeout of 10 s and 7 s used up, the next hop gets 3
  // s.
  auto deadline = std::chrono::steady_clock::now() + request.timeout;

  for (int hop = 0;; ++hop) {
    std::chrono::milliseconds left{};
    if (request.timeout.count() > 0) {
      left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Has to fail here, because a hop takes a zero for no limit at all.
      if (left.count() <= 0)
        return base::failf("{}: the time limit of the request ran out", failure);
    }
    // Credentials belong to the origin they were given for: a redirect
    // elsewhere goes without them.
    HopRequest one{
        .method = method, .url = url, .sameOrigin = originOf(url) == origin, .left = left};
    Hop got =
        TRY(path == Path::Own ? ownHop(request, one, failure) : curlHop(request, one, failure));
    Response& response = got.response;
    if (response.status.empty()) response.status = std::to_string(response.code);
    // A redirect code without an address goes to the caller as the answer.
    if (!isRedirect(response.code) || got.location.empty()) return response;
    std::string target = got.location;
    if (!target.starts_with("https://") && !target.starts_with("HTTPS://"))
      return base::failf("{}: refusing to follow a redirect to \"{}\": only https is followed",
                         failure, target);
    // hop counts from 0, so the redirect answered to the tenth request is the one refused.
    if (hop + 1 >= kMaxRedirects)
      return base::failf("{}: stopped after {} redirects", failure, kMaxRedirects);
    url = target;
    // 303 turns any method into GET and 301 and 302 only a POST; 307 and 308 keep the method.
    if (response.code == 303 ||
        ((response.code == 301 || response.code == 302) && method == "POST"))
      method = "GET";
  }
}

}  // namespace detail

// A GET that no proxy stands in front of is made here, over the program's own
// TLS: libcurl, and the libraries behind it, are then never loaded.
base::Result<Response> Send(const Request& request) {
  // The environment is looked at only for a GET that allows a proxy.
  bool own = request.method == "GET" && (!request.viaProxy || !proxyApplies(request.url));
  return detail::Send(request, own ? detail::Path::Own : detail::Path::Curl);
}

// Works byte by byte and escapes the slash too, so it fits a single component and not a whole
// path: "a b/c" becomes "a%20b%2Fc".
std::string Escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 as well.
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

}  // namespace https
