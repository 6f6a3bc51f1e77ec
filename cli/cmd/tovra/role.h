// What the role and membership commands share with the organization commands.
#pragma once

#include <string>

#include "cli/cmd/tovra/option_groups.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"

namespace tovra::cmd {

// The principal of a new role binding, given exactly one of `user` (a
// "users/{userId}" name), `username` and `email`. Searches the bindings of
// `organization`, or else of the current project of `project` and then its
// owning organization.
base::Result<names::UserName> findUser(App& app, projectFlagOpts* project,
                                       const names::UserName& user, const std::string& username,
                                       const std::string& email,
                                       const names::OrganizationName& organization);

}  // namespace tovra::cmd
