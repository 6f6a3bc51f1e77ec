// Who a role can be bound to: a known user, or a group that its organization
// declares. A binding to anyone else would list a member who cannot exist.
#include "tests/platform/management_state.h"

namespace tests::platform::management {

bool State::knownPrincipal(const std::string& principal) {
  if (user(principal)) return true;
  std::vector<std::string> seg = segments(principal);
  if (seg.size() != 4 || seg[0] != "organizations" || seg[2] != "groups") return false;
  const Organization* o = organization(prefix(principal, 2));
  return o && std::find(o->groups.begin(), o->groups.end(), seg[3]) != o->groups.end();
}

}  // namespace tests::platform::management
