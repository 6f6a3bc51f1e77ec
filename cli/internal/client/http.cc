#include "cli/internal/client/http.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/internal/client/client.h"
#include "cli/internal/config/config.h"
#include "lib/strings/strings.h"
#include "tovra/auth/v1alpha/auth.pb.h"

namespace tovra::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 10s;
constexpr auto kRenewBefore = 5min;

struct Reply {
  std::string status;  // "404 Not Found"
  std::string body;
  size_t maxBody = 0;
  bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t n, void* out) {
  auto* reply = static_cast<Reply*>(out);
  if (reply->maxBody && reply->body.size() + size * n > reply->maxBody) {
    reply->tooLarge = true;
    return 0;  // ends the transfer
  }
  reply->body.append(data, size * n);
  return size * n;
}

// The status line of the last reply wins, so a redirect's is replaced.
size_t collectStatus(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    line = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    static_cast<Reply*>(out)->status = line;
  }
  return size * n;
}

// The registry's reply, its keys matched regardless of case.
base::Result<bool> decodeRepoExists(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return base::failf("invalid reply from the registry: {}", body);
  for (const auto& [key, value] : doc.items()) {
    if (!strings::EqualFold(key, "exist")) continue;
    if (!value.is_boolean())
      return base::failf("invalid reply from the registry: \"exist\" is not a boolean");
    return value.get<bool>();
  }
  return false;
}

}  // namespace

base::Result<std::string> EscapeQueryValue(const std::string& value) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  char* escaped = handle
                      ? curl_easy_escape(handle.get(), value.data(), static_cast<int>(value.size()))
                      : nullptr;
  if (!escaped) return base::failf("unable to prepare the registry request");
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

base::Result<std::string> HTTP::GetCachedContainerRegistryToken() {
  config::CachedToken cached = Conf->GetContainerRegistryToken();
  if (!cached.token.empty() && Conf->Now() + kRenewBefore <= cached.expiry) return cached.token;
  auto fresh = ManagementClient->CreateContainerRegistryToken();
  if (!fresh)
    return base::failf("could not retrieve container registry access token: {}",
                       fresh.error().text());
  TRY(Conf->SaveContainerRegistryToken(fresh->first.token(), fresh->second));
  return fresh->first.token();
}

base::Result<std::string> HTTP::requestWithCallback(
    const std::string& method, const std::string& url,
    const std::function<base::Result<void>(HTTPRequest&)>& prepare) {
  HTTPRequest req{.method = method, .url = url};
  TRY(prepare(req));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return base::failf("{} \"{}\": unable to start the request", method, url);
  CURL* c = handle.get();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  Reply reply;
  reply.maxBody = req.maxBody;
  char problem[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, problem);
  // A registry token must never travel in the clear, nor through a proxy.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots)
    curl_easy_setopt(c, CURLOPT_CAINFO, roots);
  if (!req.basicUser.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.basicUser.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.basicPassword.c_str());
  }
  // HTTP/1.1 keeps the reason phrase of the status line for the messages.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(kRequestLimit / 1ms));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectStatus);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);

  CURLcode rc = curl_easy_perform(c);
  if (reply.tooLarge)
    return base::failf("{} \"{}\": the reply is larger than {} bytes", method, url, req.maxBody);
  if (rc != CURLE_OK) {
    std::string_view why = *problem ? problem : curl_easy_strerror(rc);
    while (why.ends_with('\n')) why.remove_suffix(1);
    return base::failf("{} \"{}\": {}", method, url, why);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    std::string status = reply.status.empty() ? std::to_string(code) : reply.status;
    return base::failf("HTTP Error: {} - {}", status, reply.body);
  }
  return std::move(reply.body);
}

base::Result<std::string> HTTP::TcrBasicAuthRequest(const std::string& method,
                                                    const std::string& url) {
  return requestWithCallback(method, url, [this](HTTPRequest& req) -> base::Result<void> {
    auto token = GetCachedContainerRegistryToken();
    if (!token)
      return base::failf("could not retrieve container registry token: {}", token.error().text());
    req.basicUser = "_";
    req.basicPassword = *token;
    return {};
  });
}

base::Result<std::string> HTTP::TcrAdminBearerAuthRequest(const std::string& method,
                                                          const std::string& url) {
  return requestWithCallback(method, url, [this](HTTPRequest& req) -> base::Result<void> {
    Token access = TRY(ManagementClient->GetCachedAccessToken());
    req.headers.emplace_back("Authorization", "Bearer " + access.token);
    req.headers.emplace_back("Tovra-System-Roles-Token",
                             TRY(ManagementClient->AdminGetCachedSystemRolesToken()));
    return {};
  });
}

base::Result<std::string> HTTP::BearerAuthRequest(const std::string& url,
                                                  const std::string& token) {
  return requestWithCallback("GET", url, [&token](HTTPRequest& req) -> base::Result<void> {
    req.headers.emplace_back("Authorization", "Bearer " + token);
    return {};
  });
}

namespace {

base::Result<void> checkOwner(const std::string& owner) {
  if (owner.empty()) return base::failf("please provide owner");
  if (owner.find('/') != std::string::npos) return base::failf("invalid owner: {}", owner);
  return {};
}

}  // namespace

base::Result<RepoExistence> HTTP::TcrRepoExists(const std::string& host, const std::string& owner,
                                                const std::string& project) {
  TRY(checkOwner(owner));
  if (project.find('/') != std::string::npos) return base::failf("invalid project: {}", project);
  std::string path = project.empty() ? owner : owner + "/" + project;
  // The names come from the user: escaped, they cannot add to or change the query.
  std::string url =
      "https://" + host + "/management/repo-exists?path=" + TRY(EscapeQueryValue(path));
  bool exists = TRY(decodeRepoExists(TRY(TcrBasicAuthRequest("GET", url))));
  if (!exists) return RepoExistence{};
  return RepoExistence{.exists = true, .repository = host + "/" + path};
}

base::Result<RepoExistence> HTTP::AdminTcrRepoExists(const std::string& host,
                                                     const std::string& owner) {
  TRY(checkOwner(owner));
  std::string url =
      "https://" + host + "/management/admin-repo-exists?path=" + TRY(EscapeQueryValue(owner));
  bool exists = TRY(decodeRepoExists(TRY(TcrAdminBearerAuthRequest("GET", url))));
  if (!exists) return RepoExistence{};
  return RepoExistence{.exists = true, .repository = host + "/" + owner};
}

}  // namespace tovra::client
