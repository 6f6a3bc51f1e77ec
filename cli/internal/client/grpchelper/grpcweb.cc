// gRPC-Web over HTTP/1.1: one POST per call, the request frames in its body,
// the reply frames read from the response body as they arrive. The transfer is
// driven from the calling thread, so a server stream is read on demand and a
// deadline or cancellation ends the exchange at once.
#include <google/protobuf/message.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>

#include "cli/internal/client/grpchelper/grpcweb_frame.h"
#include "cli/internal/client/grpchelper/reply_items.h"
#include "cli/internal/client/grpchelper/tls.h"
#include "cli/internal/client/grpchelper/transports.h"
#include "lib/base64/base64.h"
#include "lib/http/http.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

namespace tovra::client::grpchelper {
namespace {

using grpcweb::codeForHTTPStatus;
using http::CanonicalHeaderKey;

base::Error unknown(std::string text) { return statusError(Code::Unknown, std::move(text)); }

// The process-wide HTTP transport: the connections it keeps open serve the
// calls that follow.
const http::Client& transport() {
  static const http::Client* client =
      new http::Client({.keepIdle = 8});  // lives as long as the process
  return *client;
}

// One HTTP exchange: the request sent, the reply headers received, and the body
// read on demand.
class HTTPExchange final : public grpcweb::ByteSource {
 public:
  HTTPExchange(const CallContext& ctx, std::string url) : ctx_(ctx), url_(std::move(url)) {}

  ~HTTPExchange() override { hook_ = {}; }

  base::Result<void> start(const Metadata& headers, std::string body) {
    http::Request request{
        .method = "POST", .url = url_, .headers = headers, .body = std::move(body)};
    // No headers of the transport's own.
    request.acceptAny = false;
    request.caFile = trustedRootsFile();
    request.http1Only = true;
    request.proxy = http::Proxy::FromEnvironment;
    CallContext ctx = ctx_;
    request.checkpoint = [ctx] { return ctx.err(); };
    if (auto deadline = ctx_.deadline())
      request.deadline = http::Clock::now() + (*deadline - CallContext::Clock::now());
    auto begun = transport().Begin(request);
    if (!begun) return base::fail(transferError(begun.error()));
    response_ = std::move(*begun);
    http::Response* r = response_.get();
    hook_ = ctx_.onCancel([r] { r->Cancel(); });
    if (auto head = response_->ReadHead(); !head) return base::fail(transferError(head.error()));
    for (const auto& [k, v] : response_->HeaderFields())
      headers_.emplace_back(CanonicalHeaderKey(k), v);
    return {};
  }

  long status() const { return response_->Status(); }
  const std::string& protocol() const { return response_->Protocol(); }
  std::string reason() const { return response_->Reason(); }
  const Metadata& headers() const { return headers_; }

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
      if (strings::EqualFold(k, name)) return &v;
    return nullptr;
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    TRY(ctx_.err());
    if (pos_ == data_.size()) {
      pos_ = 0;
      auto piece = response_->Next();
      if (!piece) return base::fail(transferError(piece.error()));
      data_ = std::move(*piece);
    }
    size_t take = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  // The caller's deadline and cancellation come back as they are; a failure of
  // the transport is worded for the call.
  base::Error transferError(base::Error err) const {
    if (!err.as<http::Failure>()) return err;
    // A body cut short of its announced length is an unexpected end of data.
    if (http::FailureOf(err) == http::Failure::CutShort)
      return statusError(Code::Internal, "unexpected EOF");
    return unknown(fmt::format("Post \"{}\": {}", url_, err.text()));
  }

  CallContext ctx_;
  std::string url_;
  std::unique_ptr<http::Response> response_;
  CallContext::CancelHook hook_;
  Metadata headers_;
  std::string data_;  // a piece of the body, read up to pos_
  size_t pos_ = 0;
};

struct WebSettings {
  std::string authority;
  bool insecure = false;
  std::string userAgent;
  std::shared_ptr<PerRPCCredentials> credentials;
  bool debug = false;
  std::ostream* errOut = nullptr;
};

const char kSendCodec[] = "proto";
const char kCompressor[] = "gzip";

class GRPCWebStream final : public ClientStream {
 public:
  GRPCWebStream(const WebSettings& settings, const CallContext& ctx, std::string method)
      : s_(settings), ctx_(ctx), method_(std::move(method)) {}

  base::Result<Metadata> Header() override {
    if (!replied_ && !err_) TRY(CloseSend());
    if (!replied_ && err_) return base::fail(*err_);
    return header_;
  }

  Metadata Trailer() const override { return trailer_; }

  const CallContext& Context() const override { return ctx_; }

  base::Result<void> SendMsg(const google::protobuf::Message& message) override {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) return base::failf("proto: failed to encode message");
    return sendBytes(std::move(bytes));
  }

  // A message as its bytes, kept until CloseSend sends the request.
  base::Result<void> sendBytes(std::string bytes) {
    if (replied_) return base::failf("sending stream already closed");
    if (err_) return base::fail(*err_);
    msgs_.push_back(std::move(bytes));
    return {};
  }

  base::Result<void> CloseSend() override {
    if (replied_) return base::failf("sending stream already closed");
    if (err_) return base::fail(*err_);

    std::string body;
    for (const std::string& m : msgs_)
      if (auto r = grpcweb::appendFrame(body, m); !r) return base::fail(failWith(r.error()));
    msgs_.clear();

    std::string url =
        fmt::format("{}://{}{}", s_.insecure ? "http" : "https", s_.authority, method_);
    Metadata headers = {
        {"Content-Type", fmt::format("application/grpc-web+{}", kSendCodec)},
        {"User-Agent", s_.userAgent},
        {"Grpc-Encoding", kCompressor},
        {"Grpc-Accept-Encoding", kCompressor},
    };
    // Byte values travel in base64 in a header, as over native gRPC.
    for (const auto& [k, v] : ctx_.metadata())
      headers.emplace_back(CanonicalHeaderKey(k), k.ends_with("-bin") ? base64::Encode(v) : v);
    auto extra = requestMetadata({s_.credentials}, ctx_, url);
    if (!extra) return base::fail(failWith(extra.error()));
    for (const auto& [k, v] : *extra) headers.emplace_back(CanonicalHeaderKey(k), v);

    if (s_.debug) {
      std::string out = fmt::format("DEBUG: Making grpc-web request: {} {}\n", method_, url);
      for (const auto& [k, v] : headers) {
        // Credentials stay out of trace output, even in part.
        if (strings::ToLower(k).ends_with("authorization"))
          out += fmt::format("DEBUG:   {}: ***\n", k);
        else if (v.size() <= 11)
          out += fmt::format("DEBUG:   {}: {}\n", k, v);
        else
          out +=
              fmt::format("DEBUG:   {}: {}... (truncated)\n", k, std::string_view(v).substr(0, 11));
      }
      *s_.errOut << out << std::flush;
    }

    auto exchange = std::make_unique<HTTPExchange>(ctx_, url);
    if (auto r = exchange->start(headers, std::move(body)); !r)
      return base::fail(failWith(r.error()));
    response_ = std::move(exchange);
    replied_ = true;
    for (const auto& [k, v] : response_->headers()) header_.emplace_back(strings::ToLower(k), v);

    if (s_.debug) {
      // What the peer wrote is shown escaped, so that it cannot drive the terminal.
      std::string out =
          fmt::format("DEBUG: Received grpc-web response: {} {} {}\n", response_->protocol(),
                      response_->status(), strconv::EscapeControls(response_->reason(), false));
      for (const auto& [k, v] : response_->headers()) out += grpcweb::debugLine(k, v);
      *s_.errOut << out << std::flush;
    }

    if (response_->status() != 200)
      return base::fail(failWith(
          statusError(codeForHTTPStatus(response_->status()),
                      fmt::format("http status code {} encountered", response_->status()))));

    const std::string* contentType = response_->header("Content-Type");
    std::string type = contentType ? *contentType : "";
    std::string codec;
    if (type == "application/grpc-web") {
      codec = "proto";
    } else if (type.starts_with("application/grpc-web+")) {
      codec = type.substr(std::string_view("application/grpc-web+").size());
    } else {
      return base::fail(failWith(
          statusError(Code::Unimplemented, fmt::format("non grpc-web response: [{}]", type))));
    }
    if (codec != kSendCodec)
      return base::fail(failWith(
          statusError(Code::Unimplemented, fmt::format("unsupported gRPC codec: [{}]", codec))));

    const std::string* encoding = response_->header("Grpc-Encoding");
    bool gzipped = false;
    if (encoding && !encoding->empty() && *encoding != "identity") {
      if (*encoding != kCompressor)
        return base::fail(failWith(statusError(
            Code::Unimplemented, fmt::format("unsupported gRPC compressor: [{}]", *encoding))));
      gzipped = true;
    }

    if (const std::string* status = response_->header("Grpc-Status")) {
      // Trailers-only: the status came in the headers, and there is no body.
      trailer_ = header_;
      std::string statusText = *status;
      const std::string* message = response_->header("Grpc-Message");
      std::string messageText = message ? *message : "";
      response_.reset();
      return finishWith(statusText, messageText);
    }
    reader_ =
        std::make_unique<grpcweb::FrameReader>(*response_, gzipped, s_.debug ? s_.errOut : nullptr);
    return {};
  }

  base::Result<bool> RecvMsg(google::protobuf::Message& message) override {
    std::string bytes;
    if (!TRY(recvBytes(bytes))) return false;
    auto parsed = ParseReply(bytes, message);
    if (!parsed)
      return base::fail(failWith(statusError(Code::ResourceExhausted, parsed.error().text())));
    if (!*parsed)
      return base::fail(
          failWith(base::Error("unable to decode the reply message: invalid wire-format data")));
    return true;
  }

  // The next reply message as its bytes: false at the clean end of the call.
  base::Result<bool> recvBytes(std::string& bytes) {
    if (err_) return base::fail(*err_);
    if (eof_) return false;
    if (!reader_)
      return base::failf(
          "grpc-web does not support client streaming, must invoke CloseSend before reading");
    auto frame = reader_->next();
    if (!frame) return base::fail(failWith(frame.error()));
    if (frame->trailer) {
      TRY(endWithTrailer(std::move(frame->trailerMetadata)));
      return false;
    }
    bytes = std::move(frame->payload);
    return true;
  }

  // Reads the final trailer of a unary call.
  base::Result<void> RecvClose() {
    if (eof_) return {};
    if (err_) return base::fail(*err_);
    if (!reader_) return {};
    auto frame = reader_->next();
    if (!frame) return base::fail(failWith(frame.error()));
    if (frame->trailer) return endWithTrailer(std::move(frame->trailerMetadata));
    closeBody();
    err_ = base::Error("expected trailer, but got a message");
    return base::fail(*err_);
  }

 private:
  base::Result<void> endWithTrailer(Metadata trailer) {
    trailer_ = std::move(trailer);
    closeBody();
    const std::string* status = nullptr;
    const std::string* message = nullptr;
    for (const auto& [k, v] : trailer_) {
      if (k == "grpc-status" && !status) status = &v;
      if (k == "grpc-message" && !message) message = &v;
    }
    if (!status) return base::fail(failWith(base::Error("missing grpc-status in trailer")));
    return finishWith(*status, message ? *message : "");
  }

  base::Result<void> finishWith(const std::string& status, const std::string& message) {
    auto code = grpcweb::parseStatusCode(status);
    if (!code)
      return base::fail(failWith(base::wrap("error parsing grpc-status code", code.error())));
    if (*code == Code::OK) {
      eof_ = true;
      return {};
    }
    return base::fail(failWith(statusError(*code, message)));
  }

  void closeBody() {
    reader_.reset();
    response_.reset();
  }

  base::Error failWith(base::Error err) {
    err = asStatus(std::move(err));
    closeBody();
    err_ = err;
    return err;
  }

  WebSettings s_;
  CallContext ctx_;
  std::string method_;
  std::vector<std::string> msgs_;
  std::unique_ptr<HTTPExchange> response_;
  std::unique_ptr<grpcweb::FrameReader> reader_;
  bool replied_ = false;
  std::optional<base::Error> err_;
  bool eof_ = false;
  Metadata header_;
  Metadata trailer_;
};

// The call's own metadata in a reply's headers or trailer frame, as native
// gRPC gives it: without the fields of the transport (the type, the length,
// HTTP/1.1's framing, the status and the codings) and with the values of
// "-bin" keys as bytes (a value that is not base64 is dropped). Keys are in
// lower case.
Metadata relayedMetadata(const Metadata& md) {
  static constexpr std::string_view kTransport[] = {
      "content-type", "content-length",    "connection",
      "keep-alive",   "transfer-encoding", "trailer",
      "te",           "upgrade",           "proxy-connection"};
  Metadata out;
  for (const auto& [k, v] : md) {
    if (k.starts_with("grpc-") ||
        std::find(std::begin(kTransport), std::end(kTransport), k) != std::end(kTransport))
      continue;
    if (!k.ends_with("-bin")) {
      out.emplace_back(k, v);
      continue;
    }
    // Peers may leave the padding out.
    std::string padded = v;
    while (padded.size() % 4) padded.push_back('=');
    if (auto bytes = base64::Decode(padded)) out.emplace_back(k, std::move(*bytes));
  }
  return out;
}

// A relayed call over gRPC-Web, which sends the request once and takes
// nothing after it: the client's first message (or the end of its side, when
// it sends none) starts the exchange, and the replies come as they arrive. A
// second message ends the call with a status that says why. One task may
// send while another waits for the header and receives.
class GRPCWebRawStream final : public RawStream {
 public:
  GRPCWebRawStream(const WebSettings& settings, const CallContext& ctx, std::string method)
      : ctx_(ctx), call_(settings, ctx_, std::move(method)) {}

  base::Result<Metadata> Header() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return state_ == State::Started || refused_ || cancelled_; });
    if (refused_) return base::fail(*refused_);
    if (state_ != State::Started)
      return base::fail(statusError(Code::Canceled, "context canceled"));
    if (startError_) return base::fail(*startError_);
    return header_;
  }

  base::Result<void> Send(std::string_view message) override { return start(message); }
  base::Result<void> CloseSend() override { return start(std::nullopt); }
  base::Result<void> SendLast(std::string_view message) override { return start(message); }

  base::Result<bool> Recv(std::string& message) override {
    {
      std::lock_guard lock(mu_);
      if (refused_) return base::fail(*refused_);
      if (state_ != State::Started || startError_)
        return base::fail(startError_ ? *startError_ : base::Error("the call has not started"));
    }
    auto got = call_.recvBytes(message);
    std::lock_guard lock(mu_);
    if (refused_) return base::fail(*refused_);
    return got;
  }

  Metadata Trailer() const override { return relayedMetadata(call_.Trailer()); }

  void Cancel() override {
    ctx_.cancel();
    std::lock_guard lock(mu_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  enum class State { Waiting, Starting, Started };

  // The exchange, with the message when there is one; after it has begun a
  // message refuses the call and the end of the side is nothing.
  base::Result<void> start(std::optional<std::string_view> message) {
    {
      std::lock_guard lock(mu_);
      if (refused_) return base::fail(*refused_);
      if (state_ == State::Waiting) {
        state_ = State::Starting;
      } else if (!message) {
        return {};
      } else {
        refused_ = statusError(Code::Unimplemented,
                               "the client sent a second message, and a call relayed over "
                               "gRPC-Web carries one: client and bidirectional streaming need "
                               "the native gRPC transport");
        changed_.notify_all();
        // Ends the exchange under way, so that the replies stop at once.
        ctx_.cancel();
        return base::fail(*refused_);
      }
    }
    base::Result<void> begun;
    if (message) begun = call_.sendBytes(std::string(*message));
    if (begun) begun = call_.CloseSend();
    Metadata header;
    if (begun) header = relayedMetadata(call_.Header().value_or(Metadata{}));
    std::lock_guard lock(mu_);
    state_ = State::Started;
    header_ = std::move(header);
    if (!begun) startError_ = begun.error();
    changed_.notify_all();
    return begun;
  }

  CallContext ctx_;
  GRPCWebStream call_;
  std::mutex mu_;
  std::condition_variable changed_;
  State state_ = State::Waiting;
  bool cancelled_ = false;
  std::optional<base::Error> refused_, startError_;
  Metadata header_;
};

class GRPCWebConnection final : public Connection {
 public:
  explicit GRPCWebConnection(WebSettings s) : s_(std::move(s)) {}

  base::Result<void> Invoke(const CallContext& ctx, std::string_view method,
                            const google::protobuf::Message& request,
                            google::protobuf::Message& reply, const CallOptions&) override {
    GRPCWebStream stream(s_, ctx, std::string(method));
    TRY(stream.SendMsg(request));
    TRY(stream.CloseSend());
    if (!TRY(stream.RecvMsg(reply))) return base::fail(endOfStreamError());
    return stream.RecvClose();
  }

  base::Result<std::unique_ptr<ClientStream>> NewStream(const CallContext& ctx, const StreamDesc&,
                                                        std::string_view method,
                                                        const CallOptions&) override {
    return std::make_unique<GRPCWebStream>(s_, ctx, std::string(method));
  }

  base::Result<std::unique_ptr<RawStream>> NewRawStream(const CallContext& ctx,
                                                        std::string_view method) override {
    return std::make_unique<GRPCWebRawStream>(s_, ctx, std::string(method));
  }

 private:
  WebSettings s_;
};

}  // namespace

std::shared_ptr<Connection> newGRPCWebConnection(std::string authority, bool insecure,
                                                 std::string userAgent,
                                                 std::shared_ptr<PerRPCCredentials> credentials,
                                                 bool debug, std::ostream& errOut) {
  return std::make_shared<GRPCWebConnection>(WebSettings{std::move(authority), insecure,
                                                         std::move(userAgent),
                                                         std::move(credentials), debug, &errOut});
}

}  // namespace tovra::client::grpchelper
