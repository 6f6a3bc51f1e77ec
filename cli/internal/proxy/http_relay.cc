#define CURL_DISABLE_TYPECHECK 1
#include "cli/internal/proxy/http_relay.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <vector>

#include "cli/internal/proxy/rules.h"
#include "cli/internal/proxy/upstream.h"
#include "lib/httpserve/server.h"

namespace tovra::proxy {

using httpserve::Fields;
using httpserve::Request;
using httpserve::Response;

namespace {

// Easy handles for HTTP/2 over TLS; each keeps its connection, so handing
// them back and forth reuses it. Handles past the bound are let go with
// their connections when their request ends.
constexpr size_t kMaxIdleHandles = 8;

}  // namespace

class CurlPool {
 public:
  ~CurlPool() {
    for (CURL* c : idle_) curl_easy_cleanup(c);
  }
  CURL* take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return curl_easy_init();
    CURL* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void give(CURL* c) {
    curl_easy_reset(c);
    std::unique_lock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) return idle_.push_back(c);
    lock.unlock();
    curl_easy_cleanup(c);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

namespace {

struct Exchange {
  Request* req;
  Response* res;
  int status = 0;
  Fields headers{};
  Fields trailers{};
  bool headersDone = false;
  bool copyFailed = false;
  std::string copyError{};
  bool notHTTP2 = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!x->headersDone) {
    if (line.starts_with("HTTP/1")) {
      // TLS lets the peer pick HTTP/1.1; this side speaks HTTP/2 only.
      x->notHTTP2 = true;
      return 0;
    }
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      x->status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1)).c_str());
      x->headers.clear();
      return size * n;
    }
    if (line.empty()) {
      // An interim answer (100 Continue) is followed by the real one.
      if (x->status >= 200) {
        x->headersDone = true;
        (void)x->res->start(x->status, x->headers);
      }
      return size * n;
    }
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!ForwardResponseHeader(key, value)) return size * n;
  (x->headersDone ? x->trailers : x->headers).push_back({name, std::string(value)});
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  auto written = x->res->write(std::string_view(data, size * n));
  if (written) written = x->res->flush();
  if (!written) {
    x->copyFailed = true;
    x->copyError = written.error().text();
    return 0;
  }
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  auto got = x->req->read(buf, size * n);
  if (!got) return CURL_READFUNC_ABORT;
  return *got;
}

}  // namespace

HttpRelay::HttpRelay(Target target, TokenSource token, Workers& workers, Log log)
    : target_(std::move(target)),
      token_(std::move(token)),
      workers_(workers),
      log_(std::move(log)) {
  if (target_.insecure)
    upstream_ = std::make_unique<Upstream>(Upstream::Options{.host = target_.host});
  else
    curl_ = std::make_unique<CurlPool>();
}

HttpRelay::~HttpRelay() = default;

void HttpRelay::sendError(Request& req, Response& res, const std::string& text) {
  log_(fmt::format("Error while proxying request {} {}: {}", req.method, req.target, text));
  (void)res.start(502, {{"Content-Type", "text/plain; charset=utf-8"}});
  (void)res.write(text);
}

void HttpRelay::Serve(Request& req, Response& res, const std::string& path) {
  auto token = token_();
  if (!token) return sendError(req, res, token.error().text());
  if (upstream_) return serveCleartext(req, res, path, *token);
  serveTLS(req, res, path, *token);
}

void HttpRelay::serveCleartext(Request& req, Response& res, const std::string& path,
                               const std::string& token) {
  Fields headers;
  HeaderFilter filter(req);
  for (const auto& h : req.headers)
    if (filter.Forward(h.name, h.value)) headers.push_back(h);
  headers.push_back({"tovra-proxy-authorization", token});
  headers.push_back({"tovra-proxy-host", target_.proxyHost});
  auto opened = upstream_->Open(req.method, path, headers, req.hasBody);
  if (!opened) return sendError(req, res, "error making proxied request: " + opened.error().text());
  std::shared_ptr<UpstreamStream> stream = std::move(*opened);
  req.onCancel([weak = std::weak_ptr<UpstreamStream>(stream)] {
    if (auto s = weak.lock()) s->Cancel();
  });

  // The body goes up while the answer comes down: an upstream may answer
  // before it has read the whole request.
  Completion sent;
  if (req.hasBody) {
    auto ran = workers_.Run([&] {
      for (;;) {
        std::string chunk(16 * 1024, '\0');
        auto got = req.read(chunk.data(), chunk.size());
        if (!got) {
          stream->Cancel();
          break;
        }
        if (*got == 0) {
          (void)stream->CloseSend();
          break;
        }
        chunk.resize(*got);
        if (!stream->Write(std::move(chunk))) break;
      }
      sent.Done();
    });
    if (!ran) {
      stream->Cancel();
      return sendError(req, res, "error making proxied request: " + ran.error().text());
    }
  } else {
    sent.Done();
  }
  auto finish = [&] {
    req.close();
    sent.Wait();
  };

  Fields upHeaders;
  auto status = stream->Head(upHeaders);
  if (!status) {
    finish();
    return sendError(req, res, "error making proxied request: " + status.error().text());
  }
  Fields out;
  for (auto& h : upHeaders)
    if (ForwardResponseHeader(h.name, h.value)) out.push_back(std::move(h));
  (void)res.start(*status, out);
  std::string chunk;
  for (;;) {
    auto got = stream->Read(chunk);
    base::Result<void> written;
    if (got && *got) {
      written = res.write(chunk);
      // What has come already goes out with this piece, in one send.
      if (written && !stream->Ready()) written = res.flush();
    }
    if (!got || !written) {
      log_(fmt::format("Error while proxying request {} {}: error proxying response body: {}",
                       req.method, req.target, !got ? got.error().text() : written.error().text()));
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

void HttpRelay::serveTLS(Request& req, Response& res, const std::string& path,
                         const std::string& token) {
  CURL* c = curl_->take();
  if (!c) return sendError(req, res, "unable to create the HTTP/2 transport");
  Exchange x{.req = &req, .res = &res};
  std::string url = fmt::format("https://{}{}", target_.host, path == "*" ? "/" : path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (path == "*") curl_easy_setopt(c, CURLOPT_REQUEST_TARGET, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  if (!target_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, target_.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only the host this relay was made for.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  std::optional<long long> length;
  if (auto cl = req.value("content-length"); !cl.empty()) length = std::atoll(cl.c_str());
  if (req.hasBody && req.method != "HEAD") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &x);
    if (length) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
  }

  curl_slist* headers = nullptr;
  HeaderFilter filter(req);
  bool sawAccept = false;
  for (const auto& h : req.headers) {
    if (!filter.Forward(h.name, h.value) || h.name == "content-length") continue;
    if (h.name == "accept") sawAccept = true;
    std::string line =
        h.value.empty() ? Canonical(h.name) + ";" : Canonical(h.name) + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Nothing that the client did not send.
  if (!sawAccept) headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  std::string auth = "Tovra-Proxy-Authorization: " + token;
  std::string host = "Tovra-Proxy-Host: " + target_.proxyHost;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, host.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_->give(c);
  if (x.copyFailed) {
    log_(fmt::format("Error while proxying request {} {}: error proxying response body: {}",
                     req.method, req.target, x.copyError));
    res.abort();
    return;
  }
  if (rc != CURLE_OK) {
    std::string cause =
        x.notHTTP2 ? "the back-office proxy did not answer over HTTP/2" : curl_easy_strerror(rc);
    if (!x.headersDone) return sendError(req, res, "error making proxied request: " + cause);
    log_(fmt::format("Error while proxying request {} {}: error proxying response body: {}",
                     req.method, req.target, cause));
    res.abort();
    return;
  }
  if (!x.headersDone) (void)res.start(x.status ? x.status : 502, x.headers);
  (void)res.finish(x.trailers);
}

}  // namespace tovra::proxy
