// The program's one HTTP client. A request names its peer (a URL, or a Unix
// socket), its trust roots, whether the environment's proxy may stand in front
// of it and how long it may take; the response's status and headers come back
// first and its body is then read piece by piece, so long-lived answers
// (watches, logs, server streams) arrive as they come.
//
// Two ways stand behind it, and Client::WayOf picks one in one place: the
// program's own TLS client, on the statically linked OpenSSL, for what it
// serves (a GET over HTTPS, directly or through an HTTP proxy's tunnel, its
// connections kept when the client keeps them), and libcurl, loaded only when
// a request needs it, for the rest (other methods, bodies sent as they come,
// HTTP/2).
//
// Redirects are never followed here: a caller that follows them decides where
// its credentials may go.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Whether the proxy the environment names (https_proxy, all_proxy, unless
// no_proxy lists the host) may stand between the program and its peer.
enum class Proxy { Direct, FromEnvironment };

// Trust roots read from PEM text once, for a caller that sends many requests
// with the same roots (see Request::roots).
struct Roots;
// The certificates of `pem`; an error when it holds none that parses.
base::Result<std::shared_ptr<const Roots>> ParseRoots(std::string_view pem);

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent as given; a header with an empty value is sent with an empty value.
  Headers headers{};
  // Sent for any method that has one; POST, PUT and PATCH send an empty one
  // when none is given.
  std::optional<std::string> body{};
  // In place of `body`, a body sent as it comes rather than held whole: each
  // call fills up to `size` bytes at `data` and returns how many, 0 at its
  // end. It runs on the thread that reads the response (in ReadHead and
  // Next) and may wait for its bytes; Cancel does not cut such a wait short,
  // so a source that waits returns once its own input ends. An error it
  // returns ends the exchange with that error.
  std::function<base::Result<std::size_t>(char* data, std::size_t size)> bodySource{};
  // The length of what `bodySource` gives, when known before it is sent.
  std::optional<std::size_t> bodyLength{};
  // Sent as the request's target in place of the URL's path and query ("*").
  std::string requestTarget{};
  // Basic authentication when `basicUser` is not empty.
  std::string basicUser{};
  std::string basicPassword{};
  std::string userAgent{};  // none when empty
  // "Accept: */*" unless false.
  bool acceptAny = true;

  // The trust roots: a PEM file, PEM text (which replaces the system's), or the
  // system's when both are empty. `insecure` skips verification altogether.
  std::string caFile{};
  std::string caData{};
  // `caData` already read by ParseRoots: the program's own way then takes the
  // roots from here rather than reading the text again.
  std::shared_ptr<const Roots> roots{};
  bool insecure = false;
  // A certificate and its private key, PEM files, that the program presents
  // when the peer asks who it is; libcurl's way alone presents one.
  std::string certFile{};
  std::string keyFile{};
  // Only https:// addresses are spoken to.
  bool httpsOnly = false;
  // HTTP/1.1 even where HTTP/2 could be negotiated.
  bool http1Only = false;
  // HTTP/2 over TLS and nothing else: a peer that agrees on HTTP/1.1 fails
  // the request with Failure::NotHTTP2.
  bool http2Only = false;
  Proxy proxy = Proxy::Direct;
  // The peer listens on this socket; the URL's host then only fills the Host header.
  std::string unixSocket{};

  // The whole exchange, body included; zero: no limit. Running out fails with
  // "the operation timed out ...".
  std::chrono::milliseconds timeout{};
  // Run whenever the exchange waits, and at the latest by `deadline`: an error
  // it returns ends the exchange with that error (the caller's deadline or
  // cancellation).
  std::function<base::Result<void>()> checkpoint{};
  std::optional<Clock::time_point> deadline{};
  // The size of the pieces the body is received in; 0: the implementation's.
  std::size_t receiveBuffer = 0;
};

// What kind of failure an error of the transport is, for callers that word
// one of them in their own way; carried as the error's detail.
enum class Failure {
  Other,
  PeerNotVerified,  // no trusted root vouches for the peer's certificate
  CutShort,         // the body ended before its announced length
  TooLarge,         // readAll's limit
  Closed,           // Response::cancel
  NotHTTP2,         // Request::http2Only, and the peer chose HTTP/1.1
};

// The kind of a failure of this library; Other for any other error.
Failure FailureOf(const base::Error& error);

// A response: its status and headers once ReadHead has run (Client::Open runs
// it), the body as it arrives. Not thread-safe, except Cancel().
class Response {
 public:
  virtual ~Response() = default;

  // Waits for the status and the headers.
  virtual base::Result<void> ReadHead() = 0;

  int Status() const { return status_; }
  // "HTTP/1.1", "HTTP/2".
  const std::string& Protocol() const { return protocol_; }
  // What follows the protocol on the status line: "404 Not Found".
  const std::string& StatusLine() const { return statusLine_; }
  // "Not Found"; empty when the peer gave none.
  std::string Reason() const;
  const Headers& HeaderFields() const { return headers_; }
  // The first header of that name, in any case; null when there is none.
  const std::string* Header(std::string_view name) const;
  // The length the peer announced for the body.
  std::optional<std::size_t> ContentLength() const;

  // The next piece of the body, what has come since the last one; empty at
  // its end. The peer is held back (its flow control, or TCP's) while more
  // than a bounded amount waits unread.
  virtual base::Result<std::string> Next() = 0;
  // The rest of the body; a Failure::TooLarge error when it is longer than `max` bytes.
  virtual base::Result<std::string> ReadAll(std::size_t max) = 0;
  // Ends the exchange from any thread; a reader waiting returns a
  // Failure::Closed error, "stream closed", unless the checkpoint fails first.
  virtual void Cancel() = 0;
  // The trailer fields, once Next has returned the end of the body. The
  // program's own way reads them past and leaves this empty.
  const Headers& Trailers() const { return trailers_; }

 protected:
  int status_ = 0;
  std::string protocol_;
  std::string statusLine_;
  Headers headers_;
  Headers trailers_;
};

struct ClientOptions {
  // Connections kept open for later requests of this client; 0: one
  // connection per request.
  std::size_t keepIdle = 0;
};

// Safe to use from several threads at once; a response may outlive its client.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();

  // Sends the request and waits for the response's status and headers. The
  // error's text is the reason alone; callers name the request around it.
  base::Result<std::unique_ptr<Response>> Open(const Request& request) const;
  // Sends the request and returns before the reply, so that the caller can
  // arrange to Cancel it before waiting in ReadHead.
  base::Result<std::unique_ptr<Response>> Begin(const Request& request) const;

  // Which way a request goes; the tests run each.
  enum class Way { Curl, Own };
  Way WayOf(const Request& request) const;
  base::Result<std::unique_ptr<Response>> Begin(const Request& request, Way way) const;

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// One whole exchange, the way every plain web request of the program is made:
// HTTPS only, the peer verified; redirects followed to HTTPS addresses only (at
// most ten), the request's headers and basic credentials kept to the origin
// they were given for; `timeout` for the whole of it, redirects included; a
// body longer than `maxBody` bytes (0: no limit) fails it. The reply is that
// of the last hop, whatever its status. A failure is "Get \"URL\": REASON",
// the method spelt with one capital.
struct Reply {
  long code = 0;
  std::string status;  // "404 Not Found", or the code alone when the reason is missing
  std::string body;
};
base::Result<Reply> Fetch(const Request& request, std::size_t maxBody = 0);
// With every hop made the given way; for the tests.
base::Result<Reply> Fetch(const Request& request, std::size_t maxBody, Client::Way way);

// Whether the environment names a proxy for `url`: https_proxy or all_proxy,
// unless no_proxy lists its host.
bool ProxyApplies(std::string_view url);

// `value` percent-encoded for a query value or one path segment: everything
// but letters, digits and "-._~".
std::string Escape(std::string_view value);

// A header name in its canonical form, each word capitalised and the rest in
// lower case ("cli-command-args" -> "Cli-Command-Args"); a name with bytes
// that cannot be in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace http
