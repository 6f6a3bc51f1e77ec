// The service and data-plane fakes: a deployed service's back office (both
// versions) with its discovery service, the local console's registry, a
// region's data management with its task stream, and the dashboard
// synchronisation, all held in memory and seeded from the fixture.
//
// Fixture sections, each optional. Without a section no handler of its
// services is registered, so a fixture's canned replies answer them instead;
// a section given as {} serves the defaults.
//   "backoffice": {
//     "services": [{                  default: "shopping-cart" of the sample schema
//       "name": "shopping-cart",      the first label of "tovra-proxy-host"
//       "serviceInfo": protocol.ServiceInfo,
//       "components": [backoffice.component.Component],
//       "entities": [{"state": backoffice.component.GetStatefulComponentStateResponse,
//                     "events": [backoffice.component.EventSourcedEntityEvent]}],
//       "timers": [backoffice.component.RegisteredTimer],
//       "workflows": [{"componentName": "...",
//                      "execution": backoffice.component.WorkflowExecution}],
//       "views": [{"view": backoffice.component.View,
//                  "description": backoffice.component.ViewDescription}]}]
//   },
//     A call through the back-office proxy names its service in
//     "tovra-proxy-host" and must carry "tovra-proxy-authorization"; a call
//     without the host is a local runtime's and reaches the first service.
//     Every service reports the sample schema as its descriptor set. A region
//     whose "backofficeProxyHostname" is "${platform.grpc}" gets the address of
//     the plain gRPC server, which serves these calls as the proxy would.
//   "console": {"services": [backofficeproxy.registry.Service]},
//   "dataManagement": {"tasks": [datamanagement.v1alpha.Task],
//                      "stepDelayMs": 20,          how long each stage of a new task takes
//                      "principal": "users/u1",    the owner of new tasks
//                      "watchScripts": {"<task name>": [datamanagement.v1alpha.TaskProgress]}},
//     A watch of a scripted task sends its steps in order and then ends the stream,
//     whatever the last step says.
//     Calls must carry "authorization: Bearer ...". A new task is pending for
//     one step, runs one step per operation and then completes; seeded tasks
//     stay as they are.
//   "grafanaSync": {"authToken": "...",            the accepted token; default any
//                   "knownProjects": ["projects/p1"]}
//     Served on every server like the rest; a system configuration whose
//     "grafanaMetricsHostname" is "${platform.grpcTls}" names the TLS one.
#pragma once

#include <nlohmann/json.hpp>

#include "tests/platform/registry.h"

namespace tests::platform {

void registerDataPlane(Registry& registry, const nlohmann::json& fixture);

// The back-office part of registerDataPlane, for the fixture's "backoffice".
void registerBackoffice(Registry& registry, const nlohmann::json& section);

namespace fake {

// gRPC status codes the fakes answer with.
inline constexpr int kCancelled = 1;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kNotFound = 5;
inline constexpr int kFailedPrecondition = 9;
inline constexpr int kUnauthenticated = 16;

// Decodes the protobuf JSON form of M, or calls badFixture.
// A fixture that the platform cannot serve ends it at start-up with a message
// naming the section `what`; the harness reports the exit.
[[noreturn]] void badFixture(const char* what, const std::string& why);
void fromJSON(const nlohmann::json& json, google::protobuf::Message& out, const char* what);
template <class M>
M fromJSON(const nlohmann::json& json, const char* what) {
  M m;
  fromJSON(json, m, what);
  return m;
}

// An offset into a listing from a page token ("" is 0), and the token of the
// page after `offset + size` of `total` ("" on the last page).
bool pageOffset(const std::string& token, size_t total, size_t& offset);
std::string nextPageToken(size_t offset, size_t size, size_t total);

}  // namespace fake
}  // namespace tests::platform
