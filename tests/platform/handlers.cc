// Handlers with state. A feature that needs more than canned replies adds a
// registration function for its service and calls it from here, for example:
//
//   registry.unary<projects::GetProjectRequest, projects::Project>(
//       "/tovra.projects.v1alpha.Projects/GetProject",
//       [state](const auto& req, const CallInfo& call, projects::Project& reply) -> Status {
//         ...fill `reply` from `state`, seeded from a section of `fixture`...
//         return {};
//       });
//
// A method with a handler ignores its canned replies; injected failures and
// delays still apply to it.
#include "tests/platform/dataplane.h"
#include "tests/platform/management.h"
#include "tests/platform/registry.h"

namespace tests::platform {

void registerHandlers(Registry& registry, const nlohmann::json& fixture) {
  registerDataPlane(registry, fixture);
  registerManagement(registry, fixture);
}

}  // namespace tests::platform
