// The management services with state: users and their tokens, organizations,
// projects with owners and regions, role bindings, invitations, hostnames,
// service tokens, broker settings and the command-line login, all held in
// memory and seeded from the fixture's "management" section.
//
// Fixture section (every key optional):
//   "management": {
//     "pageSize": 50,                        listings without a page size
//     "accessTokenLifetimeSeconds": 3600,    access and registry tokens
//     "cliLoginLifetimeSeconds": 600,        a pending command-line login
//     "autoApproveCliLogins": {"user": "users/u1", "delayMs": 100},
//     "consoleUrl": "https://console.tovra.test",
//     "regions": [projects.v1alpha.Region, ...],      the regions projects run in
//     "userRegions": [users.v1alpha.Region, ...],     the regions open to users
//     "users": [{"user": users.v1alpha.User, "password": "...",
//                "emailVerificationToken": "...", "passwordResetToken": "...",
//                "systemRoles": ["..."],
//                "refreshTokens": [{"id": "t1", "value": "...", "description": "..."}],
//                "accessTokens": [{"value": "...", "expiresInSeconds": 3600}]}],
//     "organizations": [{"organization": organizations.v1alpha.Organization,
//                        "members": [{"principal": "users/u1", "role": "admin", "id"?: "b1"}],
//                        "domains": [organizations.v1alpha.AuthenticationDomain],
//                        "invitations": [organizations.v1alpha.Invitation],
//                        "groups": ["devs"]}],              organizations/{o}/groups/devs
//     "projects": [{"project": projects.v1alpha.Project, "regions": ["name"],
//                   "members": [{"principal": "users/u1", "role": "owner", "id"?: "b1"}],
//                   "broker": projects.v1alpha.GetBrokerConfigResponse,
//                   "invitations": [projects.v1alpha.Invitation],
//                   "dockerCredentials": [projects.v1alpha.DockerCredentials],
//                   "tokens": [{"id": "s1", "value": "...", "description": "..."}],
//                   "roles": ["owner", "admin", "member"]}]   the project's roles (these
//                                                             by default)
//   }
// Without the section no handler is registered, so a fixture's canned
// replies answer every method (the way to serve replies no real server sends).
#pragma once

#include <nlohmann/json.hpp>

#include "tests/platform/registry.h"

namespace httplib {
class Server;
}

namespace tests::platform {

void registerManagement(Registry& registry, const nlohmann::json& fixture);

// POST /control/cli-logins/approve {"name"?, "user"}: approves the named
// pending login, or the latest one, as that user.
// POST /control/cli-logins/deny {"name"?, "reason"}: denies it.
// GET /control/cli-logins: every login with its state.
void addManagementControlRoutes(httplib::Server& server);

}  // namespace tests::platform
