// The HTTP side of a resource API client, over the program's HTTP client (lib/http): TLS with
// the given roots, the bearer token, the user agent and the extra headers on every request, the
// environment's proxy, and responses read as a stream so that long-lived answers (logs,
// watches) arrive as they come.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/http.h"
#include "lib/k8s/config.h"
#include "lib/k8s/context.h"

namespace k8s {

struct HTTPRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// The body of a response, read as it arrives. Not thread-safe, except cancel().
class BodyStream {
 public:
  struct Impl;
  explicit BodyStream(std::unique_ptr<Impl> impl);
  ~BodyStream();

  int statusCode() const;
  const std::string& contentType() const;
  // The next piece of the body; empty at its end. A transport failure, the caller's deadline
  // or a cancellation is an error.
  base::Result<std::string> next();
  // The rest of the body, or an error when it is longer than `max` bytes.
  base::Result<std::string> readAll(std::size_t max);
  // Ends the exchange from any thread; a reader waiting in next() returns "stream closed".
  void cancel();

 private:
  std::unique_ptr<Impl> impl_;
};

// The transport shared by the clients made from one configuration: safe to use from several
// threads at once, it keeps a few connections for reuse.
class HTTPClient : public std::enable_shared_from_this<HTTPClient> {
 public:
  // Checks the TLS settings: certificate authority data must hold at least one PEM
  // certificate, and is refused together with `insecure`.
  static base::Result<std::shared_ptr<HTTPClient>> New(const Config& config);
  ~HTTPClient();

  // Sends the request and waits for the response's status and headers.
  base::Result<std::unique_ptr<BodyStream>> Open(const Context& ctx, const HTTPRequest& req);

  const std::string& userAgent() const { return userAgent_; }

 private:
  HTTPClient();

  std::string caData_;
  std::shared_ptr<const http::Roots> roots_;  // caData_, read
  bool insecure_ = false;
  std::string bearerToken_;
  std::string userAgent_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::unique_ptr<http::Client> http_;  // keeps a few connections for reuse
};

// "Get", "Post", ...: how a method opens a transport error's text, as in
// `Get "https://host/api/v1/...": context deadline exceeded`.
std::string methodTitle(std::string_view method);

}  // namespace k8s
