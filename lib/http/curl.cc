// The libcurl way: the multi interface driven from the reading thread, so a
// body is read on demand and a deadline or cancellation ends the exchange at
// once.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>

#include "lib/http/internal.h"

namespace http {

Client::Pool::~Pool() {
  for (auto [multi, easy] : idle) {
    curl_easy_cleanup(static_cast<CURL*>(easy));
    curl_multi_cleanup(static_cast<CURLM*>(multi));
  }
}

Client::Pool::Handles Client::Pool::take() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      Handles h = idle.back();
      idle.pop_back();
      return h;
    }
  }
  return {curl_multi_init(), curl_easy_init()};
}

void Client::Pool::give(Handles h, bool reusable) {
  auto* multi = static_cast<CURLM*>(h.first);
  auto* easy = static_cast<CURL*>(h.second);
  if (reusable && multi && easy) {
    curl_easy_reset(easy);
    std::lock_guard lock(mu);
    if (idle.size() < keep) {
      idle.push_back(h);
      return;
    }
  }
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

namespace detail {
namespace {

// A sender far ahead of its reader is held back beyond this much.
constexpr std::size_t kMaxBuffered = 1 << 20;
// The most the heads of a reply (interim ones included) and its trailer may
// take, as on the program's own way.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

// One header line for libcurl, which drops a header given as "Name:" with
// nothing after the colon and sends one given as "Name;" with an empty value.
std::string headerLine(const std::string& name, const std::string& value) {
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

class CurlResponse final : public Response {
 public:
  explicit CurlResponse(std::shared_ptr<Client::Pool> pool) : pool_(std::move(pool)) {}

  ~CurlResponse() override {
    // The end of the body (a last empty chunk) may still be on its way after
    // what the reader wanted; take it if it is there, so the connection can be kept.
    if (multi_ && easy_ && added_ && !done_) {
      closing_ = true;
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect();
    }
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    pool_->give({multi_, easy_}, done_ && result_ == CURLE_OK);
    if (headerList_) curl_slist_free_all(headerList_);
  }

  base::Result<void> start(const Request& r) {
    checkpoint_ = r.checkpoint;
    source_ = r.bodySource;
    http2Only_ = r.http2Only;
    deadline_ = r.deadline;
    caData_ = r.caData;
    std::tie(multi_, easy_) = [&] {
      auto [m, e] = pool_->take();
      return std::pair{static_cast<CURLM*>(m), static_cast<CURL*>(e)};
    }();
    if (!multi_ || !easy_) return base::fail(failure(Failure::Other, "libcurl is not available"));
    url_ = r.url;
    if (r.body) body_ = *r.body;
    for (const auto& [k, v] : r.headers)
      headerList_ = curl_slist_append(headerList_, headerLine(k, v).c_str());
    // No "Expect: 100-continue" round trip.
    headerList_ = curl_slist_append(headerList_, "Expect:");
    if (!r.acceptAny) headerList_ = curl_slist_append(headerList_, "Accept:");

    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    if (source_) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlResponse::onSend);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      if (r.bodyLength)
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*r.bodyLength));
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (r.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      if (r.body || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      }
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
    if (!r.requestTarget.empty())
      curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, r.requestTarget.c_str());
    if (!r.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, r.userAgent.c_str());
    if (!r.basicUser.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(e, CURLOPT_USERNAME, r.basicUser.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, r.basicPassword.c_str());
    }
    if (r.httpsOnly) curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // HTTP/1.1 keeps the reason phrase of the status line.
    if (r.http1Only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    if (r.http2Only) {
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
      // A proxy's tunnel answers in HTTP/1.1 whatever goes through it.
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    if (r.proxy == Proxy::Direct) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!r.unixSocket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, r.unixSocket.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (r.receiveBuffer) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(r.receiveBuffer));
    if (r.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(r.timeout.count()));
    if (r.insecure) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!caData_.empty()) {
        // The given roots replace the system's: without clearing the built-in
        // file and directory, libcurl would trust those as well.
        curl_blob blob{caData_.data(), caData_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      } else if (!r.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, r.caFile.c_str());
      }
    }
    if (!r.certFile.empty()) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, r.certFile.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, r.keyFile.c_str());
    }
    if (curl_multi_add_handle(multi_, e) != CURLM_OK)
      return base::fail(failure(Failure::Other, "libcurl refused the request"));
    added_ = true;
    return {};
  }

  base::Result<void> ReadHead() override {
    TRY(pump([this] { return headersDone_; }));
    if (!headersDone_) return base::fail(transferError());
    return {};
  }

  base::Result<std::string> Next() override {
    while (data_.empty()) {
      if (done_) {
        if (result_ != CURLE_OK) return base::fail(transferError());
        return std::string();
      }
      resume();
      TRY(pump([this] { return !data_.empty(); }));
    }
    return std::exchange(data_, std::string());
  }

  // Gathered in place: one buffer sized from the announced length where there
  // is one, instead of a copy of every piece.
  base::Result<std::string> ReadAll(std::size_t max) override {
    gathering_ = true;
    max_ = max;
    resume();
    if (auto length = ContentLength(); length && *length > 0)
      data_.reserve(std::min(*length, max + 1));
    auto tooLarge = [&] {
      return base::fail(failure(Failure::TooLarge, "the body is larger than the limit"));
    };
    // The write callback refuses the byte past `max` as it arrives, which ends the transfer.
    TRY(pump([] { return false; }));
    if (tooLarge_ || data_.size() > max) return tooLarge();
    if (result_ != CURLE_OK) return base::fail(transferError());
    return std::exchange(data_, std::string());
  }

  void Cancel() override {
    stopped_.store(true);
    curl_multi_wakeup(multi_);
  }

 private:
  void resume() {
    if (!paused_) return;
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }

  // Drives the transfer until `ready` holds or it has ended.
  template <class Ready>
  base::Result<void> pump(Ready ready) {
    while (!ready() && !done_) {
      if (checkpoint_) TRY(checkpoint_());
      if (stopped_.load()) return base::fail(failure(Failure::Closed, "stream closed"));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) return base::fail(failure(Failure::Other, curl_multi_strerror(mc)));
      collect();
      if (ready() || done_) break;
      int waitMs = 1000;
      if (deadline_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, waitMs));
      }
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
    return {};
  }

  void collect() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
  }

  base::Error transferError() const {
    if (sourceError_) return *sourceError_;
    if (notHTTP2_) return failure(Failure::NotHTTP2, "the peer did not agree on HTTP/2");
    if (tooLargeHead_) return fault(tooLargeHead_);
    std::string why = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // libcurl fails a certificate for another name the same way as one no
    // root vouches for; only the second leaves the chain unverified.
    long chain = 0;
    if (result_ == CURLE_PEER_FAILED_VERIFICATION)
      curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &chain);
    Failure kind = result_ == CURLE_PEER_FAILED_VERIFICATION && chain != 0
                       ? Failure::PeerNotVerified
                   : result_ == CURLE_PARTIAL_FILE ? Failure::CutShort
                                                   : Failure::Other;
    return failure(kind, why);
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<CurlResponse*>(self);
    // Fields kept past the bound would grow without end under a peer that never stops sending them.
    bool trailer = x->bodyBegun_ || x->finalHeadEnded_;
    x->headBytes_ += size * n;
    if (x->headBytes_ > kMaxHeadBytes) {
      x->tooLargeHead_ =
          trailer ? "the reply's trailer is too large" : "the reply's header is too large";
      return 0;
    }
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      if (x->http2Only_ && !line.starts_with("HTTP/2")) {
        x->notHTTP2_ = true;
        return 0;
      }
      // A new response begins (after an interim one, or a proxy's answer to CONNECT).
      x->headers_.clear();
      x->finalHeadEnded_ = false;
      setStatus(line, x->status_, x->protocol_, x->statusLine_);
    } else if (trailer) {
      // The trailer, body or none before it. (A proxy's answer to CONNECT
      // ends a head too, but the next one begins with its status line.)
      addHeader(line, x->trailers_);
    } else if (line.empty()) {
      if (x->status_ >= 200 || x->status_ < 100) x->headersDone_ = x->finalHeadEnded_ = true;
    } else {
      addHeader(line, x->headers_);
    }
    return size * n;
  }

  static size_t onSend(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<CurlResponse*>(self);
    // Once cancelled or given up, the source is not waited for again.
    if (x->stopped_.load() || x->closing_) return CURL_READFUNC_ABORT;
    auto got = x->source_(data, size * n);
    if (!got) {
      x->sourceError_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * n);
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<CurlResponse*>(self);
    x->headersDone_ = true;
    x->bodyBegun_ = true;
    if (!x->gathering_ && x->data_.size() >= kMaxBuffered) {
      x->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (x->gathering_ && size * n > x->max_ - std::min(x->max_, x->data_.size())) {
      x->tooLarge_ = true;
      return 0;
    }
    x->data_.append(data, size * n);
    return size * n;
  }

  std::shared_ptr<Client::Pool> pool_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string url_;
  std::string body_;
  std::string caData_;
  std::function<base::Result<void>()> checkpoint_;
  std::function<base::Result<std::size_t>(char*, std::size_t)> source_;
  std::optional<base::Error> sourceError_;
  bool closing_ = false;  // the response is let go before its end
  bool http2Only_ = false;
  bool notHTTP2_ = false;
  std::optional<Clock::time_point> deadline_;

  bool headersDone_ = false;
  bool bodyBegun_ = false;
  bool finalHeadEnded_ = false;  // by its blank line; a status line after it begins another
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  bool gathering_ = false;
  std::size_t max_ = 0;    // of what ReadAll gathers
  bool tooLarge_ = false;  // the body went past max_
  std::size_t headBytes_ = 0;
  const char* tooLargeHead_ = nullptr;  // why the heads or the trailer were refused
  std::atomic<bool> stopped_ = false;
  std::string data_;  // body bytes not yet handed out
};

}  // namespace

base::Result<std::unique_ptr<Response>> beginCurl(const Request& request,
                                                  std::shared_ptr<Client::Pool> pool) {
  auto response = std::make_unique<CurlResponse>(std::move(pool));
  TRY(response->start(request));
  return std::unique_ptr<Response>(std::move(response));
}

}  // namespace detail
}  // namespace http
