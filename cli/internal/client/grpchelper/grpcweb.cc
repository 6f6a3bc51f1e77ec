// gRPC-Web over HTTP/1.1 with libcurl: one POST per call, the request frames in
// its body, the reply frames read from the response body as they arrive. The
// transfer is driven from the calling thread (curl's multi interface), so a
// server stream is read on demand and a deadline or cancellation ends the
// exchange at once.
#include <curl/curl.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <mutex>
#include <ostream>

#include "cli/internal/client/grpchelper/grpcweb_frame.h"
#include "cli/internal/client/grpchelper/tls.h"
#include "cli/internal/client/grpchelper/transports.h"
#include "lib/strings/strings.h"

namespace tovra::client::grpchelper {
namespace {

using grpcweb::canonicalHeaderKey;

base::Error unknown(std::string text) { return statusError(Code::Unknown, std::move(text)); }

// The process-wide HTTP transport: idle transfer handles, each with the
// connections it keeps open, taken by one call at a time. curl handles are not
// shared between threads, so reuse goes through this pool.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool();  // lives as long as the process
    return *pool;
  }
  Handles take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h.easy);
        return h;
      }
    }
    return {curl_multi_init(), curl_easy_init()};
  }
  void give(Handles h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    destroy(h);
  }
  static void destroy(Handles h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }

 private:
  Pool() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<Handles> idle_;
};

// One HTTP exchange: the request sent, the reply headers received, and the body
// read on demand.
class HttpExchange final : public grpcweb::ByteSource {
 public:
  HttpExchange(const CallContext& ctx, std::string url) : ctx_(ctx), url_(std::move(url)) {}

  ~HttpExchange() override {
    hook_ = {};
    // The end of the body (a last empty chunk) may still be on its way after
    // the trailer frame; take it if it is there, so the connection can be kept.
    if (h_.multi && !done_) {
      int running = 0;
      curl_multi_perform(h_.multi, &running);
      collect();
    }
    if (h_.multi && h_.easy) curl_multi_remove_handle(h_.multi, h_.easy);
    if (reqHeaders_) curl_slist_free_all(reqHeaders_);
    // A handle whose transfer ended well keeps its connection for the next call.
    if (done_ && result_ == CURLE_OK)
      Pool::get().give(h_);
    else
      Pool::destroy(h_);
  }

  base::Result<void> start(const Metadata& headers, std::string body) {
    h_ = Pool::get().take();
    if (!h_.multi || !h_.easy) return base::fail(unknown("unable to start an HTTP transfer"));
    body_ = std::move(body);
    for (const auto& [k, v] : headers) {
      std::string line = k + ": " + v;
      if (v.empty()) line = k + ";";  // curl's form of a header with an empty value
      reqHeaders_ = curl_slist_append(reqHeaders_, line.c_str());
    }
    // No "Expect: 100-continue" round trip and no headers of curl's own.
    reqHeaders_ = curl_slist_append(reqHeaders_, "Expect:");
    reqHeaders_ = curl_slist_append(reqHeaders_, "Accept:");
    CURL* e = h_.easy;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, reqHeaders_);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpExchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpExchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (std::string roots = trustedRootsFile(); !roots.empty())
      curl_easy_setopt(e, CURLOPT_CAINFO, roots.c_str());
    if (curl_multi_add_handle(h_.multi, e) != CURLM_OK)
      return base::fail(unknown("unable to start an HTTP transfer"));
    CURLM* multi = h_.multi;
    hook_ = ctx_.onCancel([multi] { curl_multi_wakeup(multi); });
    TRY(pump([this] { return headersDone_; }));
    if (!headersDone_) return base::fail(transferError());
    return {};
  }

  long status() const { return status_; }
  const std::string& protocol() const { return protocol_; }
  const std::string& reason() const { return reason_; }
  const Metadata& headers() const { return headers_; }

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
      if (strings::EqualFold(k, name)) return &v;
    return nullptr;
  }

  base::Result<size_t> read(char* buf, size_t n) override {
    TRY(ctx_.err());
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
      if (paused_) {
        paused_ = false;
        curl_easy_pause(h_.easy, CURLPAUSE_CONT);
      }
      TRY(pump([this] { return pos_ < data_.size(); }));
    }
    if (pos_ < data_.size()) {
      size_t take = std::min(n, data_.size() - pos_);
      std::copy_n(data_.data() + pos_, take, buf);
      pos_ += take;
      return take;
    }
    if (result_ != CURLE_OK) return base::fail(transferError());
    return 0;
  }

 private:
  static constexpr size_t kMaxBuffered = 1 << 20;

  // Drives the transfer until `ready` holds or it has ended.
  template <class Ready>
  base::Result<void> pump(Ready ready) {
    while (!ready() && !done_) {
      TRY(ctx_.err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(h_.multi, &running);
      if (mc != CURLM_OK) return base::fail(unknown(curl_multi_strerror(mc)));
      collect();
      if (ready() || done_) break;
      int waitMs = 1000;
      if (auto deadline = ctx_.deadline()) {
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                        CallContext::Clock::now())
                      .count();
        waitMs = static_cast<int>(std::clamp<long>(ms + 1, 0, waitMs));
      }
      curl_multi_poll(h_.multi, nullptr, 0, waitMs, nullptr);
    }
    return {};
  }

  void collect() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h_.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  base::Error transferError() const {
    // A body cut short of its announced length is an unexpected end of data.
    if (result_ == CURLE_PARTIAL_FILE) return statusError(Code::Internal, "unexpected EOF");
    std::string why = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
    return unknown(fmt::format("Post \"{}\": {}", url_, why));
  }

  static size_t onHeader(char* ptr, size_t size, size_t n, void* self) {
    auto* x = static_cast<HttpExchange*>(self);
    std::string_view line(ptr, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim reply (1xx) went before.
      x->headers_.clear();
      size_t sp = line.find(' ');
      x->protocol_ = std::string(line.substr(0, sp));
      std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
      x->status_ = std::atol(std::string(rest.substr(0, 3)).c_str());
      x->reason_ = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    } else if (line.empty()) {
      if (x->status_ >= 200 || x->status_ < 100) x->headersDone_ = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      x->headers_.emplace_back(canonicalHeaderKey(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static size_t onBody(char* ptr, size_t size, size_t n, void* self) {
    auto* x = static_cast<HttpExchange*>(self);
    // Hold back a sender that runs far ahead of the reader.
    if (x->data_.size() - x->pos_ >= kMaxBuffered) {
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (x->pos_ > 0 && x->pos_ * 2 > x->data_.size()) {
      x->data_.erase(0, x->pos_);
      x->pos_ = 0;
    }
    x->data_.append(ptr, size * n);
    return size * n;
  }

  CallContext ctx_;
  std::string url_;
  std::string body_;
  Handles h_;
  curl_slist* reqHeaders_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  CallContext::CancelHook hook_;
  long status_ = 0;
  std::string protocol_;
  std::string reason_;
  Metadata headers_;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  std::string data_;
  size_t pos_ = 0;
};

Code codeForHttpStatus(long status) {
  switch (status) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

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

class GrpcWebStream final : public ClientStream {
 public:
  GrpcWebStream(const WebSettings& settings, const CallContext& ctx, std::string method)
      : s_(settings), ctx_(ctx), method_(std::move(method)) {}

  base::Result<Metadata> Header() override {
    if (!replied_ && !err_) TRY(CloseSend());
    if (!replied_ && err_) return base::fail(*err_);
    return header_;
  }

  Metadata Trailer() const override { return trailer_; }

  const CallContext& Context() const override { return ctx_; }

  base::Result<void> SendMsg(const google::protobuf::Message& message) override {
    if (replied_) return base::failf("sending stream already closed");
    if (err_) return base::fail(*err_);
    std::string bytes;
    if (!message.SerializeToString(&bytes)) return base::failf("proto: failed to encode message");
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
    for (const auto& [k, v] : ctx_.metadata()) headers.emplace_back(canonicalHeaderKey(k), v);
    auto extra = requestMetadata({s_.credentials}, ctx_, url);
    if (!extra) return base::fail(failWith(extra.error()));
    for (const auto& [k, v] : *extra) headers.emplace_back(canonicalHeaderKey(k), v);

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

    auto exchange = std::make_unique<HttpExchange>(ctx_, url);
    if (auto r = exchange->start(headers, std::move(body)); !r)
      return base::fail(failWith(r.error()));
    response_ = std::move(exchange);
    replied_ = true;
    for (const auto& [k, v] : response_->headers()) header_.emplace_back(strings::ToLower(k), v);

    if (s_.debug) {
      std::string out =
          fmt::format("DEBUG: Received grpc-web response: {} {} {}\n", response_->protocol(),
                      response_->status(), response_->reason());
      for (const auto& [k, v] : response_->headers()) out += fmt::format("DEBUG:   {}: {}\n", k, v);
      *s_.errOut << out << std::flush;
    }

    if (response_->status() != 200)
      return base::fail(failWith(
          statusError(codeForHttpStatus(response_->status()),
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
    if (!message.ParseFromString(frame->payload))
      return base::fail(
          failWith(base::Error("unable to decode the reply message: invalid wire-format data")));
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
  std::unique_ptr<HttpExchange> response_;
  std::unique_ptr<grpcweb::FrameReader> reader_;
  bool replied_ = false;
  std::optional<base::Error> err_;
  bool eof_ = false;
  Metadata header_;
  Metadata trailer_;
};

class GrpcWebConnection final : public Connection {
 public:
  explicit GrpcWebConnection(WebSettings s) : s_(std::move(s)) {}

  base::Result<void> Invoke(const CallContext& ctx, std::string_view method,
                            const google::protobuf::Message& request,
                            google::protobuf::Message& reply, const CallOptions&) override {
    GrpcWebStream stream(s_, ctx, std::string(method));
    TRY(stream.SendMsg(request));
    TRY(stream.CloseSend());
    if (!TRY(stream.RecvMsg(reply))) return base::fail(endOfStreamError());
    return stream.RecvClose();
  }

  base::Result<std::unique_ptr<ClientStream>> NewStream(const CallContext& ctx, const StreamDesc&,
                                                        std::string_view method,
                                                        const CallOptions&) override {
    return std::make_unique<GrpcWebStream>(s_, ctx, std::string(method));
  }

 private:
  WebSettings s_;
};

}  // namespace

std::shared_ptr<Connection> newGrpcWebConnection(std::string authority, bool insecure,
                                                 std::string userAgent,
                                                 std::shared_ptr<PerRPCCredentials> credentials,
                                                 bool debug, std::ostream& errOut) {
  return std::make_shared<GrpcWebConnection>(WebSettings{std::move(authority), insecure,
                                                         std::move(userAgent),
                                                         std::move(credentials), debug, &errOut});
}

}  // namespace tovra::client::grpchelper
