#include "lib/https/https.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>

#include "lib/strings/strings.h"

namespace https {
namespace {

constexpr int kMaxRedirects = 10;

struct Collect {
  Response* response;
  size_t maxBody;
  bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t n, void* out) {
  auto* c = static_cast<Collect*>(out);
  if (c->maxBody && c->response->body.size() + size * n > c->maxBody) {
    c->tooLarge = true;
    return 0;  // ends the transfer
  }
  c->response->body.append(data, size * n);
  return size * n;
}

size_t collectStatus(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    line = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    static_cast<Collect*>(out)->response->status = line;
  }
  return size * n;
}

// "GET" as "Get": the form failures name a request by.
std::string methodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i ? std::tolower(static_cast<unsigned char>(out[i]))
                                 : std::toupper(static_cast<unsigned char>(out[i])));
  return out;
}

// Scheme, host and port of an absolute address, lower-cased, the port always written.
std::string originOf(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return "";
  std::string scheme(url.substr(0, colon));
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  size_t portColon =
      close == std::string_view::npos ? std::string_view::npos : authority.find(':', close);
  std::string host(authority.substr(0, portColon));
  std::string port(portColon == std::string_view::npos ? std::string_view()
                                                       : authority.substr(portColon + 1));
  return strings::ToLower(scheme + "://" + host + ":" + (port.empty() ? "443" : port));
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

base::Result<Response> Send(const Request& request) {
  const std::string failure = fmt::format("{} \"{}\"", methodWord(request.method), request.url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return base::failf("{}: unable to start the request", failure);
  CURL* c = handle.get();
  const std::string origin = originOf(request.url);
  std::string method = request.method, url = request.url;
  auto deadline = std::chrono::steady_clock::now() + request.timeout;

  for (int hop = 0;; ++hop) {
    curl_easy_reset(c);
    Response response;
    Collect collect{.response = &response, .maxBody = request.maxBody};
    char problem[CURL_ERROR_SIZE] = "";
    // Credentials belong to the origin they were given for: a redirect
    // elsewhere goes without them.
    bool sameOrigin = originOf(url) == origin;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    if (sameOrigin)
      for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
      }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, problem);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (!request.viaProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
    if (sameOrigin && !request.basicUser.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(c, CURLOPT_USERNAME, request.basicUser.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, request.basicPassword.c_str());
    }
    // HTTP/1.1 keeps the reason phrase of the status line for the messages.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (request.timeout.count() > 0) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return base::failf("{}: the time limit of the request ran out", failure);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &collect);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectStatus);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &collect);

    CURLcode rc = curl_easy_perform(c);
    if (collect.tooLarge)
      return base::failf("{}: the reply is larger than {} bytes", failure, request.maxBody);
    if (rc != CURLE_OK) {
      std::string_view why = *problem ? problem : curl_easy_strerror(rc);
      while (why.ends_with('\n')) why.remove_suffix(1);
      return base::failf("{}: {}", failure, why);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.code);
    if (response.status.empty()) response.status = std::to_string(response.code);
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (!isRedirect(response.code) || !next) return response;
    std::string target = next;
    if (!target.starts_with("https://") && !target.starts_with("HTTPS://"))
      return base::failf("{}: refusing to follow a redirect to \"{}\": only https is followed",
                         failure, target);
    if (hop + 1 >= kMaxRedirects)
      return base::failf("{}: stopped after {} redirects", failure, kMaxRedirects);
    url = target;
    if (response.code == 303 ||
        ((response.code == 301 || response.code == 302) && method == "POST"))
      method = "GET";
  }
}

std::string Escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : value) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
      continue;
    }
    out += '%';
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out;
}

}  // namespace https
