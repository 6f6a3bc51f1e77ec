// Administration of organizations, their regions and trials, billing plan applications and
// the platform's regions.
#include "tests/platform/management_admin.h"

#include <google/protobuf/empty.pb.h>

#include "tovra/organizations/v1alpha/organizations.pb.h"

namespace tests::platform::management {
namespace {

using google::protobuf::Empty;

constexpr std::string_view kAdminFixture = "admin fixture";

// Appends the items under `key` to `out` in fixture order; a missing key reads as an empty array
// and adds nothing. The first item that does not parse ends the load, and the items before it stay
// in `out`.
template <class M>
base::Result<void> loadList(const nlohmann::json& section, const char* key, std::vector<M>& out) {
  const nlohmann::json items = section.value(key, nlohmann::json::array());
  for (const auto& item : items) out.push_back(TRY(fromJSON<M>(item, key, kAdminFixture)));
  return {};
}

// "open", "approved" or "rejected".
std::string stateOf(const ad::BillingPlanApplication& a) {
  // An application is open as long as neither decision is present, so `decide` closes one simply
  // by creating the `approved` or `rejected` message.
  if (a.has_approved()) return "approved";
  if (a.has_rejected()) return "rejected";
  return "open";
}

}  // namespace

std::string adminMethod(std::string_view name) {
  return "/tovra.admin.v1alpha.Admin/" + std::string(name);
}

// Reads the sections one after another and returns at the first that fails, with those before it
// already stored. Lists are appended to, so a second call on the same state would add their
// entries again.
base::Result<void> AdminState::load(const nlohmann::json& a) {
  // Kept in a named variable because items() refers to the object it is called on; a temporary
  // could be gone before the loop reads it.
  const nlohmann::json orgs = a.value("organizations", nlohmann::json::object());
  for (const auto& [name, o] : orgs.items())
    organizations[name] = TRY(fromJSON<ad::Organization>(o, "organizations", kAdminFixture));
  organizationRegions =
      a.value("organizationRegions", std::map<std::string, std::vector<std::string>>{});
  // Without the key the default is the member's own initial list, "admin" and "member"; a list in
  // the fixture replaces it whole rather than adding to it.
  organizationRoles = a.value("organizationRoles", organizationRoles);
  TRY(loadList(a, "billingPlanApplications", applications));
  TRY(loadList(a, "projections", projections));
  TRY(loadList(a, "secrets", secrets));
  TRY(loadList(a, "cachedExternalAuthDetails", cachedAuth));
  TRY(loadList(a, "auditLog", auditLog));
  const nlohmann::json methodsByUser = a.value("authenticationMethods", nlohmann::json::object());
  for (const auto& [user, methods] : methodsByUser.items())
    for (const auto& m : methods)
      authMethods[user].push_back(
          TRY(fromJSON<us::AuthenticationMethod>(m, "methods", kAdminFixture)));
  resyncFailures = a.value("resyncFailures", std::map<std::string, std::string>{});
  if (a.contains("systemConfig"))
    systemConfig =
        TRY(fromJSON<ad::SystemConfig>(a["systemConfig"], "systemConfig", kAdminFixture));
  // The fixture gives trials as a list while lookups go by billing id, so they are rekeyed here.
  // When two trials share an id, the later one replaces the earlier.
  std::vector<bl::TrialUsageResponse> t;
  TRY(loadList(a, "trials", t));
  for (auto& trial : t) trials[trial.billing_id()] = trial;
  return {};
}

// Joins two records of one organization: the admin entry supplies details such as the billing
// account, and `o` the name, friendly name and creation time. The lookup by [] adds an empty entry
// when there is none, so even a read can grow the map and needs the state's lock. The result is a
// copy.
ad::Organization AdminState::view(const Organization& o) {
  ad::Organization out = organizations[o.organization.name()];
  out.set_name(o.organization.name());
  out.set_friendly_name(o.organization.friendly_name());
  // The admin entry's contract number wins and the one in `o` is a fallback. CreateOrganization
  // relies on this, as it writes the number to the organization alone.
  if (out.contract_number().empty()) out.set_contract_number(o.organization.contract_number());
  if (o.organization.has_created_at()) *out.mutable_created_at() = o.organization.created_at();
  return out;
}

bool hasSystemRole(State& s, const Token& who) {
  const User* u = s.user(who.principal);
  return u && !u->systemRoles.empty();
}

// For handlers that send several replies and so are added to the registry directly instead of
// through `administering`. On nullptr the handler returns `status`, which holds either what
// `authed` reported or the missing system role.
const Token* administrator(State& s, const CallInfo& call, Status& status) {
  const Token* who = s.authed(call, status);
  if (!who) return nullptr;
  if (!hasSystemRole(s, *who)) {
    status = {PermissionDenied, "the caller has no system roles"};
    return nullptr;
  }
  return who;
}

// The handlers keep references to `s` and `a`, so both must outlive the registry's use of them.
// Helpers such as `open` and `decide` are locals of this function and are therefore captured by
// value.
void registerAdmin(Registry& r, State& s, AdminState& a) {
  // The organization `name` for an administrator.
  auto open = [&s](const std::string& name, Status& st) -> Organization* {
    Organization* o = s.organization(name);
    if (!o) st = {NotFound, "organization " + name + " not found"};
    return o;
  };

  administering<ad::CreateOrganizationRequest, ad::CreateOrganizationResponse>(
      r, s, adminMethod("CreateOrganization"),
      [&s, &a](const ad::CreateOrganizationRequest& req, const Token&,
               ad::CreateOrganizationResponse& out) {
        // Both checks come before the first newID, so a refused request leaves the state as it
        // was.
        if (req.friendly_name().empty()) return Status{InvalidArgument, "a name is required"};
        if (!s.user(req.superuser_name()))
          return Status{NotFound, "user " + req.superuser_name() + " not found"};
        Organization o;
        o.organization.set_name("organizations/" + s.newID("o"));
        o.organization.set_friendly_name(req.friendly_name());
        o.organization.set_contract_number(req.contract_number());
        *o.organization.mutable_security_settings() = req.security_settings();
        setTime(o.organization.mutable_created_at(), std::chrono::system_clock::now());
        // The superuser becomes the first administrator. The role sits in the binding's name, as
        // in "organizations/o1/roles/admin/bindings/b1", where
        // ListAdministeredBillingOrganizations looks for it; the organization's name must be set
        // before this line.
        o.bindings.push_back(newBinding<og::RoleBinding>(
            s, o.organization.name() + "/roles/admin/bindings/" + s.newID("b"),
            req.superuser_name()));
        // The billing account goes into the admin entry, which is where the trial lookup compares
        // its identifier.
        ad::Organization& extra = a.organizations[o.organization.name()];
        *extra.mutable_billing_account() = req.billing_account();
        *extra.mutable_security_settings() = req.security_settings();
        // Filled in before the move below, after which the name in `o` can no longer be relied on.
        out.set_name(o.organization.name());
        s.organizations.push_back(std::move(o));
        return Status{};
      });

  administering<ad::UpdateOrganizationRequest, ad::Organization>(
      r, s, adminMethod("UpdateOrganization"),
      [&a, open](const ad::UpdateOrganizationRequest& req, const Token&, ad::Organization& out) {
        Status st;
        Organization* o = open(req.organization().name(), st);
        if (!o) return st;
        if (req.update_mask().paths().empty())
          return Status{InvalidArgument, "an update mask is required"};
        // Checked whole before anything changes.
        for (const std::string& path : req.update_mask().paths())
          if (path != "friendly_name" && path != "billing_account" && path != "contract_number" &&
              path != "security_settings")
            return Status{InvalidArgument, "cannot update " + path};
        ad::Organization& extra = a.organizations[o->organization.name()];
        const ad::Organization& from = req.organization();
        // A masked field is copied even when the request leaves it empty, so naming it in the mask
        // without a value clears it. Fields outside the mask keep their values.
        for (const std::string& path : req.update_mask().paths()) {
          if (path == "friendly_name") o->organization.set_friendly_name(from.friendly_name());
          if (path == "billing_account") *extra.mutable_billing_account() = from.billing_account();
          // Written to both records. `view` prefers the admin entry's number, so updating the
          // organization alone could go on showing the old one; updating the entry alone would let
          // the organization's old number show again once the entry's is cleared.
          if (path == "contract_number") {
            o->organization.set_contract_number(from.contract_number());
            extra.set_contract_number(from.contract_number());
          }
          // `view` takes the security settings from the admin entry and not from the organization,
          // so both copies have to change together.
          if (path == "security_settings") {
            *o->organization.mutable_security_settings() = from.security_settings();
            *extra.mutable_security_settings() = from.security_settings();
          }
        }
        out = a.view(*o);
        return Status{};
      });

  administering<ad::GetOrganizationRequest, ad::Organization>(
      r, s, adminMethod("GetOrganization"),
      [&a, open](const ad::GetOrganizationRequest& req, const Token&, ad::Organization& out) {
        Status st;
        Organization* o = open(req.name(), st);
        if (!o) return st;
        out = a.view(*o);
        return Status{};
      });

  administering<ad::ListOrganizationsRequest, ad::ListOrganizationsResponse>(
      r, s, adminMethod("ListOrganizations"),
      [&s](const ad::ListOrganizationsRequest& req, const Token&,
           ad::ListOrganizationsResponse& out) {
        // "*" in the wildcard stands for any text.
        std::string pattern = req.friendly_name_wildcard();
        std::vector<og::Organization> found;
        for (const Organization& o : s.organizations) {
          const std::string& name = o.organization.friendly_name();
          size_t star = pattern.find('*');
          // An empty pattern matches any name, and one without a star must equal it. Otherwise the
          // text before the first star must start the name and the text after it must end it. The
          // size check keeps the two from overlapping: "ab*ba" needs 4 characters, so "aba" fails
          // although it starts with "ab" and ends with "ba".
          bool match = pattern.empty() ||
                       (star == std::string::npos ? name == pattern
                                                  : name.starts_with(pattern.substr(0, star)) &&
                                                        name.size() >= pattern.size() - 1 &&
                                                        name.ends_with(pattern.substr(star + 1)));
          if (match) found.push_back(o.organization);
        }
        return s.page(found, req, out.mutable_organizations(), out);
      });

  administering<ad::GetOrganizationRegionsRequest, ad::GetOrganizationRegionsResponse>(
      r, s, adminMethod("GetOrganizationRegions"),
      [&s, &a, open](const ad::GetOrganizationRegionsRequest& req, const Token&,
                     ad::GetOrganizationRegionsResponse& out) {
        Status st;
        // `open` is called for its check alone: an unknown organization is NotFound, while a known
        // one without regions gets an empty list. Assigned names that the state has no region for
        // are left out without an error.
        if (!open(req.name(), st)) return st;
        for (const std::string& name : a.organizationRegions[req.name()])
          if (const pj::Region* region = s.region(name)) *out.add_regions() = *region;
        return Status{};
      });

  administering<ad::AssignRegionToOrganizationRequest, Empty>(
      r, s, adminMethod("AssignRegionToOrganization"),
      [&s, &a, open](const ad::AssignRegionToOrganizationRequest& req, const Token&, Empty&) {
        Status st;
        if (!open(req.name(), st)) return st;
        if (!s.region(req.region()))
          return Status{NotFound, "region " + req.region() + " not found"};
        auto& regions = a.organizationRegions[req.name()];
        // Refusing a repeat here lets RemoveRegionFromOrganization erase a single entry and be
        // done.
        if (std::find(regions.begin(), regions.end(), req.region()) != regions.end())
          return Status{AlreadyExists, "region " + req.region() + " is assigned already"};
        regions.push_back(req.region());
        return Status{};
      });

  administering<ad::RemoveRegionFromOrganizationRequest, Empty>(
      r, s, adminMethod("RemoveRegionFromOrganization"),
      [&a, open](const ad::RemoveRegionFromOrganizationRequest& req, const Token&, Empty&) {
        Status st;
        if (!open(req.name(), st)) return st;
        auto& regions = a.organizationRegions[req.name()];
        auto it = std::find(regions.begin(), regions.end(), req.region());
        if (it == regions.end())
          return Status{NotFound, "region " + req.region() + " is not assigned"};
        regions.erase(it);
        return Status{};
      });

  administering<ad::GetOrganizationRoleNamesRequest, ad::GetOrganizationRoleNamesResponse>(
      r, s, adminMethod("GetOrganizationRoleNames"),
      [&a](const ad::GetOrganizationRoleNamesRequest&, const Token&,
           ad::GetOrganizationRoleNamesResponse& out) {
        for (const std::string& role : a.organizationRoles) out.add_role_name(role);
        return Status{};
      });

  administering<ad::ListUsersOrganizationsRequest, ad::ListUsersOrganizationsResponse>(
      r, s, adminMethod("ListUsersOrganizations"),
      [&s, &a](const ad::ListUsersOrganizationsRequest& req, const Token&,
               ad::ListUsersOrganizationsResponse& out) {
        if (!s.user(req.parent())) return Status{NotFound, "user " + req.parent() + " not found"};
        std::vector<ad::Organization> found;
        for (const Organization& o : s.organizations)
          if (s.isMember(o, req.parent())) found.push_back(a.view(o));
        return s.page(found, req, out.mutable_organizations(), out);
      });

  administering<ad::ListRegionsRequest, ad::ListRegionsResponse>(
      r, s, adminMethod("ListRegions"),
      [&s](const ad::ListRegionsRequest& req, const Token&, ad::ListRegionsResponse& out) {
        return s.page(s.regions, req, out.mutable_regions(), out);
      });

  // Billing plan applications.
  auto application = [&a](const std::string& id, Status& st) -> ad::BillingPlanApplication* {
    for (ad::BillingPlanApplication& app : a.applications)
      if (app.id() == id) return &app;
    st = {NotFound, "billing plan application " + id + " not found"};
    return nullptr;
  };

  administering<ad::ListBillingPlanApplicationsRequest, ad::ListBillingPlanApplicationsResponse>(
      r, s, adminMethod("ListBillingPlanApplications"),
      [&s, &a](const ad::ListBillingPlanApplicationsRequest& req, const Token&,
               ad::ListBillingPlanApplicationsResponse& out) {
        std::vector<ad::BillingPlanApplication> found;
        for (const ad::BillingPlanApplication& app : a.applications) {
          // An empty filter lets everything through, and the two filters combine: billing type and
          // status must both fit. A status other than "open", "approved" or "rejected" finds
          // nothing.
          if (!req.billing_type().empty() && app.billing_type() != req.billing_type()) continue;
          if (!req.status().empty() && stateOf(app) != req.status()) continue;
          found.push_back(app);
        }
        return s.page(found, req, out.mutable_applications(), out);
      });

  administering<ad::GetBillingPlanApplicationRequest, ad::BillingPlanApplication>(
      r, s, adminMethod("GetBillingPlanApplication"),
      [application](const ad::GetBillingPlanApplicationRequest& req, const Token&,
                    ad::BillingPlanApplication& out) {
        Status st;
        ad::BillingPlanApplication* app = application(req.id(), st);
        if (!app) return st;
        out = *app;
        return Status{};
      });

  // Approves or rejects an open application as the caller.
  auto decide = [application](const std::string& id, const Token& who, bool approve) {
    Status st;
    ad::BillingPlanApplication* app = application(id, st);
    if (!app) return st;
    // A decision is final. Approving application a1 and then rejecting it gives "billing plan
    // application a1 is approved", and the first decision's user and time are kept.
    if (stateOf(*app) != "open")
      return Status{FailedPrecondition, "billing plan application " + id + " is " + stateOf(*app)};
    auto decideAs = [&](auto* decision) {
      decision->set_by_user(who.principal);
      setTime(decision->mutable_at(), std::chrono::system_clock::now());
    };
    if (approve)
      decideAs(app->mutable_approved());
    else
      decideAs(app->mutable_rejected());
    return Status{};
  };
  administering<ad::ApproveBillingPlanApplicationRequest, Empty>(
      r, s, adminMethod("ApproveBillingPlanApplication"),
      [decide](const ad::ApproveBillingPlanApplicationRequest& req, const Token& who, Empty&) {
        return decide(req.id(), who, true);
      });
  administering<ad::RejectBillingPlanApplicationRequest, Empty>(
      r, s, adminMethod("RejectBillingPlanApplication"),
      [decide](const ad::RejectBillingPlanApplicationRequest& req, const Token& who, Empty&) {
        return decide(req.id(), who, false);
      });

  // Trials: the billing token of an organization's administrators opens its trial.
  signedIn<og::ListAdministeredBillingOrganizationsRequest,
           og::ListAdministeredBillingOrganizationsResponse>(
      r, s, "/tovra.organizations.v1alpha.Organizations/ListAdministeredBillingOrganizations",
      [&s, &a](const og::ListAdministeredBillingOrganizationsRequest& req, const Token& who,
               og::ListAdministeredBillingOrganizationsResponse& out) {
        std::vector<og::OrganizationAndRoles> found;
        for (const Organization& o : s.organizations) {
          bool admin = false;
          // The role is the fourth segment of a binding's name:
          // "organizations/o1/roles/admin/bindings/b1" splits into organizations, o1, roles,
          // admin, bindings, b1. One matching binding among several is enough.
          for (const og::RoleBinding& b : o.bindings)
            admin |= b.principal() == who.principal && segments(b.name())[3] == "admin";
          if (!admin) continue;
          og::OrganizationAndRoles item;
          *item.mutable_organization() = o.organization;
          item.add_role("admin");
          // One token per organization and administrator, so tests can name what is sent.
          std::string token =
              "billing-" + segments(o.organization.name())[1] + "-" + segments(who.principal)[1];
          // The trial lookup knows only the tokens recorded here, so a client must list its
          // organizations before it can use the Trial service. Listing again writes the same
          // entry: organization o1 and user u1 give "billing-o1-u1" each time.
          a.billingTokens[token] = o.organization.name();
          item.set_billing_auth_token(token);
          found.push_back(std::move(item));
        }
        return s.page(found, req, out.mutable_organizations(), out);
      });

  // The trial of `billingID` when `token` opens it.
  auto trial = [&a](const std::string& billingID, const std::string& token,
                    Status& st) -> bl::TrialUsageResponse* {
    auto t = a.billingTokens.find(token);
    auto usage = a.trials.find(billingID);
    // Three things must hold: the token was handed out, the billing id has a trial, and the
    // token's organization has that id in its billing account. All three failures give the same
    // status. The tests for end() must stay first, since `t->second` is read after them.
    if (t == a.billingTokens.end() || usage == a.trials.end() ||
        a.organizations[t->second].billing_account().billing_identifier().payload() != billingID) {
      st = {PermissionDenied, "the token does not open the trial " + billingID};
      return nullptr;
    }
    return &usage->second;
  };
  signedIn<bl::GetTrialUsageRequest, bl::TrialUsageResponse>(
      r, s, "/tovra.billing.v1alpha.Trial/GetTrialUsage",
      [trial](const bl::GetTrialUsageRequest& req, const Token&, bl::TrialUsageResponse& out) {
        Status st;
        bl::TrialUsageResponse* t = trial(req.billing_id(), req.token(), st);
        if (!t) return st;
        out = *t;
        return Status{};
      });
  signedIn<bl::ExtendTrialRequest, Empty>(
      r, s, "/tovra.billing.v1alpha.Trial/ExtendTrial",
      [trial](const bl::ExtendTrialRequest& req, const Token&, Empty&) {
        Status st;
        bl::TrialUsageResponse* t = trial(req.billing_id(), req.token(), st);
        if (!t) return st;
        // Credits add up across calls: 500 extended by 200 and again by 200 stand at 900, which
        // the next GetTrialUsage returns.
        t->set_credits_in_cent(t->credits_in_cent() + req.additional_credits_in_cent());
        return Status{};
      });

  registerAdminProjects(r, s, a);
  registerAdminUsers(r, s, a);
}

}  // namespace tests::platform::management
