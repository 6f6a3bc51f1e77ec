// `roles`, and what the role and membership commands share with the organization commands.
#pragma once

#include <string>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"

namespace tovra::cmd {

Command roleCommand(App& app);

// --user-id, --email, --username and --group: whom a new role binding is for,
// in the project and organization commands alike.
struct principalFlags {
  std::string userID;
  std::string email;
  std::string userName;
  std::string group;

  void addFlags(cmdline::FlagSet& flags);
  // Exactly one of them must be given.
  base::Result<void> checkOne() const;
};

// The principal of a new role binding, given exactly one of `user` (a
// "users/{userId}" name), `username` and `email`. Searches the bindings of
// `organization`, or else of the current project of `project` and then its
// owning organization.
base::Result<names::UserName> findUser(App& app, projectOpts* project, const names::UserName& user,
                                       const std::string& username, const std::string& email,
                                       const names::OrganizationName& organization);

}  // namespace tovra::cmd
