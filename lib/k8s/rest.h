// Requests to a resource API: a REST client bound to one group version builds typed requests
// for the API's paths (namespace, resource, name, subresources), checks and escapes the path
// segments, sends option records as query parameters and objects as JSON bodies, paces itself,
// and turns answers other than success into status errors. Nothing is retried.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/config.h"
#include "lib/k8s/context.h"
#include "lib/k8s/object.h"
#include "lib/k8s/options.h"
#include "lib/k8s/transport.h"

namespace k8s {

class RESTClient;
class Watcher;

struct Response {
  int statusCode = 0;
  std::string contentType;
  std::string body;
};

// A new, empty record of the kind a request reads.
using ObjectFactory = std::function<std::unique_ptr<Object>()>;

class Request {
 public:
  Request(std::shared_ptr<const RESTClient> client, std::string method);

  // An empty namespace leaves the "namespaces" segment out.
  Request& Namespace(std::string_view ns);
  Request& Resource(std::string_view plural);
  // Required once called: an empty name fails the request.
  Request& Name(std::string_view name);
  // Appended after the name, in order.
  Request& SubResource(std::string_view sub);
  Request& Param(std::string_view key, std::string_view value);
  Request& Params(const Query& query);
  Request& SetHeader(std::string name, std::string value);
  // Raw body bytes in the client's content type, or the one given (a patch's stays).
  Request& Body(std::string data, std::string contentType = "");
  // The object as JSON with the type header its registered kind gives.
  Request& Body(const Object& obj);
  // A time limit of this request besides the caller's deadline.
  Request& Timeout(std::chrono::nanoseconds timeout);

  std::string URL() const;

  // The whole answer; a non-success status is a status error.
  base::Result<Response> Do(const Context& ctx) const;
  // Do, then the body decoded into `out`.
  base::Result<void> Into(const Context& ctx, Object& out) const;
  // The body as it arrives, once the server has answered with success.
  base::Result<std::unique_ptr<BodyStream>> Stream(const Context& ctx) const;
  // Watch notifications, each object made by `newObject` and read from its JSON.
  base::Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, ObjectFactory newObject) const;

 private:
  base::Result<std::unique_ptr<BodyStream>> open(const Context& ctx) const;
  void setError(std::string text);

  std::shared_ptr<const RESTClient> client_;
  std::string method_;
  std::string namespace_;
  std::string resource_;
  std::optional<std::string> name_;
  std::vector<std::string> subresources_;
  Query params_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::string contentType_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::optional<base::Error> err_;
};

class RESTClient : public std::enable_shared_from_this<RESTClient> {
 public:
  // Builds an HTTP client of its own from the configuration.
  static base::Result<std::shared_ptr<RESTClient>> New(const Config& config);
  // Shares `http` (whose TLS, token, agent and headers then apply).
  static base::Result<std::shared_ptr<RESTClient>> New(const Config& config,
                                                       std::shared_ptr<HTTPClient> http);

  Request Get() const { return Verb("GET"); }
  Request Post() const { return Verb("POST"); }
  Request Put() const { return Verb("PUT"); }
  Request Delete() const { return Verb("DELETE"); }
  // The patch data goes with the patch type as its content type.
  Request Patch(PatchType type) const;
  Request Verb(std::string method) const;

  const GroupVersion& groupVersion() const { return groupVersion_; }
  const Scheme* scheme() const { return scheme_.get(); }
  const std::string& contentType() const { return contentType_; }
  const std::string& userAgent() const { return http_->userAgent(); }
  // "https://host:port/prefix" + API path + group version.
  const std::string& base() const { return base_; }

 private:
  friend class Request;
  RESTClient() = default;

  std::string base_;
  GroupVersion groupVersion_;
  std::string contentType_;
  std::shared_ptr<const Scheme> scheme_;
  std::shared_ptr<RateLimiter> limiter_;
  std::chrono::milliseconds timeout_{0};
  std::shared_ptr<HTTPClient> http_;
};

// Escapes a query key or value: blanks as "+", every byte but letters, digits and "-_.~" as
// %XX.
std::string queryEscape(std::string_view s);
// Escapes one path segment.
std::string pathEscape(std::string_view s);

}  // namespace k8s
