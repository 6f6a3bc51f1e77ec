// The holder of what the plain HTTP calls to the container registry need: the
// configuration (for the cached registry token) and the management client
// (which issues that token). The pre-run step makes one per process.
//
// Requests go through http::Fetch: verified HTTPS (the roots SSL_CERT_FILE
// names, or the system's), no proxy, and 10 seconds for the whole exchange. A reply other
// than 200 is "HTTP Error: 404 Not Found - <the start of its body>".
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace tovra::config {
class Config;
}

namespace tovra::client {

class Client;

// A request as a callback may still change it before it is sent.
struct HTTPRequest {
  std::string method{};
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Basic authentication as user and password; none when the user is empty.
  std::string basicUser{};
  std::string basicPassword{};
  // The largest body accepted, in bytes; a longer one fails the request. The registry's
  // listings stay far below the default.
  size_t maxBody = 64 << 20;
};

// Whether a repository exists, and then its full path: "host/owner/project".
struct RepoExistence {
  bool exists = false;
  std::string repository;
};

struct HTTP {
  config::Config* Conf = nullptr;
  Client* ManagementClient = nullptr;

  // The cached registry token, renewed and saved when it is missing or
  // expires within five minutes.
  base::Result<std::string> GetCachedContainerRegistryToken();

  // The body of a 200 reply to `method` on `url`, after `prepare` had its say.
  base::Result<std::string> requestWithCallback(
      const std::string& method, const std::string& url,
      const std::function<base::Result<void>(HTTPRequest&)>& prepare);
  // With the registry's basic authentication: user "_", the registry token.
  base::Result<std::string> TCRBasicAuthRequest(const std::string& method, const std::string& url);
  // With the caller's own authority: "Authorization: Bearer <access token>"
  // and its system-roles token in "Tovra-System-Roles-Token".
  base::Result<std::string> TCRAdminBearerAuthRequest(const std::string& method,
                                                      const std::string& url);
  // A GET with "Authorization: Bearer <token>".
  base::Result<std::string> BearerAuthRequest(const std::string& url, const std::string& token);

  // Whether the registry at `host` has the repository `owner`/`project` (the
  // owner alone when `project` is empty). Names with a "/" are refused before
  // anything is sent.
  base::Result<RepoExistence> TCRRepoExists(const std::string& host, const std::string& owner,
                                            const std::string& project);
  // Whether the registry at `host` has any repository of `owner`, asked with
  // the administrator's authority; the repository is "host/owner".
  base::Result<RepoExistence> AdminTCRRepoExists(const std::string& host, const std::string& owner);
};

}  // namespace tovra::client
