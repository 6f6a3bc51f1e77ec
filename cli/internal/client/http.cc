/*
 * Asks the container registry over HTTPS whether a repository exists, and supplies the credentials
 * for that. A lookup checks the names, builds an escaped URL, sends it through one of the
 * authenticated request methods and decodes the JSON reply. Those methods differ just in the
 * callback they hand to requestWithCallback, which runs it before sending, so a credential that
 * can't be had stops the request. The registry token is kept in the configuration between calls.
 */
#include "cli/internal/client/http.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cli/internal/client/client.h"
#include "cli/internal/config/config.h"
#include "lib/base/depth.h"
#include "lib/http/http.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"
#include "tovra/auth/v1alpha/auth.pb.h"

namespace tovra::client {
namespace {

using namespace std::chrono_literals;

// Bounds the whole exchange, not each read.
constexpr auto kRequestLimit = 10s;
// A token is replaced this long before its expiry, so that one handed out does not run out while
// in use.
constexpr auto kRenewBefore = 5min;

// The most values the registry's reply may hold: it names one boolean, and a parsed value
// costs many times its text.
constexpr std::size_t kMaxReplyValues = std::size_t(1) << 20;

// The registry's reply, its keys matched regardless of case.
base::Result<bool> decodeRepoExists(const std::string& body) {
  // Must come before the parse: it bounds the number of values while the body is still plain text.
  if (auto size = base::CheckJSONSize(body, kMaxReplyValues); !size)
    return base::failf("invalid reply from the registry: {}", size.error().text());
  // With exceptions off, malformed text gives a discarded value, which is no object, so the check
  // below catches it along with arrays, numbers and null.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object())
    return base::failf("invalid reply from the registry: {}", strconv::Snippet(body));
  for (const auto& [key, value] : doc.items()) {
    // The first matching key decides. The library's default objects are sorted by key, so of
    // "Exist" and "exist" the capitalised one is read, wherever it stood in the body.
    if (!strings::EqualFold(key, "exist")) continue;
    if (!value.is_boolean())
      return base::failf("invalid reply from the registry: \"exist\" is not a boolean");
    return value.get<bool>();
  }
  // A reply without the key, such as {}, means the repository does not exist; it is not an error.
  return false;
}

}  // namespace

base::Result<std::string> HTTP::GetCachedContainerRegistryToken() {
  config::CachedToken cached = Conf->GetContainerRegistryToken();
  // At 12:00 a token that expires at 12:04 is renewed, and one that expires at 12:05 is still
  // returned.
  if (!cached.token.empty() && Conf->Now() + kRenewBefore <= cached.expiry) return cached.token;
  auto fresh = ManagementClient->CreateContainerRegistryToken();
  if (!fresh)
    return base::failf("could not retrieve container registry access token: {}",
                       fresh.error().text());
  // A failed save fails the call, even though a token was issued.
  TRY(Conf->SaveContainerRegistryToken(fresh->first.token(), fresh->second));
  return fresh->first.token();
}

base::Result<std::string> HTTP::requestWithCallback(
    const std::string& method, const std::string& url,
    const std::function<base::Result<void>(HTTPRequest&)>& prepare) {
  // The callback may change any part of the request, the URL and the body limit included, so the
  // fields are read from req below and not from the arguments.
  HTTPRequest req{.method = method, .url = url};
  TRY(prepare(req));

  // Read through the configuration and not with getenv, so the tests can set it for one
  // environment.
  std::string roots = Conf->Getenv("SSL_CERT_FILE");
  // A registry token must never travel in the clear, nor through a proxy.
  http::Reply reply = TRY(http::Fetch({.method = req.method,
                                       .url = req.url,
                                       .headers = req.headers,
                                       .basicUser = req.basicUser,
                                       .basicPassword = req.basicPassword,
                                       .caFile = roots,
                                       .proxy = http::Proxy::Direct,
                                       .timeout = kRequestLimit},
                                      req.maxBody));
  // Other success codes, such as 204, are errors here too.
  if (reply.code != 200)
    return base::failf("HTTP Error: {} - {}", reply.status, strconv::Snippet(reply.body));
  return std::move(reply.body);
}

base::Result<std::string> HTTP::TCRBasicAuthRequest(const std::string& method,
                                                    const std::string& url) {
  return requestWithCallback(method, url, [this](HTTPRequest& req) -> base::Result<void> {
    auto token = GetCachedContainerRegistryToken();
    if (!token)
      return base::failf("could not retrieve container registry token: {}", token.error().text());
    // The registry takes the token as the password; the user name is a fixed "_".
    req.basicUser = "_";
    req.basicPassword = *token;
    return {};
  });
}

base::Result<std::string> HTTP::TCRAdminBearerAuthRequest(const std::string& method,
                                                          const std::string& url) {
  return requestWithCallback(method, url, [this](HTTPRequest& req) -> base::Result<void> {
    // Both tokens are fetched before anything is sent, and failing to get either one ends the
    // request.
    Token access = TRY(ManagementClient->GetCachedAccessToken());
    req.headers.emplace_back("Authorization", "Bearer " + access.token);
    req.headers.emplace_back("Tovra-System-Roles-Token",
                             TRY(ManagementClient->AdminGetCachedSystemRolesToken()));
    return {};
  });
}

base::Result<std::string> HTTP::BearerAuthRequest(const std::string& url,
                                                  const std::string& token) {
  // Capturing by reference holds because the callback runs before requestWithCallback returns. The
  // token is the caller's own, so ManagementClient is not used.
  return requestWithCallback("GET", url, [&token](HTTPRequest& req) -> base::Result<void> {
    req.headers.emplace_back("Authorization", "Bearer " + token);
    return {};
  });
}

namespace {

// A slash is refused because the path joins owner and project with one: owner "acme/x" alone would
// read as project x of acme.
base::Result<void> checkOwner(const std::string& owner) {
  if (owner.empty()) return base::failf("please provide owner");
  if (owner.find('/') != std::string::npos) return base::failf("invalid owner: {}", owner);
  return {};
}

}  // namespace

base::Result<RepoExistence> HTTP::TCRRepoExists(const std::string& host, const std::string& owner,
                                                const std::string& project) {
  TRY(checkOwner(owner));
  if (project.find('/') != std::string::npos) return base::failf("invalid project: {}", project);
  std::string path = project.empty() ? owner : owner + "/" + project;
  // The names come from the user: escaped, they cannot add to or change the query.
  std::string url = "https://" + host + "/management/repo-exists?path=" + http::Escape(path);
  // The inner TRY passes on a failed request, the outer one a reply that can't be decoded; neither
  // is taken for a missing repository.
  bool exists = TRY(decodeRepoExists(TRY(TCRBasicAuthRequest("GET", url))));
  if (!exists) return RepoExistence{};
  // The result carries the names as given; only the query holds the escaped form.
  return RepoExistence{.exists = true, .repository = host + "/" + path};
}

base::Result<RepoExistence> HTTP::AdminTCRRepoExists(const std::string& host,
                                                     const std::string& owner) {
  TRY(checkOwner(owner));
  std::string url = "https://" + host + "/management/admin-repo-exists?path=" + http::Escape(owner);
  // Uses the caller's access and system-roles tokens, so the cached registry token is neither read
  // nor renewed.
  bool exists = TRY(decodeRepoExists(TRY(TCRAdminBearerAuthRequest("GET", url))));
  if (!exists) return RepoExistence{};
  return RepoExistence{.exists = true, .repository = host + "/" + owner};
}

}  // namespace tovra::client
