/*
 * Relays one plain HTTP request to the back office and streams the answer back, over either
 * clear-text HTTP/2 or HTTP/2 over TLS; the constructor settles which for the relay's lifetime.
 * Both paths filter the client's fields, add the token and the service's host name, and check the
 * bounds on the result before anything is sent. Until the answer's head has been started a failure
 * can still become a 502 or 431; after that it can only cut the answer short. A clear-text request
 * body is sent from a worker thread while the handler's thread reads the answer, so the handler
 * must not return before that worker is done.
 */
#include "cli/internal/proxy/http_relay.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "cli/internal/proxy/rules.h"
#include "lib/http/http.h"
#include "lib/httpserve/bounds.h"
#include "lib/httpserve/server.h"
#include "lib/httpserve/upstream.h"
#include "lib/strings/strings.h"

namespace tovra::proxy {

using httpserve::Fields;
using httpserve::Request;
using httpserve::Response;
using httpserve::UpstreamStream;

namespace {

// Connections over HTTP/2 over TLS kept for later requests; those past the
// bound are let go when their request ends.
constexpr size_t kMaxIdleConnections = 8;

Fields forwarded(const http::Headers& fields) {
  Fields out;
  out.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    // HTTP/2 names come in lower case already.
    bool lower =
        std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // The rule is asked with the lower-case name, but the field goes out with the name as it came.
    if (ForwardResponseHeader(lower ? name : strings::ToLower(name), value))
      out.push_back({name, value});
  }
  return out;
}

void tooLarge(Response& res) {
  (void)res.start(431, {{"Content-Type", "text/plain; charset=utf-8"}});
  (void)res.write(kFieldsTooLarge);
}

}  // namespace

Fields CleartextFields(httpserve::RequestHead& req, const std::string& token,
                       const std::string& proxyHost) {
  Fields headers;
  headers.reserve(req.headers.size() + 2);
  HeaderFilter filter(req);
  // Moves the accepted fields out of the request, so nothing later on the clear-text path may look
  // for them in `req.headers`.
  for (auto& h : req.headers)
    if (filter.Forward(h.name, h.value)) headers.push_back(std::move(h));
  headers.push_back({"tovra-proxy-authorization", token});
  headers.push_back({"tovra-proxy-host", proxyHost});
  return headers;
}

HTTPRelay::HTTPRelay(Target target, TokenSource token, Workers& workers)
    : target_(std::move(target)), token_(std::move(token)), workers_(workers) {
  // Exactly one of `upstream_` and `tls_` is set, and Serve picks the path by testing `upstream_`.
  if (target_.insecure)
    upstream_ = std::make_unique<Upstream>(Upstream::Options{.host = target_.host});
  else
    tls_ = std::make_unique<http::Client>(http::ClientOptions{.keepIdle = kMaxIdleConnections});
}

HTTPRelay::~HTTPRelay() = default;

// Only for failures before `res.start`, since it starts an answer of its own.
void HTTPRelay::sendError(Request& req, Response& res, const std::string& text, RequestLog& log) {
  log(proxyingError(req, text));
  (void)res.start(502, {{"Content-Type", "text/plain; charset=utf-8"}});
  (void)res.write(text);
}

void HTTPRelay::Serve(Request& req, Response& res, const std::string& path, RequestLog& log) {
  auto token = token_();
  if (!token) return sendError(req, res, token.error().text(), log);
  if (upstream_) return serveCleartext(req, res, path, *token, log);
  serveTLS(req, res, path, *token, log);
}

void HTTPRelay::serveCleartext(Request& req, Response& res, const std::string& path,
                               const std::string& token, RequestLog& log) {
  Fields headers = CleartextFields(req, token, target_.proxyHost);
  if (!WithinBounds(req, "http", target_.host, path, headers)) return tooLarge(res);
  std::shared_ptr<UpstreamStream> stream;
  // May run twice for one request: it replaces `stream` and the cancel hook together, and leaves
  // `headers` in place for the second attempt. The hook holds the stream weakly, so a late cancel
  // finds nothing rather than keeping a finished stream alive.
  auto open = [&]() -> base::Result<void> {
    stream = TRY(upstream_->Open(req.method, path, headers, req.hasBody));
    req.onCancel([weak = std::weak_ptr<UpstreamStream>(stream)] {
      if (auto s = weak.lock()) s->Cancel();
    });
    return {};
  };
  if (auto opened = open(); !opened) {
    // Past what the upstream said it takes, below the server's bounds.
    if (opened.error().as<httpserve::UpstreamFieldsTooLarge>()) return tooLarge(res);
    return sendError(req, res, "error making proxied request: " + opened.error().text(), log);
  }
  // Stands outside `open`, so that a second attempt is not reported as another request.
  log.Sent();

  // The body goes up while the answer comes down: an upstream may answer
  // before it has read the whole request.
  Completion sent;
  if (req.hasBody) {
    auto ran = workers_.Run([&] {
      for (;;) {
        std::string chunk(16 * 1024, '\0');
        auto got = req.read(chunk.data(), chunk.size());
        // The client's body broke off. The stream is cancelled rather than closed, or the upstream
        // would take the part it has for the whole body.
        if (!got) {
          stream->Cancel();
          break;
        }
        if (*got == 0) {
          (void)stream->CloseSend();
          break;
        }
        chunk.resize(*got);
        // A failed write only ends the upload; the thread that reads the answer finds out what
        // became of the stream.
        if (!stream->Write(std::move(chunk))) break;
      }
      // Must be reached on every way out of the loop, as the last use of the handler's locals,
      // which this thread holds by reference.
      sent.Done();
    });
    // No worker started, so nothing will ever call `Done`: this return must not go through
    // `finish`, which would wait for good.
    if (!ran) {
      stream->Cancel();
      return sendError(req, res, "error making proxied request: " + ran.error().text(), log);
    }
  } else {
    sent.Done();
  }
  // Every return from here on needs this first. The worker may still be using `req`, `stream` and
  // `sent`, so the request is closed and then the worker waited for.
  auto finish = [&] {
    req.close();
    sent.Wait();
  };

  Fields upHeaders;
  auto status = stream->Head(upHeaders);
  // A kept connection that the upstream had let go, or a stream it refused:
  // a request without a body goes once more, on another connection.
  if (!status && !req.hasBody) {
    const auto* unanswered = status.error().as<httpserve::UpstreamUnanswered>();
    // A refused stream may be repeated whatever its method; one that merely went unanswered only
    // if the method allows it. With no body there is no worker, so `open` can replace `stream`
    // here.
    if (unanswered && (unanswered->refused || Upstream::Repeatable(req.method))) {
      if (auto opened = open(); !opened) {
        finish();
        return sendError(req, res, "error making proxied request: " + opened.error().text(), log);
      }
      status = stream->Head(upHeaders);
    }
  }
  if (!status) {
    finish();
    return sendError(req, res, "error making proxied request: " + status.error().text(), log);
  }
  Fields out;
  out.reserve(upHeaders.size());
  for (auto& h : upHeaders)
    if (ForwardResponseHeader(h.name, h.value)) out.push_back(std::move(h));
  (void)res.start(*status, out);
  std::string chunk;
  for (;;) {
    auto got = stream->Read(chunk);
    base::Result<void> written;
    // A true result carries a piece in `chunk`, false is the end of the body, and an error is
    // neither.
    if (got && *got) {
      written = res.write(chunk);
      // What has come already goes out with this piece, in one send.
      if (written && !stream->Ready()) written = res.flush();
    }
    if (!got || !written) {
      // The status has gone out already, so the client learns of the failure by the aborted
      // answer, not by a 502.
      log(proxyingError(req, "error proxying response body: " +
                                 (!got ? got.error().text() : written.error().text())));
      stream->Cancel();
      res.abort();
      break;
    }
    if (!*got) {
      Fields trailers;
      for (auto& t : stream->Trailers())
        if (ForwardResponseHeader(t.name, t.value)) trailers.push_back(std::move(t));
      (void)res.finish(trailers);
      break;
    }
  }
  finish();
}

void HTTPRelay::serveTLS(Request& req, Response& res, const std::string& path,
                         const std::string& token, RequestLog& log) {
  http::Request up{.method = req.method,
                   .url = fmt::format("https://{}{}", target_.host, path == "*" ? "/" : path),
                   // Nothing that the client did not send.
                   .acceptAny = false,
                   .caFile = target_.caFile,
                   // Only the host this relay was made for.
                   .httpsOnly = true,
                   .http2Only = true,
                   .proxy = http::Proxy::FromEnvironment};
  // "*" is no path a URL can hold: the URL is made with "/", and the request line's target is set
  // to "*" separately.
  if (path == "*") up.requestTarget = path;
  HeaderFilter filter(req);
  // Fields are copied here, not moved, because content-length is still read from `req` below. It
  // is left out of the list since the length travels in `bodyLength`; a chunked body has none and
  // is sent without it.
  for (const auto& h : req.headers)
    if (filter.Forward(h.name, h.value) && h.name != "content-length")
      up.headers.emplace_back(http::CanonicalHeaderKey(h.name), h.value);
  up.headers.emplace_back("Tovra-Proxy-Authorization", token);
  up.headers.emplace_back("Tovra-Proxy-Host", target_.proxyHost);
  if (!WithinBounds(req, "https", target_.host, path, up.headers)) return tooLarge(res);
  if (req.hasBody && req.method != "HEAD") {
    if (auto cl = req.value("content-length"); !cl.empty())
      up.bodyLength = std::strtoull(cl.c_str(), nullptr, 10);
    // The HTTP client pulls the body through this callback, so this path needs no worker; `req`
    // must outlive the exchange.
    up.bodySource = [&req](char* data, size_t size) { return req.read(data, size); };
  }

  auto begun = tls_->Begin(up);
  if (!begun)
    return sendError(req, res, "error making proxied request: " + begun.error().text(), log);
  log.Sent();
  // Shared only so that the cancel hook can hold it weakly.
  std::shared_ptr<http::Response> reply = std::move(*begun);
  // A client that leaves takes the upstream request with it.
  req.onCancel([weak = std::weak_ptr<http::Response>(reply)] {
    if (auto r = weak.lock()) r->Cancel();
  });
  if (auto head = reply->ReadHead(); !head) {
    std::string cause = http::FailureOf(head.error()) == http::Failure::NotHTTP2
                            ? "the back-office proxy did not answer over HTTP/2"
                            : head.error().text();
    return sendError(req, res, "error making proxied request: " + cause, log);
  }
  (void)res.start(reply->Status(), forwarded(reply->HeaderFields()));
  // An empty piece marks the end of the body. Each other piece is flushed as soon as it is
  // written.
  for (;;) {
    auto piece = reply->Next();
    base::Result<void> written;
    if (piece && !piece->empty()) {
      written = res.write(*piece);
      if (written) written = res.flush();
    }
    if (!piece || !written) {
      log(proxyingError(req, "error proxying response body: " +
                                 (!piece ? piece.error().text() : written.error().text())));
      reply->Cancel();
      res.abort();
      return;
    }
    if (piece->empty()) break;
  }
  (void)res.finish(forwarded(reply->Trailers()));
}

}  // namespace tovra::proxy
