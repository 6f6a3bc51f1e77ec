// The regional resource API of the test platform: a Kubernetes-style REST interface over
// HTTPS (with a CA of its own, handed out in the regions' certificate_authority) and plain
// HTTP, both answered from one in-memory store.
//
// It keeps custom resources of every kind of the deployment model per namespace with
// resource versions, pods with their logs, events and replica sets; answers get, list (label
// and field selectors), watch (newline-delimited notifications), create, update, update of
// the status, patch (merge and JSON patch), delete and delete of a collection, and pod logs
// (tail, timestamps, follow, chunked); and gives failures as Status records of the API's
// shapes. It records every request, and a test can make any request fail with a status or
// body of its choice (http_fake.h, under the name "regional"); an injected error without a
// body is a Status record of the rule's "reason", "message" and "details".
//
// Fixture section (every key optional):
//   "regional": {
//     "objects": [{"apiVersion": ..., "kind": ..., "metadata": {"namespace": ..., ...}}],
//     "logs": [{"namespace": "p1", "pod": "shop-1", "container": "user-function",
//               "lines": [{"time": "2024-05-01T10:00:00.123456789Z", "text": "started"}
//                         or "text" (stamped with the time of seeding)],
//               "ended": false}],   a follower waits for more lines until a log ends
//     "bearerTokens": ["..."]       when given, other tokens are Unauthorized
//     "failures": [rule, ...]       the rules of http_fake.h, from the start
//   }
// Any string of the fixture that is exactly "${regional.https}", "${regional.http}" or
// "${regional.ca}" is replaced by the HTTPS URL, the plain-HTTP URL or the CA's PEM before
// the other services read the fixture, so a region can point at this API.
//
// Control routes (on the control server), beside those of http_fake.h:
//   POST /control/regional/objects {object}: stores it as the server would (watchers see it)
//   POST /control/regional/logs {"namespace", "pod", "container", "lines", "ended"?}
//   POST /control/regional/watches/close: the server ends every open watch
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace httplib {
class Server;
}

namespace tests::platform {

class Regional {
 public:
  // Starts both servers on loopback; the CA goes to `tlsDir`/regional-ca.pem when a directory
  // is given.
  static base::Result<std::unique_ptr<Regional>> start(const nlohmann::json& fixture,
                                                       const std::string& tlsDir);
  ~Regional();

  int httpsPort() const;
  int httpPort() const;
  std::string httpsURL() const;  // "https://localhost:N"
  std::string httpURL() const;   // "http://127.0.0.1:N"
  const std::string& caPEM() const;

  // The placeholders above, replaced in `fixture`.
  void fillPlaceholders(nlohmann::json& fixture) const;
  void addControlRoutes(httplib::Server& server);
  void stop();

  struct State;

 private:
  explicit Regional(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tests::platform
