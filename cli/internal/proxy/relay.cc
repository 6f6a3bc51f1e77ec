/*
 * Puts each request through the admission rules, rewrites its target to the outgoing form, then
 * hands it to exactly one server: the UI callback, the gRPC relay or the plain relay. Both relays
 * share one set of workers. Where settings ask for it, gRPC calls also borrow the plain relay's
 * clear-text upstream, joined up at construction.
 */
#include "cli/internal/proxy/relay.h"

#include <algorithm>

#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/proxy/grpc_upstream.h"
#include "cli/internal/proxy/rules.h"
#include "lib/httpserve/server.h"

namespace tovra::proxy {

// Members initialize in declaration order: settings_ first, as later ones read it, and token is
// moved from only by http_, the last.
Relay::Relay(Settings settings, std::shared_ptr<client::grpchelper::Connection> grpc,
             TokenSource token, Log log, UI ui)
    : settings_(std::move(settings)),
      token_(token),
      log_(log),
      ui_(std::move(ui)),
      workers_(static_cast<size_t>(std::max(1, settings_.handlers))),
      grpc_(std::move(grpc), workers_, settings_.grpc),
      http_(settings_.http, std::move(token), workers_) {
  if (!settings_.grpcOverCleartext || !http_.Cleartext()) return;
  grpc_.OpenWith(
      [this](const client::grpchelper::CallContext& ctx, const std::string& method,
             bool whole) -> base::Result<std::unique_ptr<client::grpchelper::RawStream>> {
        auto token = token_();
        // Without a token the call fails as Unavailable before an upstream stream is opened.
        if (!token)
          return base::fail(client::grpchelper::statusError(client::grpchelper::Code::Unavailable,
                                                            token.error().text()));
        client::grpchelper::Metadata own{{"tovra-proxy-host", settings_.http.proxyHost},
                                         {"tovra-proxy-authorization", *token}};
        return OpenUpstreamCall(*http_.Cleartext(), ctx, method, own, settings_.grpc.maxMessageSize,
                                whole);
      });
}

void Relay::Handle(httpserve::Request& req, httpserve::Response& res) {
  // Admit refuses every target that OutgoingTarget rejects, so the dereference below needs this
  // check first.
  if (auto refused = Admit(req, settings_.port, settings_.checkHost)) {
    (void)res.start(refused->status, {{"Content-Type", "text/plain; charset=utf-8"}});
    (void)res.write(refused->text);
    req.close();
    return;
  }
  // From here on the target is a path, whatever form the client sent.
  req.target = *OutgoingTarget(req.method, req.target);
  const std::string& path = req.target;
  if (ui_ && path.starts_with("/ui/")) {
    ui_(req, res);
  } else if (IsGRPC(req)) {
    RequestLog log(log_, proxyingLine("gRPC ", req));
    // "/a.B/C?x=1" gives "/a.B/C"; without a query, npos keeps the whole path.
    grpc_.Serve(req, res, path.substr(0, path.find('?')), log);
  } else {
    RequestLog log(log_, proxyingLine("HTTP ", req));
    http_.Serve(req, res, path, log);
  }
  req.close();
}

}  // namespace tovra::proxy
