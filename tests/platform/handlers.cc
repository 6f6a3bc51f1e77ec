// Handlers with state. A feature that needs more than canned replies adds a
// registration function for its service and calls it from here.
#include "tests/platform/registry.h"

namespace tests::platform {

void registerHandlers(Registry& /*registry*/, const nlohmann::json& /*fixture*/) {}

}  // namespace tests::platform
