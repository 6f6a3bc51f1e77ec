// `regions`, and the regions a user may create projects in, joined with the
// names of the organizations that own them; shared by every command that lists
// regions.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/command/app.h"
#include "lib/base/error.h"
#include "lib/cmdline/command.h"

namespace tovra::users::v1alpha {
class Region;
}
namespace tovra::organizations::v1alpha {
class OrganizationAndRoles;
}
namespace tovra::printer {
struct RegionInfo;
}

namespace tovra::cmd {

cmdline::Command regionCommand(command::App& app);

// One record per region, in region order; a region whose organization is not
// among `organizations` gets an empty organization name.
std::vector<printer::RegionInfo> GenerateRegionsInfo(
    const std::vector<users::v1alpha::Region>& regions,
    const std::vector<organizations::v1alpha::OrganizationAndRoles>& organizations);

// Prints `regions` with their organizations' names, or as they are when the
// organizations cannot be listed: the names are a courtesy, the regions are
// what was asked for. A `heading` goes on standard output before the joined
// table only.
base::Result<void> printRegions(command::App& app,
                                const std::vector<users::v1alpha::Region>& regions,
                                std::string_view heading = "");

// The container registry hosts of `regions`: the only hosts that registry
// credentials are sent to. No region at all is an error.
base::Result<std::set<std::string>> registryHosts(
    const std::vector<users::v1alpha::Region>& regions);

}  // namespace tovra::cmd
