#include "lib/k8s/transport.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "lib/strings/strings.h"

namespace k8s {
namespace {

// Connections kept for reuse by one client.
constexpr std::size_t kMaxIdle = 4;

// Whether `pem` holds at least one certificate that parses.
bool hasCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// One header line for libcurl, which drops a header given as "Name:" with nothing after the
// colon and sends one given as "Name;" with an empty value.
std::string headerLine(const std::string& name, const std::string& value) {
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

}  // namespace

std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

struct BodyStream::Impl {
  HTTPClient* client = nullptr;
  std::shared_ptr<HTTPClient> keep;  // the client outlives its streams
  Context ctx;
  std::string method;
  std::string url;
  std::string body;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  std::string contentType;
  bool headersDone = false;
  std::string buf;  // body bytes not yet handed out
  bool done = false;
  CURLcode result = CURLE_OK;
  std::atomic<bool> stopped = false;
  Context::Hook hook;

  ~Impl() {
    hook.release();
    if (multi && easy) {
      curl_multi_remove_handle(multi, easy);
      client->release({multi, easy}, done && result == CURLE_OK);
    }
    if (headers) curl_slist_free_all(headers);
  }

  base::Error failure(std::string_view why) const {
    return base::Error(fmt::format("{} \"{}\": {}", methodTitle(method), url, why));
  }
  base::Error failure(base::Error cause) const {
    std::string text = fmt::format("{} \"{}\": {}", methodTitle(method), url, cause.text());
    return base::Error(std::move(text), std::move(cause));
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim one).
      s->contentType.clear();
      auto sp = line.find(' ');
      s->status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (s->status >= 200) s->headersDone = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      if (strings::EqualFold(line.substr(0, colon), "Content-Type")) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        s->contentType = std::string(v);
      }
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Impl*>(self);
    s->headersDone = true;
    s->buf.append(data, size * n);
    return size * n;
  }

  base::Result<void> start(const HTTPRequest& req) {
    std::tie(multi, easy) = client->acquire();
    if (!multi || !easy) return base::fail(failure("libcurl could not be initialised"));
    method = req.method;
    url = req.url;
    if (req.body) body = *req.body;

    if (!client->bearerToken_.empty())
      headers =
          curl_slist_append(headers, ("Authorization: Bearer " + client->bearerToken_).c_str());
    for (const auto& [k, v] : req.headers)
      headers = curl_slist_append(headers, headerLine(k, v).c_str());
    for (const auto& [k, v] : client->headers_)
      headers = curl_slist_append(headers, headerLine(k, v).c_str());
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, client->userAgent_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (req.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      }
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Large answers arrive in fewer, larger pieces.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (client->insecure_) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!client->caData_.empty()) {
      // The given roots replace the system's: without clearing the built-in file and
      // directory, libcurl would trust those as well.
      curl_blob blob{client->caData_.data(), client->caData_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      return base::fail(failure("libcurl refused the request"));
    CURLM* m = multi;
    std::atomic<bool>* stop = &stopped;
    hook = ctx.onCancel([m, stop] {
      stop->store(true);
      curl_multi_wakeup(m);
    });
    while (!headersDone && !done) TRY(pump());
    if (done && result != CURLE_OK) return base::fail(transferError());
    return {};
  }

  base::Error transferError() const {
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    if (result == CURLE_PEER_FAILED_VERIFICATION)
      why += client->caData_.empty()
                 ? " (no trusted root vouches for the server's certificate)"
                 : " (the certificate authority given for the server does not vouch for its "
                   "certificate)";
    return failure(why);
  }

  // Drives the transfer until it has something new: headers, body bytes or its end.
  base::Result<void> pump() {
    std::size_t had = buf.size();
    bool hadHeaders = headersDone;
    while (true) {
      if (stopped.load() && !ctx.cancelled()) return base::fail(failure("stream closed"));
      if (auto e = ctx.err(); !e) return base::fail(failure(e.error()));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return base::fail(failure(curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      if (done || buf.size() != had || headersDone != hadHeaders) return {};
      int waitMs = 1000;
      if (auto d = ctx.deadline()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 1000));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
  }

  base::Result<std::string> next() {
    while (buf.empty()) {
      if (done) {
        if (result != CURLE_OK) return base::fail(transferError());
        return std::string();
      }
      TRY(pump());
    }
    return std::exchange(buf, std::string());
  }

  // The whole rest of the body, gathered in place: one buffer sized from the announced length
  // where there is one, instead of a copy of every piece.
  base::Result<std::string> readAll(std::size_t max) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      buf.reserve(std::min<std::size_t>(static_cast<std::size_t>(length), max + 1));
    auto tooLarge = [&] {
      return base::fail(failure(fmt::format("the response is larger than {} MiB", max >> 20)));
    };
    while (!done) {
      if (buf.size() > max) return tooLarge();
      TRY(pump());
    }
    if (result != CURLE_OK) return base::fail(transferError());
    if (buf.size() > max) return tooLarge();
    return std::exchange(buf, std::string());
  }
};

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::~BodyStream() = default;
int BodyStream::statusCode() const { return impl_->status; }
const std::string& BodyStream::contentType() const { return impl_->contentType; }
base::Result<std::string> BodyStream::next() { return impl_->next(); }

base::Result<std::string> BodyStream::readAll(std::size_t max) { return impl_->readAll(max); }

void BodyStream::cancel() {
  impl_->stopped.store(true);
  curl_multi_wakeup(impl_->multi);
}

base::Result<std::shared_ptr<HTTPClient>> HTTPClient::New(const Config& config) {
  if (!config.tls.caData.empty() && config.tls.insecure)
    return base::failf("specifying a root certificates file with the insecure flag is not allowed");
  if (!config.tls.caData.empty() && !hasCertificate(config.tls.caData))
    return base::failf("unable to load root certificates: unable to parse bytes as PEM block");
  std::shared_ptr<HTTPClient> c(new HTTPClient());
  c->caData_ = config.tls.caData;
  c->insecure_ = config.tls.insecure;
  c->bearerToken_ = config.bearerToken;
  c->userAgent_ = config.userAgent.empty() ? DefaultUserAgent() : config.userAgent;
  c->headers_ = config.headers;
  return c;
}

HTTPClient::~HTTPClient() {
  for (auto [multi, easy] : idle_) {
    curl_easy_cleanup(static_cast<CURL*>(easy));
    curl_multi_cleanup(static_cast<CURLM*>(multi));
  }
}

HTTPClient::Handles HTTPClient::acquire() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Handles h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return {curl_multi_init(), curl_easy_init()};
}

void HTTPClient::release(Handles h, bool reusable) {
  auto* multi = static_cast<CURLM*>(h.first);
  auto* easy = static_cast<CURL*>(h.second);
  if (reusable && multi && easy) {
    curl_easy_reset(easy);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
  }
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

base::Result<std::unique_ptr<BodyStream>> HTTPClient::Open(const Context& ctx,
                                                           const HTTPRequest& req) {
  auto impl = std::make_unique<BodyStream::Impl>();
  impl->client = this;
  impl->keep = shared_from_this();
  impl->ctx = ctx;
  TRY(impl->start(req));
  return std::make_unique<BodyStream>(std::move(impl));
}

}  // namespace k8s
