// A container engine's HTTP API on the test platform, on a Unix socket as the engine serves
// it: the ping, the container listing and the inspection record of one container, from the
// fixture. It records every request and can be told to fail (http_fake.h, under the name
// "container-engine"); requests are recorded with the transport "unix".
//
// Fixture section (every key optional):
//   "containerEngine": {
//     "apiVersion": "1.41",          what /_ping reports and the newest version served
//     "version": "20.10.24",         the engine's own version, which /version reports
//     "containers": [{"Id": "c1", "Names": ["/cart"], "Image": "repo:1.0",
//                     "State": "running" (the default), "Status": "Up 2 minutes",
//                     "StartedAt": RFC 3339 text (default "2026-01-01T00:00:00.000000000Z"),
//                     "Ports": [{"IP", "PrivatePort", "PublicPort", "Type"}]}, ...]
//   }
// A "PublicPort" given as "${platform.grpc}" is the plain gRPC server's port, so that a
// runtime container's published port reaches the platform's back office.
//
// Endpoints (each also below "/vX.Y", which must not be newer than "apiVersion"):
//   GET /_ping                       "OK" with the header "API-Version"
//   GET /version                     the engine's versions, as `docker version` reads them
//   GET /containers/json[?all=1][&filters={"status": [...], "name": [...]}]
//       the running containers (all of them with all), in fixture order, those matching
//       every filter given: a status among the listed, a name containing one of the listed
//   GET /containers/ID/json          the inspection record: "Id", "Name" (the first name),
//       "Config": {"Image"}, "State": {"Status", "Running", "StartedAt"}; ID is an id, a
//       unique id prefix or a name without "/"; 404 {"message"} for none
//
// Control routes, besides those of every HTTP fake (a container starting or ending while a
// client watches the engine):
//   POST /control/container-engine/containers  a container as in the fixture; it replaces
//       the one with the same "Id", else it is added last
//   POST /control/container-engine/remove {"Id"}  removes that container (404 for none)
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace httplib {
class Server;
}

namespace tests::platform {

class ContainerEngine {
 public:
  // Serves on the Unix socket `socketPath`; `grpcPort` fills "${platform.grpc}" ports.
  static base::Result<std::unique_ptr<ContainerEngine>> start(const nlohmann::json& fixture,
                                                              const std::string& socketPath,
                                                              int grpcPort);
  ~ContainerEngine();

  void addControlRoutes(httplib::Server& server);
  void stop();

  struct State;

 private:
  explicit ContainerEngine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tests::platform
