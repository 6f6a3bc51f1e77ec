// The administration operations against the test platform: each one's request, token and
// error text, and the operations with more to them than one call (trials, paging, the
// projects resync, the audit log, the registry checks).
#include <google/protobuf/field_mask.pb.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "cli/internal/client/admin.h"
#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/client/http.h"
#include "tests/client/testenv.h"
#include "tests/platform/container_registry_harness.h"
#include "tovra/admin/v1alpha/admin.tovra.pb.h"
#include "tovra/billing/v1alpha/trial.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::client {
namespace {

using namespace std::chrono_literals;
using testing::Auth;
using testing::done;
using testing::Env;
using testing::nope;
using testing::Op;
using testing::Transport;
namespace ad = admin::v1alpha;
namespace bl = billing::v1alpha;
namespace og = organizations::v1alpha;
namespace pj = projects::v1alpha;
namespace us = users::v1alpha;
using names::OrganizationName;
using names::ProjectName;
using names::UserName;

// Builds the full gRPC method path: admin("GetUser") gives "/tovra.admin.v1alpha.Admin/GetUser".
// The same string is the expected method of an Op, the key for env.requests and the method to
// fail, so calls to other services, such as the trial ones, are spelled out in full instead.
std::string admin(std::string_view m) { return "/tovra.admin.v1alpha.Admin/" + std::string(m); }

const OrganizationName o1("organizations/o1");
const ProjectName p1("projects/p1"), p2("projects/p2");
const UserName u1("users/u1"), u3("users/u3");

// The client tests' state, with listings of three entries a page, u1 in seven organizations,
// regions with container registries, and the administration service's own records.
std::string fixture() {
  auto j = nlohmann::json::parse(testing::kFixture);
  // A reference, so that the edits below land in the document that is dumped at the end; a copy
  // would lose them.
  auto& m = j["management"];
  // With three entries a page, the seven organizations of u1 come as 3, 3 and 1, and the page
  // tokens seen in the tests are "3" and "6", the number of entries already given out.
  m["pageSize"] = 3;
  // Stays literal text here; C++ does not expand it. The registry tests read the actual host in
  // SetUp and expect it in the error text.
  std::string registry = "${containerRegistry.host}";
  // nlohmann::json turns a brace list of string-keyed pairs into an object and other lists into an
  // array, so this is an array of region objects. Their order matters: the first page holds t1 and
  // the two "shared" ones, the second r1 and r2. The doubled name lets a check by name meet two
  // regions, and r1 has no registry, which gives an empty host.
  m["regions"] = {
      {{"name", "t1"}, {"containerRegistry", registry}, {"regionType", "TRIAL"}},
      {{"name", "shared"}, {"containerRegistry", registry}, {"regionType", "MULTI_TENANT"}},
      {{"name", "shared"}, {"containerRegistry", registry}, {"regionType", "PRIVATE"}},
      {{"name", "r1"}, {"regionType", "MULTI_TENANT"}},
      {{"name", "r2"}, {"containerRegistry", registry}, {"regionType", "TRIAL"}},
  };
  // The index follows the order of users in kFixture, so a user inserted before this one there
  // would move the flag to somebody else.
  m["users"][2]["user"]["upgradePlanRequested"] = true;
  m["organizations"][0]["domains"][0]["domainVerificationData"] = "tovra-verification=d1";
  // Adds o2 to o7 with u1 as a plain member, which with o1 makes the seven. The role matters as
  // well: because u1 does not administer o2, the trial test can use o2 as an organization for
  // which no billing token is to be had.
  for (int i = 2; i <= 7; ++i)
    m["organizations"].push_back({{"organization",
                                   {{"name", fmt::format("organizations/o{}", i)},
                                    {"friendlyName", fmt::format("org {}", i)}}},
                                  {"members", {{{"principal", "users/u1"}, {"role", "member"}}}}});
  // Owned by u2, so that the project listings for u1 stay at their expected sizes while the resync
  // of every project has three to go through.
  m["projects"].push_back({{"project", {{"name", "projects/p3"}, {"friendlyName", "search"}}},
                           {"regions", {"r1"}},
                           {"members", {{{"principal", "users/u2"}, {"role", "owner"}}}}});
  // The records are tied to each other by their values. "trial-o1" links the organization's
  // billing identifier to its entry under trials, and acme() repeats it. The three applications
  // are laid out so that a filter on CHARGE and approved leaves just bpa1 once it has been
  // approved: bpa2 fails on the status and bpa3 on the type. The audit log has a foreign entity
  // between the events of cart-1. 64-bit numbers such as offset and sequenceNr are strings, as in
  // protobuf's JSON form.
  m["admin"] = nlohmann::json::parse(R"({
    "organizations": {"organizations/o1": {
        "billingAccount": {"billingIdentifier": {"type": "TRIAL", "payload": "trial-o1"}},
        "contractNumber": "c-1"}},
    "organizationRegions": {"organizations/o1": ["t1", "r1"]},
    "billingPlanApplications": [
        {"id": "bpa1", "organizationName": "organizations/o1", "billingType": "CHARGE", "open": {}},
        {"id": "bpa2", "billingType": "CHARGE", "open": {}},
        {"id": "bpa3", "billingType": "FREEMIUM", "approved": {"byUser": "users/u3"}}],
    "projections": [{"name": "projections/cart/events", "offset": "7"}],
    "secrets": [{"name": "secrets/s1", "parentId": "p1"}, {"name": "secrets/s2", "parentId": "p2"}],
    "cachedExternalAuthDetails": [{"userName": "users/u1", "subject": "sub-1",
                                   "authenticationDomainName": "organizations/o1/domains/d1"}],
    "authenticationMethods": {"users/u1": [{"totp": {"id": "totp-1", "deviceDescription": "phone"}},
                                           {"password": {}}]},
    "auditLog": [{"entityId": "cart-1", "sequenceNr": "1", "type": "Created"},
                 {"entityId": "other", "sequenceNr": "1", "type": "Created"},
                 {"entityId": "cart-1", "sequenceNr": "2", "type": "Changed"},
                 {"entityId": "cart-1", "sequenceNr": "3", "type": "Changed"}],
    "resyncFailures": {"p2": "schema mismatch"},
    "systemConfig": {"grafanaMetricsHostname": "metrics.tovra.test"},
    "trials": [{"billingId": "trial-o1", "spendInCent": 120, "creditsInCent": 500}]
  })");
  // The one repository belongs to "acme", so a check for "acme" finds something and one for
  // "nobody" does not.
  j["containerRegistry"] = {{"repositories", {"acme/shop"}}};
  return j.dump();
}

// Paths are given in the proto's snake_case. Protobuf's JSON form joins them with commas in
// lowerCamelCase, so friendly_name and contract_number appear in the expected request as
// "friendlyName,contractNumber".
google::protobuf::FieldMask mask(std::initializer_list<const char*> paths) {
  google::protobuf::FieldMask m;
  for (const char* p : paths) m.add_paths(p);
  return m;
}

// An expectation of an operation's result, as an error when it does not hold.
base::Result<void> expect(bool holds, std::string_view what) {
  // The gtest ASSERT macros need a function returning void, while an operation's lambda returns a
  // Result, so a failed expectation travels as an error. The second argument is computed even when
  // the expectation holds, for example a DebugString.
  if (!holds) return base::failf("unexpected result: {}", what);
  return {};
}

// The organization o1 as the administration service shows it.
ad::Organization acme() {
  ad::Organization o;
  o.set_name("organizations/o1");
  // Has to match the billingId of the fixture's trial, since the trial operations look the usage
  // up by this payload. The type is left unset, which is why the expected update request shows a
  // payload alone.
  o.mutable_billing_account()->mutable_billing_identifier()->set_payload("trial-o1");
  return o;
}

// An Op whose remote error comes back unchanged.
Op unchanged(const char* name, std::string method, std::function<base::Result<void>(Client&)> run,
             std::string request) {
  // The last field is the full error text to expect. Here it is the remote error by itself, where
  // the other entries put a prefix such as "unable to get user: " before it.
  return {name, std::move(method), std::move(run), std::move(request), Auth::Access, nope};
}

// In an order in which each finds what the ones before left.
std::vector<Op> operations() {
  // The list is run against different environments and clients, so the lambdas capture nothing and
  // take their client as an argument. When adding an entry, look at what later ones expect: the
  // deletion of u3 stays last because the upgrade, the e-mail check, the onboarding, GetUser and a
  // project role binding use that user before it.
  return {
      {"AdminCreateOrganization", admin("CreateOrganization"),
       [](Client& c) -> base::Result<void> {
         // The last two arguments are easily swapped: the first of them enforces MFA and is sent
         // as enforceMfa, the second asks for a trial. With the trial flag false the request
         // carries no billing identifier.
         auto name = TRY(client::Admin(c).AdminCreateOrganization("new org", "users/u2", "Ann",
                                                                  "ann@example.com", "555",
                                                                  "Street 1", "c-9", true, false));
         // The platform picks the new name, so nothing beyond its prefix can be checked.
         return expect(name.String().starts_with("organizations/"), name.String());
       },
       R"({"friendlyName":"new org","superuserName":"users/u2","billingAccount":{"billingContact":
           {"name":"Ann","email":"ann@example.com","phone":"555","address":"Street 1"}},
           "contractNumber":"c-9","securitySettings":{"enforceMfa":true}})",
       Auth::Access, "unable to create organization: " + nope},
      {"AdminUpdateOrganization", admin("UpdateOrganization"),
       [](Client& c) {
         og::SecuritySettings security;
         security.set_enforce_mfa(true);
         // The whole organization is sent, security settings included, and the mask names the two
         // fields that are meant to change.
         return client::Admin(c).AdminUpdateOrganization(
             o1, "acme 2", acme().billing_account(), "c-2", security,
             mask({"friendly_name", "contract_number"}));
       },
       R"({"organization":{"name":"organizations/o1","friendlyName":"acme 2",
           "billingAccount":{"billingIdentifier":{"payload":"trial-o1"}},"contractNumber":"c-2",
           "securitySettings":{"enforceMfa":true}},"updateMask":"friendlyName,contractNumber"})",
       Auth::Access, "unable to update organization organizations/o1: " + nope},
      {"AdminGetOrganization", admin("GetOrganization"),
       [](Client& c) -> base::Result<void> {
         auto o = TRY(client::Admin(c).AdminGetOrganization(o1));
         // The name and contract number are those of the update before; the fixture began with
         // contract "c-1". The payload shows that the billing identifier survived the update.
         return expect(o.friendly_name() == "acme 2" && o.contract_number() == "c-2" &&
                           o.billing_account().billing_identifier().payload() == "trial-o1",
                       o.DebugString());
       },
       R"({"name":"organizations/o1"})", Auth::Access,
       "unable to get organization organizations/o1: " + nope},
      {"AdminListOrganizations", admin("ListOrganizations"),
       [](Client& c) -> base::Result<void> {
         auto page = TRY(client::Admin(c).AdminListOrganizations("", "acme*"));
         // Matches "acme 2", the name given by the update above. The added organizations are
         // called "org 2" to "org 7" and the created one "new org", so the wildcard leaves them
         // out.
         return expect(page.items.size() == 1 && page.nextPageToken.empty(), "one organization");
       },
       R"({"pageSize":30,"friendlyNameWildcard":"acme*"})", Auth::Access,
       "unable to list organizations: " + nope},
      {"AdminGetOrganizationRegions", admin("GetOrganizationRegions"),
       [](Client& c) -> base::Result<void> {
         auto regions = TRY(client::Admin(c).AdminGetOrganizationRegions(o1));
         // Runs before r2 is assigned, so these are the fixture's two regions. The size is tested
         // first, which keeps the index in range when the list is shorter.
         return expect(regions.size() == 2 && regions[1].name() == "r1", "t1 and r1");
       },
       R"({"name":"organizations/o1"})", Auth::Access,
       "unable to get organization regions organizations/o1: " + nope},
      {"AdminAssignRegionToOrganization", admin("AssignRegionToOrganization"),
       [](Client& c) { return client::Admin(c).AdminAssignRegionToOrganization(o1, "r2"); },
       R"({"name":"organizations/o1","region":"r2"})", Auth::Access,
       "unable to assign region to organization organizations/o1: " + nope},
      {"AdminRemoveRegionFromOrganization", admin("RemoveRegionFromOrganization"),
       [](Client& c) { return client::Admin(c).AdminRemoveRegionFromOrganization(o1, "r2"); },
       R"({"name":"organizations/o1","region":"r2"})", Auth::Access,
       "unable to remove region from organization organizations/o1: " + nope},
      {"AdminGetOrganizationTrialInfo", "/tovra.billing.v1alpha.Trial/GetTrialUsage",
       [](Client& c) -> base::Result<void> {
         // The request needs a billing token of the caller besides the billing id. It is
         // "billing-o1-u1" here and not the access token, so the client has to obtain it before it
         // asks for the usage.
         auto usage = TRY(client::Admin(c).AdminGetOrganizationTrialInfo(acme()));
         // The amounts are those of the fixture, as the extension by 250 comes afterwards. That
         // call sends the credits to add and not a new total.
         return expect(usage.spend_in_cent() == 120 && usage.credits_in_cent() == 500, "usage");
       },
       R"({"billingId":"trial-o1","token":"billing-o1-u1"})", Auth::Access,
       "unable to get trial data for organization 'organizations/o1': " + nope},
      {"AdminUpdateOrganizationTrialInfo", "/tovra.billing.v1alpha.Trial/ExtendTrial",
       [](Client& c) { return client::Admin(c).AdminUpdateOrganizationTrialInfo(acme(), 250); },
       R"({"billingId":"trial-o1","token":"billing-o1-u1","additionalCreditsInCent":250})",
       Auth::Access, "unable to extend trial data for organization 'organizations/o1': " + nope},
      unchanged(
          "AdminGetOrganizationRoleNames", admin("GetOrganizationRoleNames"),
          [](Client& c) -> base::Result<void> {
            auto roles = TRY(client::Admin(c).AdminGetOrganizationRoleNames());
            return expect(roles == std::vector<std::string>{"admin", "member"}, "the two roles");
          },
          "{}"),
      unchanged(
          "AdminPagedListUsersOrganizations", admin("ListUsersOrganizations"),
          [](Client& c) -> base::Result<void> {
            auto page = TRY(client::Admin(c).AdminPagedListUsersOrganizations(u1, ""));
            // An empty token asks for the first page and is left out of the request. The returned
            // "3" says that three entries were given out and more follow.
            return expect(page.items.size() == 3 && page.nextPageToken == "3", "a first page");
          },
          R"({"parent":"users/u1"})"),
      unchanged(
          "AdminListUsersOrganizations", admin("ListUsersOrganizations"),
          [](Client& c) -> base::Result<void> {
            // Three requests are made, with no token, then "3", then "6". The request expected
            // below is the one for the last page.
            auto all = TRY(client::Admin(c).AdminListUsersOrganizations(u1));
            std::vector<std::string> names;
            for (const auto& o : all) names.push_back(o.name());
            return expect(names == std::vector<std::string>{"organizations/o1", "organizations/o2",
                                                            "organizations/o3", "organizations/o4",
                                                            "organizations/o5", "organizations/o6",
                                                            "organizations/o7"},
                          "the seven in order");
          },
          R"({"parent":"users/u1","pageToken":"6"})"),
      {"AdminGetBillingPlanApplication", admin("GetBillingPlanApplication"),
       [](Client& c) -> base::Result<void> {
         auto app = TRY(client::Admin(c).AdminGetBillingPlanApplication("bpa1"));
         // Holds because the approval of bpa1 comes later in the list.
         return expect(app.has_open(), "open");
       },
       R"({"id":"bpa1"})", Auth::Access, "unable to get billing plan application bpa1: " + nope},
      {"AdminApproveBillingPlanApplication", admin("ApproveBillingPlanApplication"),
       [](Client& c) { return client::Admin(c).AdminApproveBillingPlanApplication("bpa1"); },
       R"({"id":"bpa1"})", Auth::Access,
       "unable to approve the billing plan application bpa1: " + nope},
      {"RejectBillingPlanApplication", admin("RejectBillingPlanApplication"),
       [](Client& c) { return client::Admin(c).RejectBillingPlanApplication("bpa2"); },
       R"({"id":"bpa2"})", Auth::Access,
       "unable to reject the billing plan application bpa2: " + nope},
      {"AdminListBillingPlanApplications", admin("ListBillingPlanApplications"),
       [](Client& c) -> base::Result<void> {
         auto page =
             TRY(client::Admin(c).AdminListBillingPlanApplications("", "CHARGE", "approved"));
         // Of the two CHARGE applications bpa2 was rejected just before, and bpa3 is approved but
         // FREEMIUM. The approver is the calling user, u1.
         return expect(page.items.size() == 1 && page.items[0].id() == "bpa1" &&
                           page.items[0].approved().by_user() == "users/u1",
                       "bpa1, approved by u1");
       },
       R"({"pageSize":30,"billingType":"CHARGE","status":"approved"})", Auth::Access,
       "unable to list billing plan applications: " + nope},
      {"AdminListRegions", admin("ListRegions"),
       [](Client& c) -> base::Result<void> {
         auto regions = TRY(client::Admin(c).AdminListRegions());
         // This call sends no token and returns one page, three of the fixture's five regions. The
         // paged variant below reaches the other two with token "3", and its empty next token
         // marks the end.
         return expect(regions.size() == 3, "the first page");
       },
       "{}", Auth::Access, "unable to get regions: " + nope},
      {"AdminListRegionsPaged", admin("ListRegions"),
       [](Client& c) -> base::Result<void> {
         auto page = TRY(client::Admin(c).AdminListRegionsPaged("3"));
         return expect(page.items.size() == 2 && page.nextPageToken.empty(), "the last page");
       },
       R"({"pageToken":"3"})", Auth::Access, "unable to get regions: " + nope},

      {"AdminListProjects", admin("ListProjects"),
       [](Client& c) -> base::Result<void> {
         // Four criteria are given at once and the owner alone is sent; the rest are dropped
         // without an error. The order of precedence is covered case by case in
         // ProjectsAreFilteredByTheFirstCriterionGiven.
         auto page = TRY(
             client::Admin(c).AdminListProjects("", true, "billing", "users/u1", "h.example.com"));
         return expect(page.items.size() == 1 && page.items[0].name() == "projects/p1", "p1");
       },
       R"({"pageSize":30,"owner":"users/u1"})", Auth::Access, "unable to get projects: " + nope},
      {"AdminListProjectsForUser", admin("ListProjectsForUser"),
       [](Client& c) -> base::Result<void> {
         // The caller has no say about deleted projects here: the client sets both include flags
         // itself.
         auto page = TRY(client::Admin(c).AdminListProjectsForUser("", u1));
         return expect(page.items.size() == 2, "p1 and p2");
       },
       R"({"pageSize":30,"userName":"users/u1","includeSoftDeleted":true,
           "includeSystemDeleted":true})",
       Auth::Access, "unable to get projects: " + nope},
      {"AdminGetProject", admin("GetProject"),
       [](Client& c) { return done(client::Admin(c).AdminGetProject(p1)); },
       R"({"name":"projects/p1"})", Auth::Access, "unable to get project: " + nope},
      {"AdminGetProjectRegion", admin("GetProjectRegion"),
       [](Client& c) -> base::Result<void> {
         auto region = TRY(client::Admin(c).AdminGetProjectRegion(p1));
         return expect(region.name() == "r1", region.name());
       },
       R"({"parent":"projects/p1"})", Auth::Access, "unable to get project: " + nope},
      unchanged(
          "AdminAddRegionToProject", admin("AddRegionToProject"),
          [](Client& c) { return client::Admin(c).AdminAddRegionToProject(p2, "r2"); },
          R"({"parent":"projects/p2","regionName":"r2"})"),
      {"AdminCreateProject", admin("CreateProjectAndInviteUsers"),
       [](Client& c) {
         // The addresses go out in the order given, as the platform creates the project and
         // invites the users in one call.
         return client::Admin(c).AdminCreateProject("new", "a new one",
                                                    {"a@example.com", "b@example.com"});
       },
       R"({"friendlyName":"new","description":"a new one",
           "inviteEmails":["a@example.com","b@example.com"]})",
       Auth::Access, "unable to create project: " + nope},
      {"AdminDeleteProject", admin("DeleteProject"),
       [](Client& c) { return client::Admin(c).AdminDeleteProject(p2); }, R"({"id":"projects/p2"})",
       Auth::Access, "unable to delete project: " + nope},
      unchanged(
          "AdminRestoreProject", admin("RestoreProject"),
          [](Client& c) { return client::Admin(c).AdminRestoreProject(p2); },
          R"({"name":"projects/p2"})"),
      {"AdminListProjections", admin("ListProjections"),
       [](Client& c) { return done(client::Admin(c).AdminListProjections("")); }, "{}",
       Auth::Access, "unable to list projections: " + nope},
      {"AdminSetProjectionOffset", admin("SetProjectionOffset"),
       [](Client& c) { return client::Admin(c).AdminSetProjectionOffset("cart/events", 42); },
       R"({"name":"projections/cart/events","offset":"42"})", Auth::Access,
       "unable to reset projection: " + nope},
      {"AdminPauseProjection", admin("PauseProjection"),
       [](Client& c) { return client::Admin(c).AdminPauseProjection("cart/events"); },
       R"({"name":"projections/cart/events"})", Auth::Access,
       "unable to pause projection: " + nope},
      {"AdminGetProjection", admin("GetProjection"),
       [](Client& c) -> base::Result<void> {
         auto p = TRY(client::Admin(c).AdminGetProjection("cart/events"));
         // The offset comes from AdminSetProjectionOffset and the stopped state from
         // AdminPauseProjection, both run just before, so this has to stay ahead of the resume.
         // The short name "cart/events" is extended to "projections/cart/events" in each request.
         return expect(p.offset() == 42 && p.run_state() == ad::STOPPED, p.DebugString());
       },
       R"({"name":"projections/cart/events"})", Auth::Access, "unable to get projection: " + nope},
      {"AdminResumeProjection", admin("ResumeProjection"),
       [](Client& c) { return client::Admin(c).AdminResumeProjection("cart/events"); },
       R"({"name":"projections/cart/events"})", Auth::Access,
       "unable to resume projection: " + nope},

      {"AdminListSystemRoleBindings", admin("ListSystemRoleBindings"),
       [](Client& c) -> base::Result<void> {
         auto page = TRY(client::Admin(c).AdminListSystemRoleBindings("support", ""));
         // There is a single binding because the grant to u2 comes next. Its name ends in the
         // user's id, which is also how the revocation after the grant addresses it: "support" and
         // "u2" become systemroles/support/bindings/u2.
         return expect(
             page.items.size() == 1 && page.items[0].name() == "systemroles/support/bindings/u1",
             "u1's binding");
       },
       R"({"parent":"systemroles/support"})", Auth::Access, "unable to list system roles: " + nope},
      {"AdminGrantSystemRole", admin("CreateSystemRoleBinding"),
       [](Client& c) {
         return client::Admin(c).AdminGrantSystemRole(UserName("users/u2"), "other@example.com",
                                                      "support");
       },
       R"({"parent":"systemroles/support",
           "roleBinding":{"userName":"users/u2","email":"other@example.com"}})",
       Auth::Access, "unable to grant system role: " + nope},
      {"AdminRevokeSystemRoleBinding", admin("DeleteSystemRoleBinding"),
       [](Client& c) { return client::Admin(c).AdminRevokeSystemRoleBinding("support", "u2"); },
       R"({"name":"systemroles/support/bindings/u2"})", Auth::Access,
       "unable to revoke system role: " + nope},
      {"AdminListUsers by e-mail first", admin("ListUsers"),
       [](Client& c) -> base::Result<void> {
         // Every criterion but the page token is filled in, and the e-mail pattern wins. The
         // project, "dev", "x" and "o1" do not reach the request.
         auto page =
             TRY(client::Admin(c).AdminListUsers("%@example.com", p1, "dev", "x", "o1", ""));
         return expect(page.items.size() == 3, "the three users");
       },
       R"({"pageSize":30,"emailLike":"%@example.com"})", Auth::Access,
       "unable to list users: " + nope},
      {"AdminListUsers by project next", admin("ListUsers"),
       [](Client& c) -> base::Result<void> {
         // With no e-mail pattern the project wins over "dev". It is sent as the bare id "p1", not
         // as the resource name "projects/p1". Token "2" skips two members, which leaves one.
         auto page = TRY(client::Admin(c).AdminListUsers("", p1, "dev", "", "", "2"));
         return expect(page.items.size() == 1, "the last member of p1");
       },
       R"({"pageSize":30,"pageToken":"2","projectId":"p1"})", Auth::Access,
       "unable to list users: " + nope},
      {"AdminListAllUsers", admin("ListUsers"),
       [](Client& c) { return done(client::Admin(c).AdminListAllUsers("")); },
       R"({"pageSize":100})", Auth::Access, "unable to list users: " + nope},
      {"AdminUpgradeUser", admin("UpgradeUser"),
       [](Client& c) { return client::Admin(c).AdminUpgradeUser(u3); }, R"({"name":"users/u3"})",
       Auth::Access, "unable to upgrade user: " + nope},
      unchanged(
          "AdminVerifyUserEmail", admin("VerifyUserEmail"),
          [](Client& c) { return client::Admin(c).AdminVerifyUserEmail("u3"); },
          R"({"userId":"u3"})"),
      unchanged(
          "AdminCompleteOnboarding", admin("CompleteOnboarding"),
          [](Client& c) { return client::Admin(c).AdminCompleteOnboarding("u3"); },
          R"({"userId":"u3"})"),
      {"AdminGetUser", admin("GetUser"),
       [](Client& c) -> base::Result<void> {
         auto u = TRY(client::Admin(c).AdminGetUser(u3));
         // Three earlier entries are checked at once: AdminVerifyUserEmail,
         // AdminCompleteOnboarding and AdminUpgradeUser, the last of which clears the upgrade
         // request. The first two take the bare id "u3", the upgrade and this call the full user
         // name.
         return expect(
             u.email_verified() && u.onboarding_completed() && !u.upgrade_plan_requested(),
             u.DebugString());
       },
       R"({"name":"users/u3"})", Auth::Access, "unable to get user: " + nope},
      unchanged(
          "AdminListUserAuthenticationMethods", admin("ListUserAuthenticationMethods"),
          [](Client& c) -> base::Result<void> {
            auto methods = TRY(client::Admin(c).AdminListUserAuthenticationMethods(u1));
            // The TOTP device and the password, counted before the next entry deletes the device.
            return expect(methods.methods_size() == 2, "two methods");
          },
          R"({"parent":"users/u1"})"),
      unchanged(
          "AdminDeleteUserAuthenticationMethod", admin("DeleteUserAuthenticationMethod"),
          [](Client& c) {
            // The deletion sends the method itself, not just an id, so the description is filled
            // in to equal the fixture's record.
            us::AuthenticationMethod totp;
            totp.mutable_totp()->set_id("totp-1");
            totp.mutable_totp()->set_device_description("phone");
            return client::Admin(c).AdminDeleteUserAuthenticationMethod(u1, totp, "lost the phone");
          },
          R"({"parent":"users/u1","method":{"totp":{"id":"totp-1","deviceDescription":"phone"}},
              "verificationDescription":"lost the phone"})"),
      unchanged(
          "AdminListCachedExternalAuthDetailsForUser", admin("ListCachedExternalAuthDetails"),
          [](Client& c) -> base::Result<void> {
            auto items = TRY(client::Admin(c).AdminListCachedExternalAuthDetailsForUser(u1));
            return expect(items.size() == 1 && items[0].subject() == "sub-1", "sub-1");
          },
          R"({"userName":"users/u1"})"),
      unchanged(
          "AdminListProjectRoleBindings", admin("ListProjectRoleBindings"),
          [](Client& c) { return done(client::Admin(c).AdminListProjectRoleBindings(p1, "")); },
          R"({"parent":"projects/p1"})"),
      unchanged(
          "AdminCreateProjectRoleBinding", admin("CreateProjectRoleBinding"),
          [](Client& c) {
            // p2 has been deleted and restored by earlier entries; the binding relies on the
            // restore having worked.
            return client::Admin(c).AdminCreateProjectRoleBinding(
                names::ProjectRoleName("projects/p2/roles/member"), "users/u3");
          },
          R"({"parent":"projects/p2/roles/member","roleBinding":{"principal":"users/u3"}})"),
      unchanged(
          "AdminDeleteProjectRoleBinding", admin("DeleteProjectRoleBinding"),
          [](Client& c) {
            // Addressed by the binding's full name, so neither the project nor the role is passed
            // separately.
            return client::Admin(c).AdminDeleteProjectRoleBinding(
                names::ProjectRoleBindingName("projects/p1/roles/member/bindings/pb2"));
          },
          R"({"name":"projects/p1/roles/member/bindings/pb2"})"),
      unchanged(
          "AdminListOrganizationRoleBindings", admin("ListOrganizationRoleBindings"),
          [](Client& c) {
            return done(client::Admin(c).AdminListOrganizationRoleBindings(o1, ""));
          },
          R"({"parent":"organizations/o1"})"),
      unchanged(
          "AdminCreateOrganizationRoleBinding", admin("CreateOrganizationRoleBinding"),
          [](Client& c) {
            // The role name carries both the organization and the role, and is sent as the parent
            // of the new binding.
            return client::Admin(c).AdminCreateOrganizationRoleBinding(
                names::OrganizationRoleName("organizations/o2/roles/admin"), "users/u2");
          },
          R"({"parent":"organizations/o2/roles/admin","roleBinding":{"principal":"users/u2"}})"),
      unchanged(
          "AdminDeleteOrganizationRoleBinding", admin("DeleteOrganizationRoleBinding"),
          [](Client& c) {
            return client::Admin(c).AdminDeleteOrganizationRoleBinding(
                names::OrganizationRoleBindingName("organizations/o1/roles/member/bindings/ob2"));
          },
          R"({"name":"organizations/o1/roles/member/bindings/ob2"})"),
      unchanged(
          "AdminFindOrgAuthDomainByEmailDomain", admin("FindAuthenticationDomains"),
          [](Client& c) -> base::Result<void> {
            auto d = TRY(client::Admin(c).AdminFindOrgAuthDomainByEmailDomain("acme.test"));
            // The result holds an optional, so the first test guards the access to the name.
            // Finding d1 has to come before the last of the domain entries, which removes it.
            return expect(d && d->name() == "organizations/o1/domains/d1", "d1");
          },
          R"({"emailDomain":"acme.test"})"),
      unchanged(
          "AdminListOrgAuthDomains", admin("ListAuthenticationDomains"),
          [](Client& c) { return done(client::Admin(c).AdminListOrgAuthDomains(o1)); },
          R"({"parent":"organizations/o1"})"),
      unchanged(
          "AdminVerifyOrgAuthDomain", admin("VerifyAuthenticationDomain"),
          [](Client& c) {
            return client::Admin(c).AdminVerifyOrgAuthDomain(
                names::OrganizationAuthDomainName("organizations/o1/domains/d1"));
          },
          R"({"name":"organizations/o1/domains/d1"})"),
      unchanged(
          "AdminRemoveOrgAuthDomain", admin("DeleteAuthenticationDomain"),
          [](Client& c) {
            return client::Admin(c).AdminRemoveOrgAuthDomain(
                names::OrganizationAuthDomainName("organizations/o1/domains/d1"));
          },
          R"({"name":"organizations/o1/domains/d1"})"),
      unchanged(
          "AdminListSecrets", admin("ListSecrets"),
          [](Client& c) -> base::Result<void> {
            // Just the parent goes into the request; "secrets/" is given too but not sent. The
            // fixture's other secret belongs to p2 and so is not returned.
            auto page = TRY(client::Admin(c).AdminListSecrets("", "p1", "secrets/", ""));
            return expect(page.items.size() == 1 && page.items[0].name() == "secrets/s1", "s1");
          },
          R"({"parent":"p1"})"),
      unchanged(
          "AdminGetSystemConfig", admin("GetSystemConfig"),
          [](Client& c) -> base::Result<void> {
            auto config = TRY(client::Admin(c).AdminGetSystemConfig());
            return expect(config.grafana_metrics_hostname() == "metrics.tovra.test", "the host");
          },
          "{}"),
      {"AdminDeleteUser", admin("DeleteUser"),
       [](Client& c) { return client::Admin(c).AdminDeleteUser(u3); }, R"({"name":"users/u3"})",
       Auth::Access, "unable to delete user: " + nope},
  };
}

// From here on the plain name Admin means this fixture within the unnamed namespace. The tests
// write client::Admin for the class under test, which qualified lookup finds directly in
// tovra::client.
class Admin : public ::testing::TestWithParam<Transport> {};
// Runs the same operations once per transport, so requests and error texts must not differ between
// gRPC and gRPC-Web.
INSTANTIATE_TEST_SUITE_P(Transports, Admin, ::testing::Values(Transport::GRPC, Transport::GRPCWeb),
                         testing::transportName);

TEST_P(Admin, RequestsTokensAndErrors) {
  // The operations change the platform's state, so each transport starts from a fresh environment.
  Env env(GetParam(), fixture());
  env.checkAll(operations());
}

TEST(AdminWithoutAToken, SendsNothing) {
  Env env(Transport::GRPC, fixture());
  // No token is saved before the client is made, unlike in the other tests. The operations must
  // therefore stop before a request leaves, including those that make several calls.
  auto c = env.newClient();
  env.checkNothingIsSent(*c, operations());
}

struct AdminBehaviour : ::testing::Test {
  AdminBehaviour() {
    // EXPECT and not ASSERT, because gtest's ASSERT macros do not compile in a constructor. A
    // token that could not be saved is reported, but the test body still runs.
    EXPECT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
    EXPECT_TRUE(env.conf->SaveAccessToken("access-u1", std::chrono::system_clock::now() + 1h));
    c = env.newClient();
  }
  // The order of these members matters: the stream reference and the client both depend on the
  // environment, so it is built first and destroyed last.
  Env env{Transport::GRPC, fixture()};
  std::ostringstream& out = env.out;
  std::unique_ptr<Client> c;
};

TEST_F(AdminBehaviour, OnlyCallersWithASystemRoleAreServed) {
  // The client already exists at this point and is still refused as u2, so the token is read from
  // the configuration for the call and not fixed when the client is made.
  ASSERT_TRUE(env.conf->SaveRefreshToken("users/u2", "refresh-u2"));
  ASSERT_TRUE(env.conf->SaveAccessToken("access-u2", std::chrono::system_clock::now() + 1h));
  // No criterion is given, so the refusal can be blamed on the caller and not on an argument.
  auto r = client::Admin(*c).AdminListUsers("", {}, "", "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unable to list users: rpc error: code = PermissionDenied desc = the caller has no "
            "system roles");
}

TEST_F(AdminBehaviour, ATrialOrganizationGetsATimeBasedIdentifier) {
  // The last argument asks for the trial. The second creation leaves it false and changes nothing
  // else but the friendly name.
  auto trial = client::Admin(*c).AdminCreateOrganization("trial org", "users/u2", "", "", "", "",
                                                         "", false, true);
  ASSERT_TRUE(trial) << trial.error().text();
  auto plain = client::Admin(*c).AdminCreateOrganization("paid org", "users/u2", "", "", "", "", "",
                                                         false, false);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_NE(trial->String(), plain->String());
  auto sent = env.requests(admin("CreateOrganization"));
  ASSERT_EQ(sent.size(), 2u);
  // The parsed document is a temporary that is gone after this statement, so the part needed is
  // copied; a reference to it would dangle.
  auto identifier = nlohmann::json::parse(sent[0].request)["billingAccount"]["billingIdentifier"];
  EXPECT_EQ(identifier["type"], "TRIAL");
  // A version 1 UUID, the time-based kind: the third group starts with 1, the version, and the
  // fourth with 8, 9, a or b, the variant. A random UUID would have a 4 in the third group and
  // fail.
  EXPECT_TRUE(RE2::FullMatch(identifier["payload"].get<std::string>(),
                             "[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << identifier;
  EXPECT_FALSE(
      nlohmann::json::parse(sent[1].request)["billingAccount"].contains("billingIdentifier"));
  // The platform keeps what was sent.
  auto created = client::Admin(*c).AdminGetOrganization(*trial);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->billing_account().billing_identifier().payload(),
            identifier["payload"].get<std::string>());
}

TEST_F(AdminBehaviour, TrialInformationNeedsTheCallersBillingToken) {
  ad::Organization notAdministered;
  // u1 is a plain member of o2. The payload is set below so that the missing billing token, and
  // not a missing identifier, is what stops the call.
  notAdministered.set_name("organizations/o2");
  notAdministered.mutable_billing_account()->mutable_billing_identifier()->set_payload("t2");
  auto r = client::Admin(*c).AdminGetOrganizationTrialInfo(notAdministered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unable to get assertion token for organization organizations/o2");
  // The failed token lookup has to end the operation before the trial service is asked.
  EXPECT_TRUE(env.requests("/tovra.billing.v1alpha.Trial/GetTrialUsage").empty());

  // The part above has left requests behind, and the check below wants none at all.
  ASSERT_TRUE(env.platform->clearRequests());
  ad::Organization noIdentifier;
  noIdentifier.set_name("organizations/o1");
  auto missing = client::Admin(*c).AdminUpdateOrganizationTrialInfo(noIdentifier, 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "organization organizations/o1 has no billing identifier");
  // The identifier is tested before the billing token is fetched, so not even that lookup is sent.
  EXPECT_TRUE(env.requests().empty());

  ASSERT_TRUE(env.platform->fail(
      {.method = "/tovra.organizations.v1alpha.Organizations/ListAdministeredBillingOrganizations",
       .code = 7,
       .message = "nope"}));
  // Now the token lookup itself is refused. The error carries the prefix for getting the
  // organization, not the one for trial data, which belongs to a failed trial call.
  auto listing = client::Admin(*c).AdminGetOrganizationTrialInfo(acme());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), "unable to get organization organizations/o1: " + nope);
}

TEST_F(AdminBehaviour, ProjectsAreFilteredByTheFirstCriterionGiven) {
  // Each case that tests precedence also fills in weaker criteria, so a changed order shows up as
  // a different request. For example, "deleted over hostname" has the host name "h" set, yet
  // expects just the deleted flag.
  struct Case {
    const char* name;
    bool deleted;
    std::string friendlyName, owner, hostname, want;
  } cases[] = {
      {"owner over friendly name", true, "shop", "users/u1", "h", R"({"owner":"users/u1"})"},
      {"friendly name over deleted", true, "shop", "", "h", R"({"friendlyName":"shop"})"},
      {"deleted over hostname", true, "", "", "h", R"({"deleted":true})"},
      {"hostname", false, "", "", "h", R"({"hostname":"h"})"},
      {"none", false, "", "", "", "{}"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Drops the previous case's request, so that the count of one below stands for this case.
    ASSERT_TRUE(env.platform->clearRequests());
    ASSERT_TRUE(
        client::Admin(*c).AdminListProjects("", k.deleted, k.friendlyName, k.owner, k.hostname));
    auto sent = env.requests(admin("ListProjects"));
    ASSERT_EQ(sent.size(), 1u);
    auto want = nlohmann::json::parse(k.want);
    // Common to the cases, so the table leaves it out. Both sides are compared as parsed JSON,
    // which makes the order of the keys irrelevant.
    want["pageSize"] = 30;
    EXPECT_EQ(nlohmann::json::parse(sent[0].request), want);
  }
}

TEST_F(AdminBehaviour, UsersOrganizationsArePagedInOrder) {
  auto all = client::Admin(*c).AdminListUsersOrganizations(u1);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 7u);
  auto sent = env.requests(admin("ListUsersOrganizations"));
  // Seven entries at three a page: 3, 3 and 1. The second request repeats the token that the first
  // reply returned.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(sent[1].request)["pageToken"], "3");

  // A failed page ends it with that page's error and no list.
  ASSERT_TRUE(env.platform->fail(
      {.method = admin("ListUsersOrganizations"), .code = 7, .message = "nope", .times = 1}));
  // The failure is set for one call and meets the request for the first page. The caller gets that
  // error without a prefix.
  auto failed = client::Admin(*c).AdminListUsersOrganizations(u1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), nope);
}

TEST(AdminPaging, ARepeatedPageTokenEndsTheListing) {
  // Canned replies in place of the simulated platform: each call for organizations gets the same
  // entry and the same next token, so no reply marks the end.
  Env env(Transport::GRPC, R"({"methods": {
    "/tovra.admin.v1alpha.Admin/ListUsersOrganizations":
        {"response": {"organizations": [{"name": "organizations/o1"}], "nextPageToken": "again"}},
    "/tovra.admin.v1alpha.Admin/FindAuthenticationDomains": {"response": {}}}})");
  ASSERT_TRUE(env.conf->SaveAccessToken("access", std::chrono::system_clock::now() + 1h));
  auto c = env.newClient();
  auto all = client::Admin(*c).AdminListUsersOrganizations(u1);
  ASSERT_TRUE(all) << all.error().text();
  // The first reply brings the token "again" and the second brings it once more, which stops the
  // loop. Both entries are kept, so o1 is in the list twice. Without the comparison of tokens the
  // listing would go on forever.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(env.requests(admin("ListUsersOrganizations")).size(), 2u);

  // The reply names no domain. That is a success with an empty optional, so a caller must test
  // both the result and the value in it.
  auto none = client::Admin(*c).AdminFindOrgAuthDomainByEmailDomain("nowhere.test");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

TEST_F(AdminBehaviour, ResyncReportsItsProgressAndFailures) {
  // With no project ids the skip value is what gets sent, so a negative one is refused before any
  // request. The call with ids further down passes -1 as well and succeeds.
  auto bad = client::Admin(*c).ResyncAllProjects({}, -1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid skip value: -1");
  EXPECT_TRUE(env.requests(admin("ResyncAllProjects")).empty());

  // p1, p2 and p3, of which p2 fails.
  ASSERT_TRUE(client::Admin(*c).ResyncAllProjects({}, 0));
  // The carriage return makes a terminal overwrite the progress line. A failure starts with a
  // newline so that it lands below that line, and is printed before the count that includes it.
  // Completed counts the failed project too: after p2 it is 2 with 1 failed, and it ends at 3 with
  // 1 failed.
  EXPECT_EQ(out.str(),
            "\rProgress: Completed 1, Failed: 0, Total 3"
            "\nFailed to process project p2 - schema mismatch\n"
            "\rProgress: Completed 2, Failed: 1, Total 3"
            "\rProgress: Completed 3, Failed: 1, Total 3"
            "\nDone\n"
            "\nFailed projects: p2\n");
  auto sent = env.requests(admin("ResyncAllProjects"));
  ASSERT_EQ(sent.size(), 1u);
  // The zero is sent explicitly and not dropped as a default value.
  EXPECT_EQ(nlohmann::json::parse(sent[0].request), nlohmann::json::parse(R"({"skip":0})"));
  // A deadline of its own, longer than the command's, and no command metadata.
  ASSERT_TRUE(sent[0].timeoutMs);
  // Milliseconds, so more than ten seconds and at most five minutes.
  EXPECT_GT(*sent[0].timeoutMs, 10'000);
  EXPECT_LE(*sent[0].timeoutMs, 300'000);
  EXPECT_TRUE(sent[0].values("cli-command-args").empty());
  EXPECT_EQ(sent[0].values("authorization"), std::vector<std::string>{"bearer access-u1"});

  // The stream belongs to the environment and keeps the first run's text until it is emptied.
  out.str("");
  ASSERT_TRUE(env.platform->clearRequests());
  ASSERT_TRUE(client::Admin(*c).ResyncAllProjects({"p3", "p1"}, -1));
  // The total is the number of ids given, and with no failures the closing list of failed projects
  // is left out. The ids are sent in the caller's order, p3 before p1, and no skip value goes with
  // them.
  EXPECT_EQ(out.str(),
            "\rProgress: Completed 1, Failed: 0, Total 2"
            "\rProgress: Completed 2, Failed: 0, Total 2\nDone\n");
  EXPECT_EQ(nlohmann::json::parse(env.requests(admin("ResyncAllProjects"))[0].request),
            nlohmann::json::parse(R"({"projectIds":{"ids":["p3","p1"]}})"));

  // A refusal comes unchanged, and nothing more is printed.
  out.str("");
  ASSERT_TRUE(
      env.platform->fail({.method = admin("ResyncAllProjects"), .code = 7, .message = "nope"}));
  auto refused = client::Admin(*c).ResyncAllProjects({}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), nope);
  // The refusal leaves out the closing "Done" too, so that word on the screen means that the
  // stream was read to its end.
  EXPECT_EQ(out.str(), "");
}

class AuditLogs : public ::testing::TestWithParam<Transport> {
 protected:
  AuditLogs() {
    EXPECT_TRUE(env.conf->SaveAccessToken("access-u1", std::chrono::system_clock::now() + 1h));
    c = env.newClient();
  }
  // The parameter is already set when gtest constructs the fixture, so it can be used in a member
  // initializer. As above, the environment comes before the client that uses it.
  Env env{GetParam(), fixture()};
  std::unique_ptr<Client> c;
};
INSTANTIATE_TEST_SUITE_P(Transports, AuditLogs,
                         ::testing::Values(Transport::GRPC, Transport::GRPCWeb),
                         testing::transportName);

TEST_P(AuditLogs, AreReadUntilTheEndOrCancelledMidway) {
  // Both bounds are included: of cart-1's events 1, 2 and 3 this reads 2 and 3. The event of the
  // entity "other" must not turn up.
  auto log = client::Admin(*c).GetEntityAuditLog("cart-1", 2, 3);
  ASSERT_TRUE(log) << log.error().text();
  std::vector<int64_t> seen;
  for (;;) {
    // Recv has three outcomes: an error, an event, or success with an empty optional, which is the
    // end of the stream. The error has to be ruled out before the optional is looked at.
    auto event = log->events->Recv();
    ASSERT_TRUE(event) << event.error().text();
    if (!*event) break;
    seen.push_back((*event)->sequence_nr());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(
      nlohmann::json::parse(env.requests(admin("GetEntityAuditLog")).back().request),
      nlohmann::json::parse(R"({"entityId":"cart-1","fromSequenceNr":"2","toSequenceNr":"3"})"));
  // Cancelling after the end has been reached must do no harm.
  log->cancel();
  if (GetParam() == Transport::GRPCWeb) return;

  // Followed from the first event on, the log has no end of its own: only the cancel ends it.
  // (The platform's gRPC-Web server sends a reply whole, so this is read over gRPC.)
  auto followed = client::Admin(*c).GetEntityAuditLog("cart-1", 1, 0);
  ASSERT_TRUE(followed) << followed.error().text();
  auto first = followed->events->Recv();
  ASSERT_TRUE(first && *first) << (first ? "the end" : first.error().text());
  EXPECT_EQ((*first)->sequence_nr(), 1);
  followed->cancel();
  base::Result<std::optional<ad::EntityAuditLogEvent>> next;
  // Events 2 and 3 may have arrived before the cancel took effect, so whatever is left is read off
  // first. The loop ends on an error or on the end of the stream.
  while ((next = followed->events->Recv()) && *next) {
  }
  // Rules out a normal end, on which the loop above would have stopped as well.
  ASSERT_FALSE(next);
  EXPECT_EQ(grpchelper::grpcCode(next.error()), grpchelper::Code::Canceled) << next.error().text();
}

// Over gRPC-Web the reply's status comes with its headers, so a refusal is seen when the
// stream is opened; over gRPC it comes with the first read.
TEST_P(AuditLogs, ARefusalIsReportedWhereTheTransportSeesIt) {
  ASSERT_TRUE(
      env.platform->fail({.method = admin("GetEntityAuditLog"), .code = 7, .message = "nope"}));
  auto log = client::Admin(*c).GetEntityAuditLog("cart-1", 1, 3);
  if (GetParam() == Transport::GRPCWeb) {
    ASSERT_FALSE(log);
    // Refused at opening, the error gets the operation's prefix; refused at the first read, as in
    // the gRPC part below, it comes without one.
    EXPECT_EQ(log.error().text(), "unable to get audit log: " + nope);
    // The prefix must not hide the status code, which callers may still want to test.
    EXPECT_EQ(grpchelper::grpcCode(log.error()), grpchelper::Code::PermissionDenied);
    return;
  }
  ASSERT_TRUE(log) << log.error().text();
  auto read = log->events->Recv();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), nope);
}

// The registries of regions, asked as an administrator.
class RegistryChecks : public AdminBehaviour {
 protected:
  // Runs after the base fixture's constructor, so the platform and the client exist. ASSERT works
  // here because the function returns void.
  void SetUp() override {
    auto h = tests::platform::registryHost(*env.platform);
    ASSERT_TRUE(h) << h.error().text();
    host = *h;
    // The registry is reached over TLS with a certificate authority of the test platform's own.
    // This variable names that authority's file, so it must be in place before the first request.
    env.env["SSL_CERT_FILE"] = tests::platform::registryCAFile(*env.platform);
    // Holds plain pointers; the base fixture's unique_ptrs stay the owners, and being base members
    // they outlive this one.
    http = HTTP{.Conf = env.conf.get(), .ManagementClient = c.get()};
  }
  // The owners asked about since the last look.
  size_t asked() {
    // Reads the recorded requests and then clears them, so two calls in a row give a count and
    // then 0. A check whose count is not taken would be added to the next one's.
    auto r = env.platform->httpRequests(tests::platform::kContainerRegistry);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(env.platform->clearHTTPRequests(tests::platform::kContainerRegistry));
    return r ? r->size() : 0;
  }

  std::string host;
  HTTP http;
};

TEST_F(RegistryChecks, AskEachRegionsRegistryUntilOneHasTheOwner) {
  // t1 is the trial region; the two "shared" ones are not; r1 has no registry.
  EXPECT_TRUE(client::Admin(*c).AdminTCRIsEmptyInRegions(true, "nobody", http));
  // Just t1: the other TRIAL region, r2, is on the second page of regions, while the check goes
  // through the list that AdminListRegions returns.
  EXPECT_EQ(asked(), 1u);
  EXPECT_TRUE(client::Admin(*c).AdminTCRIsEmptyInRegions(false, "nobody", http));
  // The MULTI_TENANT and the PRIVATE region, both named "shared".
  EXPECT_EQ(asked(), 2u);
  EXPECT_TRUE(client::Admin(*c).AdminTCRIsEmptyInRegion("nobody", "shared", http));
  // Two regions bear the name and both are asked, as neither holds the owner.
  EXPECT_EQ(asked(), 2u);
  EXPECT_TRUE(client::Admin(*c).AdminTCRIsEmptyForOrg(o1, "nobody", http));
  // o1 has t1 and r1, and r1's empty host is passed over without a request.
  EXPECT_EQ(asked(), 1u);

  auto gone = client::Admin(*c).AdminTCRIsEmptyInRegion("nobody", "nowhere", http);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "region not found");
  // With no region of that name there is no host to ask, and the check fails instead of reporting
  // an empty registry.
  EXPECT_EQ(asked(), 0u);

  // The owner has a repository in the registry behind both "shared" regions, so the first of them
  // already decides.
  auto found = client::Admin(*c).AdminTCRIsEmptyInRegion("acme", "shared", http);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "detected tcr repo in " + host + "/acme");
  // Read directly and not through asked(), because the contents are needed below; the records are
  // therefore cleared by hand afterwards.
  auto sent = env.platform->httpRequests(tests::platform::kContainerRegistry);
  ASSERT_TRUE(sent);
  // The first region's answer ends the check.
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0].path, "/management/admin-repo-exists");
  EXPECT_EQ((*sent)[0].params, (std::map<std::string, std::string>{{"path", "acme"}}));
  EXPECT_EQ((*sent)[0].header("authorization"), "Bearer access-u1");
  // The registry gets two credentials, the access token and a system-roles token. A missing header
  // becomes an empty string, which fails the prefix test instead of causing a bad access.
  EXPECT_TRUE(
      (*sent)[0].header("tovra-system-roles-token").value_or("").starts_with("system-roles-"));
  EXPECT_TRUE(env.platform->clearHTTPRequests(tests::platform::kContainerRegistry));

  // Names are checked before anything is asked, and a failed region list ends the check.
  auto slash = client::Admin(*c).AdminTCRIsEmptyForOrg(o1, "a/b", http);
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().text(), "invalid owner: a/b");
  EXPECT_EQ(asked(), 0u);
  ASSERT_TRUE(env.platform->fail({.method = admin("ListRegions"), .code = 7, .message = "nope"}));
  auto listing = client::Admin(*c).AdminTCRIsEmptyInRegions(true, "nobody", http);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().text(), "unable to get regions: " + nope);

  // Without a system-roles token of its own the caller asks no registry.
  ASSERT_TRUE(env.conf->SaveAccessToken("access-u2", std::chrono::system_clock::now() + 1h));
  // Empties the stored system-roles token. The earlier checks ran as u1, and a token kept from
  // them could otherwise be used for u2.
  ASSERT_TRUE(env.conf->SaveSystemRolesToken("", {}));
  // Calls the lookup directly, without listing regions first, so the refusal that comes back
  // belongs to the system-roles token and has no prefix.
  auto unauthorised = http.AdminTCRRepoExists(host, "acme");
  ASSERT_FALSE(unauthorised);
  EXPECT_EQ(unauthorised.error().text(),
            "rpc error: code = PermissionDenied desc = the caller has no system roles");
  EXPECT_EQ(asked(), 0u);
}

}  // namespace
}  // namespace tovra::client
