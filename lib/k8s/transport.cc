/*
 * Sends requests with the settings of one configuration and hands back each response as a stream.
 * Opening a stream builds its state first, since the exchange calls back into that state whenever
 * it waits, and returns once the headers have been read. The body is then pulled piece by piece or
 * all at once. A cancelled context and a closed stream both set the same flag and cancel the
 * response, and the checkpoint tells the two apart for the error text.
 */
#include "lib/k8s/transport.h"

#include <atomic>
#include <cctype>

#include <fmt/format.h>

namespace k8s {
namespace {

// Connections kept for reuse by one client.
constexpr std::size_t kMaxIdle = 4;

}  // namespace

std::string methodTitle(std::string_view method) {
  std::string out(method);
  // The first letter is left as it is, so "DELETE" gives "Delete"; an empty method skips the loop.
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (std::size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

struct BodyStream::Impl {
  // Declared first and so destroyed last, after the response that came from this client.
  std::shared_ptr<HTTPClient> keep;  // the client outlives its streams
  bool customRoots = false;
  Context ctx;
  std::string method;
  std::string url;
  std::unique_ptr<http::Response> response;
  std::string contentType;
  // Atomic because cancel() may set it from another thread while the reader's checkpoint looks at
  // it.
  std::atomic<bool> stopped = false;
  Context::Hook hook;

  // The hook's callback holds bare pointers to the response and the flag, so it is let go before
  // either is destroyed.
  ~Impl() { hook.release(); }

  base::Error failure(base::Error cause) const {
    std::string text = fmt::format("{} \"{}\": {}", methodTitle(method), url, cause.text());
    if (http::FailureOf(cause) == http::Failure::PeerNotVerified)
      text += customRoots ? " (the certificate authority given for the server does not vouch for "
                            "its certificate)"
                          : " (no trusted root vouches for the server's certificate)";
    // The cause stays on the chain, so callers can still test for a deadline or a kind of
    // transport failure behind the new text.
    return base::Error(std::move(text), std::move(cause));
  }

  // Run whenever the exchange waits: the caller's deadline or cancellation, or a close.
  base::Result<void> checkpoint() const {
    // A cancelled context sets the flag too, through the hook. Asking the context first lets its
    // own error be reported, and "stream closed" is left for a direct cancel().
    if (stopped.load() && !ctx.cancelled()) return base::failf("stream closed");
    return ctx.err();
  }

  base::Result<void> start(base::Result<std::unique_ptr<http::Response>> begun) {
    if (!begun) return base::fail(failure(begun.error()));
    response = std::move(*begun);
    http::Response* r = response.get();
    std::atomic<bool>* stop = &stopped;
    // The hook is set after the response is stored, as it needs the pointer, and before the
    // headers are read, so that a cancellation can also end that wait.
    hook = ctx.onCancel([r, stop] {
      stop->store(true);
      r->Cancel();
    });
    if (auto head = response->ReadHead(); !head) return base::fail(failure(head.error()));
    if (const std::string* type = response->Header("Content-Type")) contentType = *type;
    return {};
  }

  base::Result<std::string> next() {
    auto piece = response->Next();
    if (!piece) return base::fail(failure(piece.error()));
    return std::move(*piece);
  }

  base::Result<std::string> readAll(std::size_t max) {
    auto body = response->ReadAll(max);
    if (body) return std::move(*body);
    // The size limit is the caller's and not a transport failure, so it gets a text of its own.
    // The shift turns bytes into MiB: 33554432 >> 20 is 32.
    if (http::FailureOf(body.error()) == http::Failure::TooLarge)
      return base::fail(base::Error(fmt::format("{} \"{}\": the response is larger than {} MiB",
                                                methodTitle(method), url, max >> 20)));
    return base::fail(failure(body.error()));
  }
};

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::~BodyStream() = default;
// The response is not null here, because Open creates a stream only after start has succeeded.
int BodyStream::statusCode() const { return impl_->response->Status(); }
const std::string& BodyStream::contentType() const { return impl_->contentType; }
base::Result<std::string> BodyStream::next() { return impl_->next(); }

base::Result<std::string> BodyStream::readAll(std::size_t max) { return impl_->readAll(max); }

void BodyStream::cancel() {
  // The flag goes up before the response is cancelled, so a reader woken by the cancellation
  // already finds it set.
  impl_->stopped.store(true);
  impl_->response->Cancel();
}

HTTPClient::HTTPClient() : http_(std::make_unique<http::Client>(http::ClientOptions{kMaxIdle})) {}

HTTPClient::~HTTPClient() = default;

base::Result<std::shared_ptr<HTTPClient>> HTTPClient::New(const Config& config) {
  if (!config.tls.caData.empty() && config.tls.insecure)
    return base::failf("specifying a root certificates file with the insecure flag is not allowed");
  // The constructor is private, which rules out make_shared. The client must still be owned by a
  // shared_ptr, because Open calls shared_from_this.
  std::shared_ptr<HTTPClient> c(new HTTPClient());
  if (!config.tls.caData.empty()) {
    // Read once here, for every connection the client makes.
    auto roots = http::ParseRoots(config.tls.caData);
    if (!roots)
      return base::failf("unable to load root certificates: unable to parse bytes as PEM block");
    c->roots_ = std::move(*roots);
  }
  c->caData_ = config.tls.caData;
  c->insecure_ = config.tls.insecure;
  c->bearerToken_ = config.bearerToken;
  c->userAgent_ = config.userAgent.empty() ? DefaultUserAgent() : config.userAgent;
  c->headers_ = config.headers;
  return c;
}

base::Result<std::unique_ptr<BodyStream>> HTTPClient::Open(const Context& ctx,
                                                           const HTTPRequest& req) {
  auto impl = std::make_unique<BodyStream::Impl>();
  impl->keep = shared_from_this();
  impl->customRoots = !caData_.empty();
  impl->ctx = ctx;
  impl->method = req.method;
  impl->url = req.url;

  http::Request out{.method = req.method, .url = req.url, .body = req.body};
  if (!bearerToken_.empty()) out.headers.emplace_back("Authorization", "Bearer " + bearerToken_);
  out.headers.insert(out.headers.end(), req.headers.begin(), req.headers.end());
  out.headers.insert(out.headers.end(), headers_.begin(), headers_.end());
  out.userAgent = userAgent_;
  out.caData = caData_;
  out.roots = roots_;
  out.insecure = insecure_;
  out.proxy = http::Proxy::FromEnvironment;
  // The state lives on the heap and only its owner changes when it is moved into the stream, so
  // this pointer stays good for the whole exchange.
  BodyStream::Impl* self = impl.get();
  out.checkpoint = [self] { return self->checkpoint(); };
  out.deadline = ctx.deadline();
  // Large answers arrive in fewer, larger pieces.
  out.receiveBuffer = 256 * 1024;
  // On failure the state is destroyed here, together with the hook and any response, and the
  // caller gets only the error.
  TRY(impl->start(http_->Begin(out)));
  return std::make_unique<BodyStream>(std::move(impl));
}

}  // namespace k8s
