// The administration service of the management API, and the trial credit of organizations,
// over the management state. Only users with a system role may call the administration
// service. Private to the platform.
//
// Fixture section "management"."admin" (every key optional), beside the state of
// management.h:
//   "organizations": {"organizations/o1": admin.v1alpha.Organization, ...}   the billing
//        account, contract number and security settings of an organization
//   "organizationRegions": {"organizations/o1": ["r1", ...]}
//   "organizationRoles": ["admin", "member"]
//   "billingPlanApplications": [admin.v1alpha.BillingPlanApplication, ...]
//   "projections": [admin.v1alpha.Projection, ...]
//   "secrets": [admin.v1alpha.Secret, ...]
//   "cachedExternalAuthDetails": [admin.v1alpha.CachedExternalAuthDetails, ...]
//   "authenticationMethods": {"users/u1": [users.v1alpha.AuthenticationMethod, ...]}
//   "auditLog": [admin.v1alpha.EntityAuditLogEvent, ...]
//   "resyncFailures": {"p2": "the reason", ...}       projects whose resync fails
//   "systemConfig": admin.v1alpha.SystemConfig
//   "trials": [billing.v1alpha.TrialUsageResponse, ...]  by their billing ids
//
// Behaviour a test relies on:
//   - An organization's billing token (Organizations.ListAdministeredBillingOrganizations)
//     goes to its members with the role "admin" and opens its trial (Trial service).
//   - GetEntityAuditLog sends the entity's events from from_sequence_nr to
//     to_sequence_nr; with to_sequence_nr 0 it then stays open, as a log that is followed,
//     until the caller goes or its deadline passes. (The gRPC-Web server sends a reply
//     whole, so a log is followed over gRPC.)
//   - ResyncAllProjects reports one progress message per project, in the order of the
//     fixture, with the failure of the projects of "resyncFailures" and of unknown ids.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/platform/management_state.h"
#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/billing/v1alpha/trial.pb.h"

namespace tests::platform::management {

namespace ad = tovra::admin::v1alpha;
namespace bl = tovra::billing::v1alpha;

struct AdminState {
  std::map<std::string, ad::Organization> organizations;
  std::map<std::string, std::vector<std::string>> organizationRegions;
  std::vector<std::string> organizationRoles{"admin", "member"};
  std::vector<ad::BillingPlanApplication> applications;
  std::vector<ad::Projection> projections;
  std::vector<ad::Secret> secrets;
  std::vector<ad::CachedExternalAuthDetails> cachedAuth;
  std::map<std::string, std::vector<us::AuthenticationMethod>> authMethods;
  std::vector<ad::EntityAuditLogEvent> auditLog;
  std::map<std::string, std::string> resyncFailures;
  ad::SystemConfig systemConfig;
  std::map<std::string, bl::TrialUsageResponse> trials;
  // The billing tokens handed out, and the organization each opens.
  std::map<std::string, std::string> billingTokens;

  base::Result<void> load(const nlohmann::json& section);
  // The admin view of organization `o`.
  ad::Organization view(const Organization& o);
};

// The full name of the Admin service's method `name`.
std::string adminMethod(std::string_view name);

bool hasSystemRole(State& s, const Token& who);
// The caller when it is a user with a system role; PermissionDenied otherwise. The caller
// holds `s.mu`.
const Token* administrator(State& s, const CallInfo& call, Status& status);

// Registers a unary `method` whose `fn(req, const Token& who, Resp& out)` runs under the
// state's lock for a user with a system role; any other caller gets its status.
template <class Req, class Resp, class Fn>
void administering(Registry& r, State& s, std::string method, Fn fn) {
  signedIn<Req, Resp>(r, s, std::move(method),
                      [&s, fn](const Req& req, const Token& who, Resp& out) {
                        if (!hasSystemRole(s, who))
                          return Status{PermissionDenied, "the caller has no system roles"};
                        return fn(req, who, out);
                      });
}

void registerAdmin(Registry& registry, State& state, AdminState& admin);
void registerAdminProjects(Registry& registry, State& state, AdminState& admin);
void registerAdminUsers(Registry& registry, State& state, AdminState& admin);

}  // namespace tests::platform::management
