#include "cli/internal/proxy/loop_relay.h"

#include <deque>
#include <utility>

#include "cli/internal/proxy/http_relay.h"
#include "cli/internal/proxy/rules.h"
#include "lib/httpserve/loop.h"
#include "lib/httpserve/loop_upstream.h"
#include "lib/httpserve/upstream.h"

namespace tovra::proxy {

using httpserve::Fields;
using httpserve::LoopExchange;
using httpserve::LoopUpstream;
using httpserve::LoopUpstreamStream;

// One loop's part: its upstream connections, which its requests share. It
// goes with the loop's claim and the last of its requests, on the loop's
// thread.
struct LoopRelay::Side {
  LoopRelay& relay;
  std::unique_ptr<LoopUpstream> upstream;
};

namespace {

// One claimed request, from the client's stream to its upstream stream and
// back, on its loop's thread.
class PlainExchange final : public httpserve::LoopHandler {
 public:
  PlainExchange(std::shared_ptr<LoopRelay::Side> side, const Settings& settings,
                const LoopRelay::Lines& lines, LoopExchange& exchange, std::string first)
      : side_(std::move(side)),
        settings_(settings),
        lines_(lines),
        ex_(exchange.shared_from_this()),
        head_(ex_->head),
        first_(std::move(first)) {}
  // The first line at the latest now: a request answered before it went
  // upstream has its line too.
  ~PlainExchange() override { sent(); }

  void start(const std::string& token) {
    headers_ = CleartextFields(head_, token, settings_.http.proxyHost);
    if (!WithinBounds(head_, "http", settings_.http.host, head_.target, headers_))
      return answer(431, kFieldsTooLarge);
    if (auto opened = open(); !opened) {
      // Past what the upstream said it takes, below the server's bounds.
      if (opened.error().as<httpserve::UpstreamFieldsTooLarge>())
        return answer(431, kFieldsTooLarge);
      return fail("error making proxied request: " + opened.error().text());
    }
    sent();
  }

  void onBody(std::string_view piece, bool last) override {
    if (!stream_ || over_) {
      ex_->consumed(piece.size());
      return;
    }
    if (!piece.empty()) pending_.emplace_back(piece);
    bodyEnded_ = last;
    sendBody();
  }

  void onWritable() override {
    // What came while the client had no room goes back to the upstream's window now.
    clientFull_ = false;
    if (stream_ && unconsumed_) stream_->Consume(std::exchange(unconsumed_, 0));
  }

  void onDone(bool complete) override {
    // A client that left: the line that the pool's path has for it.
    if (!complete && !over_)
      log(proxyingError(head_, answered_ ? "error proxying response body: the stream was closed"
                                         : "error making proxied request: the request was "
                                           "cancelled"));
    // The upstream request goes with the client's, whatever became of it.
    stream_.reset();
    sent();
  }

 private:
  base::Result<void> open() {
    LoopUpstream::Callbacks cb;
    cb.head = [this](int status, Fields& headers) { onHead(status, headers); };
    cb.data = [this](std::string_view piece) { onData(piece); };
    cb.end = [this](Fields& trailers) { onEnd(trailers); };
    cb.error = [this](const base::Error& err) { onError(err); };
    cb.writable = [this] { sendBody(); };
    stream_ = TRY(
        side_->upstream->Open(head_.method, head_.target, headers_, head_.hasBody, std::move(cb)));
    return {};
  }

  // The request body's pieces upstream while it takes them; each given back
  // to the client's window only once upstream has it.
  void sendBody() {
    while (!pending_.empty()) {
      // An empty piece asks for room without giving one that could not be taken back.
      auto room = stream_->Write({});
      if (!room) return dropBody();
      if (!*room) return;  // the writable callback comes
      std::string piece = std::move(pending_.front());
      pending_.pop_front();
      size_t n = piece.size();
      (void)stream_->Write(std::move(piece));
      ex_->consumed(n);
    }
    if (bodyEnded_ && !sendClosed_) {
      sendClosed_ = true;
      stream_->CloseSend();
    }
  }

  // The upstream takes no more of the body: the rest is thrown away.
  void dropBody() {
    pending_.clear();
    ex_->close();
  }

  void onHead(int status, Fields& headers) {
    Fields out;
    out.reserve(headers.size());
    for (auto& h : headers)
      if (ForwardResponseHeader(h.name, h.value)) out.push_back(std::move(h));
    answered_ = true;
    (void)ex_->start(status, out);
  }

  void onData(std::string_view piece) {
    bool room = ex_->write(piece);
    if (room && !clientFull_) {
      stream_->Consume(piece.size());
      return;
    }
    clientFull_ = true;
    unconsumed_ += piece.size();
  }

  void onEnd(Fields& trailers) {
    Fields out;
    for (auto& t : trailers)
      if (ForwardResponseHeader(t.name, t.value)) out.push_back(std::move(t));
    over_ = true;
    ex_->finish(out);
    dropBody();
  }

  void onError(const base::Error& err) {
    if (answered_) {
      log(proxyingError(head_, "error proxying response body: " + err.text()));
      over_ = true;
      ex_->abort();
      return;
    }
    // A kept connection that the upstream had let go, or a stream it
    // refused: a request without a body goes once more, on another
    // connection.
    const auto* unanswered = err.as<httpserve::UpstreamUnanswered>();
    if (!head_.hasBody && !retried_ && unanswered &&
        (unanswered->refused || httpserve::Upstream::Repeatable(head_.method))) {
      retried_ = true;
      // The stream's callbacks were let go before this one ran: it may go.
      stream_.reset();
      if (auto opened = open(); !opened)
        return fail("error making proxied request: " + opened.error().text());
      return;
    }
    fail("error making proxied request: " + err.text());
  }

  void fail(const std::string& text) {
    log(proxyingError(head_, text));
    answer(502, text);
  }

  void answer(int status, std::string_view text) {
    sent();
    over_ = true;
    (void)ex_->start(status, {{"Content-Type", "text/plain; charset=utf-8"}});
    (void)ex_->write(text);
    ex_->finish();
    dropBody();
  }

  // The first line, once.
  void sent() {
    if (std::exchange(sentLine_, true)) return;
    size_t reserved = first_.size();
    lines_.queue(std::move(first_), reserved);
  }
  // A later line. It was not reserved: it goes past the writer's bound,
  // by at most one line of each request that the loops serve, which each
  // hold a place among the server's handlers (maxHandlers) meanwhile.
  void log(std::string line) {
    sent();
    lines_.queue(std::move(line), 0);
  }

  std::shared_ptr<LoopRelay::Side> side_;
  const Settings& settings_;
  const LoopRelay::Lines& lines_;
  // Kept, with its head, until the handler goes, which may be after the
  // stream's end.
  std::shared_ptr<LoopExchange> ex_;
  httpserve::RequestHead& head_;
  std::string first_;
  bool sentLine_ = false;
  Fields headers_;  // kept for a second try
  bool retried_ = false;
  // The request body's pieces that upstream has not taken yet: no more
  // than the client's window for the stream, as the exchange counts them
  // until consumed().
  std::deque<std::string> pending_;
  bool bodyEnded_ = false, sendClosed_ = false;
  bool answered_ = false;  // the answer's head went to the client
  bool over_ = false;      // the answer was finished or given up
  // The answer's bytes written while the client had no room, given back
  // to the upstream's window once it has.
  size_t unconsumed_ = 0;
  bool clientFull_ = false;
  // Last, so that it goes first: no callback of it runs once it has gone.
  std::unique_ptr<LoopUpstreamStream> stream_;
};

}  // namespace

LoopRelay::LoopRelay(Settings settings, bool ui, TokenPeek token, Lines lines)
    : settings_(std::move(settings)), ui_(ui), token_(std::move(token)), lines_(std::move(lines)) {}

LoopRelay::~LoopRelay() = default;

httpserve::ClaimMaker LoopRelay::Claims() {
  if (!settings_.http.insecure) return {};
  return [this](httpserve::Loop& loop) -> httpserve::Claim {
    // A loop whose upstream cannot be made (its name not found now) leaves
    // its requests to the pool, whose upstream looks the name up again.
    auto upstream = LoopUpstream::Create(loop, {.host = settings_.http.host});
    if (!upstream) return {};
    auto side = std::make_shared<Side>(Side{*this, std::move(*upstream)});
    return [side](LoopExchange& exchange) { return side->relay.claim(side, exchange); };
  };
}

std::unique_ptr<httpserve::LoopHandler> LoopRelay::claim(const std::shared_ptr<Side>& side,
                                                         LoopExchange& exchange) {
  httpserve::RequestHead& head = exchange.head;
  // A refusal is left to the pool, which answers it as it does any other.
  // A client that sends gRPC calls sends little else: its connection goes
  // to the server's threads, which relay gRPC.
  if (IsGRPC(head)) {
    exchange.leaveLoop();
    return nullptr;
  }
  if (Admit(head, settings_.port, settings_.checkHost)) return nullptr;
  auto target = OutgoingTarget(head.method, head.target);
  if (!target || (ui_ && target->starts_with("/ui/"))) return nullptr;
  auto token = token_();
  if (!token) return nullptr;
  // From here on the target is a path, whatever form the client sent.
  std::swap(head.target, *target);
  std::string first = proxyingLine("HTTP ", head);
  // A standard error that takes nothing sends requests back to the pool,
  // whose handlers wait for it.
  if (!lines_.reserve(first.size())) {
    std::swap(head.target, *target);
    return nullptr;
  }
  auto handler =
      std::make_unique<PlainExchange>(side, settings_, lines_, exchange, std::move(first));
  handler->start(*token);
  return handler;
}

}  // namespace tovra::proxy
