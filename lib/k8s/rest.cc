/*
 * Builds requests through chained setters, turns them into URLs and sends them through an HTTP
 * client that can be shared. Setters do not return failures: the first one stays in the request,
 * and `open` reports it before anything is sent. `Do`, `Stream` and `Watch` go through `open`,
 * which applies the time limits, waits for the rate limiter, sends, and turns a status outside 200
 * to 299 into an error; `Into` decodes what `Do` returns. A request holds a shared pointer to its
 * client, so it can outlive the caller's own pointer.
 */
#include "lib/k8s/rest.h"

#include <errno.h>
#include <sys/utsname.h>

#include <cctype>

#include <fmt/format.h>

#include "lib/k8s/ratelimit.h"
#include "lib/k8s/scheme.h"
#include "lib/k8s/status.h"
#include "lib/k8s/watch.h"
#include "lib/strings/strings.h"

namespace k8s {
namespace {

// Whole answers are read into memory; the largest lists of a project stay far below this.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
// What is read of an error's body; a Status is a few hundred bytes.
constexpr std::size_t kMaxErrorBody = 16 * 1024 * 1024;

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Why a text cannot be one segment of a resource path, or nothing when it can.
std::optional<std::string_view> segmentProblem(std::string_view s) {
  // Only a whole segment of dots is refused: "a..b" passes. An empty text passes too, so setters
  // that need one check for it themselves.
  if (s == ".") return "may not be '.'";
  if (s == "..") return "may not be '..'";
  if (s.find('/') != std::string_view::npos) return "may not contain '/'";
  if (s.find('%') != std::string_view::npos) return "may not contain '%'";
  return std::nullopt;
}

// Parameters are cut off first, so "application/json; charset=utf-8" counts as JSON. An answer
// without a content type is let through to the decoder. The comparison is case-sensitive.
bool isJSON(std::string_view contentType) {
  auto semi = contentType.find(';');
  std::string_view t = contentType.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t.empty() || t == "application/json" || t.ends_with("+json");
}

}  // namespace

std::string DefaultUserAgent() {
  std::string os = "linux", arch = "unknown";
  utsname u{};
  if (uname(&u) == 0) {
    os = strings::ToLower(u.sysname);
    arch = u.machine;
    // Two machine names are mapped, so "x86_64" is reported as "amd64"; others go out as uname
    // gives them.
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
  }
  const char* prog = program_invocation_short_name;
  return fmt::format("{}/unknown ({}/{}) lib-k8s", prog && *prog ? prog : "unknown", os, arch);
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned, so those from 0x80 up format as two hex digits: "é" in UTF-8
  // becomes "%C3%A9".
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
  }
  return out;
}

// Keeps more characters than `queryEscape`, and writes a blank as "%20", because "+" stands for
// itself in a path.
std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) ||
        std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
  }
  return out;
}

Request::Request(std::shared_ptr<const RESTClient> client, std::string method)
    : client_(std::move(client)), method_(std::move(method)) {}

// The first error wins. Later setters in the chain still run, but their errors are dropped.
void Request::setError(std::string text) {
  if (!err_) err_ = base::Error(std::move(text));
}

Request& Request::Namespace(std::string_view ns) {
  if (auto why = segmentProblem(ns))
    setError(fmt::format("invalid namespace \"{}\": [{}]", ns, *why));
  namespace_ = ns;
  return *this;
}

Request& Request::Resource(std::string_view plural) {
  if (auto why = segmentProblem(plural))
    setError(fmt::format("invalid resource \"{}\": [{}]", plural, *why));
  resource_ = plural;
  return *this;
}

Request& Request::Name(std::string_view name) {
  if (name.empty())
    setError("resource name may not be empty");
  else if (auto why = segmentProblem(name))
    setError(fmt::format("invalid resource name \"{}\": [{}]", name, *why));
  // Stored even when refused, so `URL` can still show it; the recorded error keeps it from being
  // sent. An unset `name_` means no name segment, as for a list.
  name_ = std::string(name);
  return *this;
}

Request& Request::SubResource(std::string_view sub) {
  if (sub.empty())
    setError("subresource name may not be empty");
  else if (auto why = segmentProblem(sub))
    setError(fmt::format("invalid subresource \"{}\": [{}]", sub, *why));
  subresources_.emplace_back(sub);
  return *this;
}

Request& Request::Param(std::string_view key, std::string_view value) {
  // `emplace` does not overwrite a value that is already there for the key.
  params_.emplace(std::string(key), std::string(value));
  return *this;
}

Request& Request::Params(const Query& query) {
  for (const auto& [k, v] : query) params_.emplace(k, v);
  return *this;
}

Request& Request::SetHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::Body(std::string data, std::string contentType) {
  body_ = std::move(data);
  // An empty type leaves the earlier one in place. That is how the type set by `RESTClient::Patch`
  // survives a later `Body(data)` or `Body(obj)`.
  if (!contentType.empty()) contentType_ = std::move(contentType);
  return *this;
}

Request& Request::Body(const Object& obj) {
  if (!client_->scheme()) {
    setError("the client has no scheme to encode objects with");
    return *this;
  }
  auto text = client_->scheme()->Encode(obj);
  if (!text) {
    if (!err_) err_ = base::wrap("unable to encode the request body", text.error());
    return *this;
  }
  return Body(std::move(*text));
}

Request& Request::Timeout(std::chrono::nanoseconds timeout) {
  timeout_ = timeout;
  return *this;
}

std::string Request::URL() const {
  std::string url = client_->base();
  if (!namespace_.empty()) url += "/namespaces/" + pathEscape(namespace_);
  if (!resource_.empty()) url += "/" + pathEscape(resource_);
  if (name_) url += "/" + pathEscape(*name_);
  for (const std::string& s : subresources_) url += "/" + pathEscape(s);
  char sep = '?';
  for (const auto& [k, v] : params_) {
    url += sep;
    url += queryEscape(k) + "=" + queryEscape(v);
    sep = '&';
  }
  return url;
}

base::Result<std::unique_ptr<BodyStream>> Request::open(const Context& caller) const {
  if (err_) return base::fail(*err_);
  // The shorter of the request's and the client's limit applies: 100 ms against 30 s gives 100 ms.
  // Zero or less means no limit from that side.
  std::optional<Context::Clock::duration> limit;
  if (timeout_ && timeout_->count() > 0)
    limit = std::chrono::duration_cast<Context::Clock::duration>(*timeout_);
  if (client_->timeout_.count() > 0 && (!limit || client_->timeout_ < *limit))
    limit = client_->timeout_;
  // The limit starts before the rate limiter's wait, so time spent waiting for a slot counts
  // against it.
  Context ctx = caller.child(limit);
  TRY(client_->limiter_->Wait(ctx));

  HTTPRequest req;
  req.method = method_;
  req.url = URL();
  req.headers.emplace_back("Accept", "application/json, */*");
  // Tests for presence, not for length: a patch without data still sends its content type and an
  // empty body.
  if (body_) {
    req.headers.emplace_back("Content-Type",
                             contentType_.empty() ? client_->contentType() : contentType_);
    req.body = body_;
  }
  // The caller's headers are appended after the defaults and replace nothing here.
  for (const auto& h : headers_) req.headers.push_back(h);
  auto stream = TRY(client_->http_->Open(ctx, req));
  int code = stream->statusCode();
  // The body is still unread at this point, which lets `Stream` and `Watch` consume it as it
  // arrives.
  if (code >= 200 && code < 300) return stream;
  std::string body = TRY(stream->readAll(kMaxErrorBody));
  return base::fail(errorFromResponse(code, method_, body));
}

base::Result<Response> Request::Do(const Context& ctx) const {
  auto stream = TRY(open(ctx));
  Response r;
  r.statusCode = stream->statusCode();
  r.contentType = stream->contentType();
  r.body = TRY(stream->readAll(kMaxBody));
  return r;
}

base::Result<void> Request::Into(const Context& ctx, Object& out) const {
  Response r = TRY(Do(ctx));
  // Checked before decoding, so that an HTML page is reported by its type and not as a JSON syntax
  // error.
  if (!isJSON(r.contentType))
    return base::failf("{} \"{}\": the server answered with \"{}\" instead of JSON",
                       methodTitle(method_), URL(), r.contentType);
  if (auto ok = out.UnmarshalJSON(r.body); !ok)
    return base::fail(base::wrapf(ok.error(), "{} \"{}\": unable to decode the response: {}",
                                  methodTitle(method_), URL()));
  return {};
}

base::Result<std::unique_ptr<BodyStream>> Request::Stream(const Context& ctx) const {
  return open(ctx);
}

// Adds no query parameter of its own; whatever the server needs to start a watch must already be
// in the request.
base::Result<std::unique_ptr<Watcher>> Request::Watch(const Context& ctx,
                                                      ObjectFactory newObject) const {
  auto stream = TRY(open(ctx));
  return std::make_unique<Watcher>(std::move(stream), std::move(newObject));
}

base::Result<std::shared_ptr<RESTClient>> RESTClient::New(const Config& config) {
  auto http = TRY(HTTPClient::New(config));
  return New(config, std::move(http));
}

base::Result<std::shared_ptr<RESTClient>> RESTClient::New(const Config& config,
                                                          std::shared_ptr<HTTPClient> http) {
  if (config.host.empty()) return base::failf("host must be a URL or a host:port pair");
  std::string host = config.host;
  if (host.find("://") == std::string::npos) host = "https://" + host;
  if (!host.starts_with("https://") && !host.starts_with("http://"))
    return base::failf("host must be a URL or a host:port pair: \"{}\"", config.host);
  while (host.ends_with("/")) host.pop_back();
  if (host.find_first_of(" ?#", 8) != std::string::npos)
    return base::failf("host must be a URL or a host:port pair: \"{}\"", config.host);
  // Matters only when a bucket is built below. Without a positive qps both defaults are used and
  // `burst` is ignored.
  if (config.rateLimiter == nullptr && config.qps > 0 && config.burst <= 0)
    return base::failf(
        "burst is required to be greater than 0 when RateLimiter is not set and QPS is set to "
        "greater than 0");

  // The constructor is private, so `make_shared` cannot reach it.
  std::shared_ptr<RESTClient> c(new RESTClient());
  c->base_ = host;
  std::string apiPath = config.apiPath;
  while (apiPath.ends_with("/")) apiPath.pop_back();
  if (!apiPath.empty() && !apiPath.starts_with("/")) apiPath = "/" + apiPath;
  c->base_ += apiPath;
  std::string gv = config.groupVersion.String();
  if (!gv.empty()) c->base_ += "/" + gv;
  c->groupVersion_ = config.groupVersion;
  c->contentType_ = config.contentType.empty() ? "application/json" : config.contentType;
  c->scheme_ = config.scheme;
  c->limiter_ = config.rateLimiter;
  if (!c->limiter_)
    c->limiter_ = std::make_shared<TokenBucket>(config.qps > 0 ? config.qps : kDefaultQPS,
                                                config.qps > 0 ? config.burst : kDefaultBurst);
  c->timeout_ = config.timeout;
  c->http_ = std::move(http);
  return c;
}

Request RESTClient::Patch(PatchType type) const {
  Request r = Verb("PATCH");
  // The empty body only carries the content type; the caller's `Body` call then replaces the data.
  r.Body("", std::string(type));
  return r;
}

// `shared_from_this` needs a client already owned by a `shared_ptr`; both `New` functions return
// one.
Request RESTClient::Verb(std::string method) const {
  return Request(shared_from_this(), std::move(method));
}

}  // namespace k8s
