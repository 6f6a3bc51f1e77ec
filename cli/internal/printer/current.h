// The records of `auth current-login`: the logged-in user or project with the
// token it presented. In JSON the messages are written field by field under
// their schema names (see the plain form in json.cc), not in the protocol's
// JSON mapping.
#pragma once

#include <optional>

#include "tovra/auth/v1alpha/auth.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::printer {

struct CurrentUser {
  std::optional<users::v1alpha::User> User;          // "user"
  std::optional<auth::v1alpha::CurrentToken> Token;  // "token"
};

struct CurrentProject {
  std::optional<projects::v1alpha::Project> Project;  // "project"
  std::optional<auth::v1alpha::CurrentToken> Token;   // "token"
};

}  // namespace tovra::printer
