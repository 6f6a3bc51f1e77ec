// The container registry's management endpoint on the test platform: over HTTPS with a CA of
// its own, it answers whether a repository exists, for registry basic authentication with
// the user "_" and a registry token that the platform issued ("registry-..."). It records
// every request and can be told to fail (http_fake.h, under the name "container-registry").
//
// Fixture section (every key optional):
//   "containerRegistry": {
//     "repositories": ["acme/shop", ...]   a path exists when it is one of these, or the
//                                          owner part ("acme") of one
//     "images": {"acme/shop/web": ["1.0", "latest"], ...}   images and their tags
//     "failures": [rule, ...]              the rules of http_fake.h, from the start
//   }
// Any string of the fixture that is exactly "${containerRegistry.host}" is replaced by the
// registry's host and port ("localhost:N") before the other services read the fixture, so a
// region can name it as its container registry.
//
// The same server stands in for the downloads site (update-notice files), from the
// fixture section "downloads": {"latest/version.txt": "2.0.61", ...} (a file's text, or a
// reply {"status": 302, "location"?: "...", "body"?: "..."}), and for the documentation
// site below /docs/, from the fixture section "docs": {"PATH": text or {"base64": "..."}, ...}
// and the files that tests put there; its requests are recorded and failed as the HTTP fake
// "docs". In the files of "docs", "${containerRegistry.host}" stands for the host wherever it
// appears.
// A file of "docs" may also be a zip archive made at start, {"zip": {"NAME": text, ...}}, a
// NAME that ends in "/" a folder (the sample catalogue's archives).
//
// Endpoints:
//   GET /management/repo-exists?path=P   {"exist": bool}; 401 without valid authentication
//   GET /management/admin-repo-exists?path=OWNER   the same for an administrator: a bearer
//       token and a system-roles token ("system-roles-...") in Tovra-System-Roles-Token
//   GET /management/list[?path=[/]P]     {"images": [...]}: every image, or those below P
//   DELETE /management/delete?path=[/]IMAGE[:TAG]   {"image": IMAGE[:TAG]}: the tag, or the
//       whole image without one; 404 when it is not there
//   GET /auth?service=tovra-container-registry-authorization&scope=repository:R:pull
//       {"Token": "pull-R"}, for registry basic authentication
//   GET /v2/R/tags/list                  {"name": R, "tags": [...]} with "Bearer pull-R"; else
//       401 with a "WWW-Authenticate: Bearer realm=..." challenge naming /auth, as registry
//       clients expect
//   GET /v2/                             {} with a pull token, else the same challenge
//   GET /downloads/PATH                  the file PATH of "downloads", without authentication
//   GET /docs/PATH                       the file PATH of the documentation site; 404 else
//
// Control routes (on the control server), beside those of http_fake.h:
//   GET /control/container-registry/host: "localhost:N"
//   POST /control/container-registry/repositories {"path"}: the repository exists from now on
//   POST /control/docs/files {"path", "base64"}: the documentation site serves the file PATH
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace httplib {
class Server;
}

namespace tests::platform {

class ContainerRegistry {
 public:
  // Starts the server on loopback, on `port` when it is free and not 0, else on a free port;
  // its CA goes to `tlsDir`/registry-ca.pem when a directory is given.
  static base::Result<std::unique_ptr<ContainerRegistry>> start(const nlohmann::json& fixture,
                                                                const std::string& tlsDir,
                                                                int port = 0);
  ~ContainerRegistry();

  std::string host() const;  // "localhost:N"
  void fillPlaceholders(nlohmann::json& fixture) const;
  void addControlRoutes(httplib::Server& server);
  void stop();

  struct State;

 private:
  explicit ContainerRegistry(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tests::platform
