// Every organization, project, role-binding, user and credential operation
// against the test platform: the request it sends, the token it sends it with,
// the error text and status code of a failed call, and that nothing is sent without a token.
#include <google/protobuf/field_mask.pb.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/client/users.h"
#include "tests/client/testenv.h"
#include "tovra/auth/v1alpha/auth.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::client {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Transport;
namespace og = organizations::v1alpha;
namespace pj = projects::v1alpha;
namespace us = users::v1alpha;
namespace au = auth::v1alpha;
using names::OrganizationName;
using names::ProjectName;

using testing::Auth;
using testing::done;
using testing::Op;

// Builds the full gRPC path of an Organizations method. orgs("GetOrganization") gives
// "/tovra.organizations.v1alpha.Organizations/GetOrganization". The table uses these paths as the
// expected method, and the tests below use them to pick out recorded requests or to make a call
// fail, so a misspelt method name matches nothing.
std::string orgs(std::string_view m) {
  return "/tovra.organizations.v1alpha.Organizations/" + std::string(m);
}
// Projects shares method names such as ListRoleBindings and DeleteRoleBinding with Organizations.
// The service prefix is what keeps their recorded requests apart.
std::string projs(std::string_view m) {
  return "/tovra.projects.v1alpha.Projects/" + std::string(m);
}
// Users has ListTokens, CreateToken and DeleteToken in common with Projects, so a path built with
// the wrong helper still looks plausible but names another service.
std::string users(std::string_view m) { return "/tovra.users.v1alpha.Users/" + std::string(m); }

using testing::nope;
// The full resource name. Most requests carry it whole, but some operations use only the id:
// NewProject sends "organizationId":"o1", and the error text of GetOrganization says "o1".
const OrganizationName o1("organizations/o1");
const ProjectName p1("projects/p1");

// Paths are proto field names in snake_case. The JSON form of a FieldMask is one string of
// camelCase paths joined by commas, so mask({"friendly_name", "description"}) is expected as
// "friendlyName,description" in the table.
google::protobuf::FieldMask mask(std::initializer_list<const char*> paths) {
  google::protobuf::FieldMask m;
  for (const char* p : paths) m.add_paths(p);
  return m;
}

// In an order in which each finds what the ones before left.
std::vector<Op> operations() {
  // Each row holds a label, the RPC path, the call, the expected request as JSON, the token it
  // must be sent with and the expected error text of a failed call. The label follows the client
  // method, which may differ from the RPC behind it. Expected requests leave out fields at their
  // default value, as proto3 JSON does. The rows share one platform, so adding, moving or removing
  // one can break the checks of later rows.
  return {
      {"CreateOrganizationInvitation", orgs("CreateOrganizationInvitation"),
       [](Client& c) {
         // Leaves the one pending invitation that ListPendingInvitations expects and
         // CancelPendingInvitationByEmail then removes.
         return client::Organizations(c).CreateOrganizationInvitation(o1, "new@example.com",
                                                                      "member");
       },
       R"({"organizationName":"organizations/o1","email":"new@example.com","role":"member"})",
       Auth::Access, "unable to create invitation: " + nope},
      {"ListOrganizations", orgs("ListOrganizations"),
       [](Client& c) -> base::Result<void> {
         // Rows that look into the reply name their return type, because a lambda that ends in
         // "return {}" gives the compiler nothing to deduce it from. Rows with no interest in the
         // value pass the result through done instead.
         auto all = TRY(client::Organizations(c).ListOrganizations());
         if (all.size() != 1 || all[0].organization().name() != "organizations/o1")
           return base::failf("unexpected organizations");
         return {};
       },
       "{}", Auth::Access, "unable to list organizations: " + nope},
      {"GetOrganization", orgs("GetOrganization"),
       [](Client& c) { return done(client::Organizations(c).GetOrganization(o1)); },
       R"({"name":"organizations/o1"})", Auth::Access,
       "unable to retrieve information on organization o1: " + nope},
      {"ListPendingInvitations", orgs("ListPendingInvitations"),
       [](Client& c) -> base::Result<void> {
         // An empty page token asks for the first page and is absent from the expected JSON. The
         // page size of 30 is not passed here: the client adds it.
         auto page = TRY(client::Organizations(c).ListPendingInvitations(o1, ""));
         if (page.items.size() != 1 || page.items[0].email() != "new@example.com")
           return base::failf("unexpected invitations");
         return {};
       },
       R"({"organizationName":"organizations/o1","pageSize":30})", Auth::Access,
       "unable to list pending organization invitations organizations/o1: " + nope},
      {"CancelPendingInvitationByEmail", orgs("CancelOrganizationInvitationByEmail"),
       [](Client& c) {
         // Cancelling goes straight to the RPC that takes an email address, so no invitation id
         // has to be looked up first.
         return client::Organizations(c).CancelPendingInvitationByEmail(o1, "new@example.com");
       },
       R"({"organizationName":"organizations/o1","email":"new@example.com"})", Auth::Access,
       "Unable to cancel pending organization invitation for email new@example.com. Invitation "
       "may have expired or been accepted already: " +
           nope},
      {"ListOrganizationAuthDomains", orgs("ListAuthenticationDomains"),
       [](Client& c) { return done(client::Organizations(c).ListOrganizationAuthDomains(o1)); },
       R"({"parent":"organizations/o1","pageSize":30})", Auth::Access,
       "unable to list organization authentication domains: " + nope},
      {"AddOrganizationAuthDomain", orgs("CreateAuthenticationDomain"),
       [](Client& c) {
         // Only the email domain is filled in. The organization travels beside the message as the
         // parent, not inside it.
         og::AuthenticationDomain d;
         d.set_email_domain("example.com");
         return done(client::Organizations(c).AddOrganizationAuthDomain(o1, d));
       },
       R"({"parent":"organizations/o1","authenticationDomain":{"emailDomain":"example.com"}})",
       Auth::Access, "unable to create organization authentication domain: " + nope},
      {"UpdateOrganizationAuthDomain", orgs("UpdateAuthenticationDomain"),
       [](Client& c) {
         // Update takes no organization: the name inside the message says which domain is meant.
         // The client copies that name to the top level of the request too, so the expected JSON
         // holds it twice.
         og::AuthenticationDomain d;
         d.set_name("organizations/o1/domains/d1");
         d.set_email_domain("acme.example");
         return done(
             client::Organizations(c).UpdateOrganizationAuthDomain(d, mask({"email_domain"})));
       },
       R"({"name":"organizations/o1/domains/d1","authenticationDomain":{"name":"organizations/o1/domains/d1","emailDomain":"acme.example"},"updateMask":"emailDomain"})",
       Auth::Access, "unable to update organization authentication domain: " + nope},
      {"RemoveOrganizationAuthDomain", orgs("DeleteAuthenticationDomain"),
       [](Client& c) {
         // Comes after the update row, which still needs d1 to exist.
         return client::Organizations(c).RemoveOrganizationAuthDomain(
             names::OrganizationAuthDomainName("organizations/o1/domains/d1"));
       },
       R"({"name":"organizations/o1/domains/d1"})", Auth::Access,
       "unable to delete organization authentication domain: " + nope},
      {"ListOrganizationRoleBindings", orgs("ListRoleBindings"),
       [](Client& c) -> base::Result<void> {
         // Fetches a single page and hands the token of the next one to the caller. Two bindings
         // and the token "2" show that more follow, which the row deleting ob3 depends on.
         auto page = TRY(client::Organizations(c).ListOrganizationRoleBindings(o1, ""));
         if (page.items.size() != 2 || page.nextPageToken != "2")
           return base::failf("unexpected first page");
         return {};
       },
       R"({"parent":"organizations/o1"})", Auth::Access,
       "unable to list users in the organization organizations/o1: " + nope},
      {"CreateOrganizationRoleBinding", orgs("CreateRoleBinding"),
       [](Client& c) -> base::Result<void> {
         // The parent of a new binding is the role, organizations/o1/roles/admin, not the
         // organization. The principal is sent as given.
         auto b = TRY(client::Organizations(c).CreateOrganizationRoleBinding(
             names::OrganizationRoleName("organizations/o1/roles/admin"), "users/u3"));
         // The platform picks the last part of the name, so only the part up to "bindings/" can be
         // compared.
         if (!b.name().starts_with("organizations/o1/roles/admin/bindings/"))
           return base::failf("unexpected binding {}", b.name());
         return {};
       },
       R"({"parent":"organizations/o1/roles/admin","roleBinding":{"principal":"users/u3"}})",
       Auth::Access, "unable to create role binding: " + nope},
      // ob3 is on the second page.
      {"DeleteOrganizationRoleBinding", orgs("DeleteRoleBinding"),
       [](Client& c) { return client::Organizations(c).DeleteOrganizationRoleBinding(o1, "ob3"); },
       R"({"name":"organizations/o1/roles/member/bindings/ob3"})", Auth::Access,
       "unable to delete role binding: " + nope},

      {"NewProject", projs("CreateProject"),
       [](Client& c) -> base::Result<void> {
         // The organization is given as a full name but sent as the bare id "o1". The reply
         // reports it as the owner, which shows that the project was attached to it.
         auto p = TRY(client::Projects(c).NewProject("new-project", "a new one", "r1", o1));
         if (p.organization_owner().id() != "o1") return base::failf("unexpected owner");
         return {};
       },
       R"({"friendlyName":"new-project","description":"a new one","executionClusterName":"r1","organizationId":"o1"})",
       Auth::Access, "unable to create project: " + nope},
      {"GetProject", projs("GetProject"),
       [](Client& c) { return done(client::Projects(c).GetProject(p1)); },
       R"({"name":"projects/p1"})", Auth::Access, "unable to get project: " + nope},
      {"UpdateFriendlyName", projs("UpdateProject"),
       [](Client& c) { return client::Projects(c).UpdateFriendlyName(p1, "renamed"); },
       R"({"project":{"name":"projects/p1","friendlyName":"renamed"},"updateMask":"friendlyName"})",
       Auth::Access, "unable to rename project: " + nope},
      {"Update", projs("UpdateProject"),
       [](Client& c) -> base::Result<void> {
         // Changes two fields in one request, so the mask must list both. The description is what
         // gets checked, since the UpdateFriendlyName row before it touches only the friendly
         // name.
         auto p = TRY(client::Projects(c).Update(p1, "shop", "the shop",
                                                 mask({"friendly_name", "description"})));
         if (p.description() != "the shop") return base::failf("not updated");
         return {};
       },
       R"({"project":{"name":"projects/p1","friendlyName":"shop","description":"the shop"},"updateMask":"friendlyName,description"})",
       Auth::Access, "unable to update project: " + nope},
      {"ListProjects", projs("ListProjects"),
       [](Client& c) { return done(client::Projects(c).ListProjects(true, "organizations/o1")); },
       R"({"includeDeleted":true,"includeSystemDeleted":true,"organizationFilter":"organizations/o1"})",
       Auth::Access, "unable to get projects: " + nope},
      {"GetRegions", projs("ListRegions"),
       [](Client& c) -> base::Result<void> {
         auto regions = TRY(client::Projects(c).GetRegions(p1));
         if (regions.size() != 2) return base::failf("unexpected regions");
         return {};
       },
       R"({"parent":"projects/p1"})", Auth::Access,
       "unable to list regions for projects/p1: " + nope},
      {"GetBrokerConfig", projs("GetBrokerConfig"),
       [](Client& c) -> base::Result<void> {
         // Asks for p2 because p1 has no broker configuration at first, as
         // BrokerConfigNotFoundByItsStatusCode shows. TRY removes only the outer result: what is
         // left may still be empty, so it is tested before it is dereferenced.
         auto b = TRY(client::Projects(c).GetBrokerConfig(ProjectName("projects/p2")));
         if (!b || b->broker_type() != "kafka") return base::failf("no broker configuration");
         return {};
       },
       R"({"parent":"projects/p2"})", Auth::Access, "unable to get brokerConfig: " + nope},
      {"SetBrokerConfig", projs("SetBrokerConfig"),
       [](Client& c) {
         pj::SetBrokerConfigRequest settings;
         // A parent that differs from the project argument on purpose. The expected request has
         // "projects/p1", so the client must overwrite whatever parent the caller's settings carry
         // and leave the other fields as they are.
         settings.set_parent("projects/elsewhere");
         settings.set_broker_type("kafka");
         settings.set_description("events");
         settings.mutable_kafka_sasl_config()->set_servers("kafka.test:9092");
         return client::Projects(c).SetBrokerConfig(p1, settings);
       },
       R"({"parent":"projects/p1","brokerType":"kafka","description":"events","kafkaSaslConfig":{"servers":"kafka.test:9092"}})",
       Auth::Access, "unable to set broker config: " + nope},
      {"DeleteBrokerConfig", projs("DeleteBrokerConfig"),
       [](Client& c) { return client::Projects(c).DeleteBrokerConfig(p1); },
       R"({"parent":"projects/p1"})", Auth::Access, "unable to unset broker config: " + nope},
      {"CreateHostname", projs("CreateHostname"),
       [](Client& c) -> base::Result<void> {
         // A hostname given by name must come back under that name and not be marked as generated.
         // CreateHostnameReturnsTheFirstOfTheReply covers the call without a name.
         auto h = TRY(client::Projects(c).CreateHostname(p1, "shop.example.com"));
         if (h.name() != "shop.example.com" || h.is_generated())
           return base::failf("unexpected hostname {}", h.name());
         return {};
       },
       R"({"parent":"projects/p1","hostname":{"name":"shop.example.com"}})", Auth::Access,
       "unable to create hostname: " + nope},
      {"ListHostnames", projs("ListHostnames"),
       [](Client& c) -> base::Result<void> {
         // Counts the hostname that the row before created. The next row deletes it, so this check
         // has to stay between the two.
         auto all = TRY(client::Projects(c).ListHostnames(p1));
         if (all.hostnames_size() != 1) return base::failf("unexpected hostnames");
         return {};
       },
       R"({"parent":"projects/p1"})", Auth::Access, "unable to get hostnames for project: " + nope},
      {"DeleteHostname", projs("DeleteHostname"),
       [](Client& c) {
         // The resource name is the project name, "/hostnames/" and the hostname itself, so the
         // hostname created above can be addressed without keeping its reply.
         return client::Projects(c).DeleteHostname(
             names::ProjectHostName("projects/p1/hostnames/shop.example.com"));
       },
       R"({"name":"projects/p1/hostnames/shop.example.com"})", Auth::Access,
       "unable to remove hostname: " + nope},
      {"ListProjectTokens", projs("ListTokens"),
       [](Client& c) { return done(client::Projects(c).ListProjectTokens(p1)); },
       R"({"parent":"projects/p1"})", Auth::Access, "unable to get tokens for project: " + nope},
      {"CreateProjectToken", projs("CreateToken"),
       [](Client& c) -> base::Result<void> {
         // Scopes are enum values in the call and appear by name, in the order given, in the
         // expected JSON: "PROJECTS", then "EXECUTION".
         auto t = TRY(
             client::Projects(c).CreateProjectToken(p1, {au::PROJECTS, au::EXECUTION}, "deploys"));
         // The value is made by the platform and can't be known here, so the row asks only that
         // there is one.
         if (t.value().empty()) return base::failf("no token value");
         return {};
       },
       R"({"parent":"projects/p1","description":"deploys","scopes":["PROJECTS","EXECUTION"]})",
       Auth::Access, "unable to create token for project: " + nope},
      {"DeleteProjectToken", projs("DeleteToken"),
       [](Client& c) {
         return client::Projects(c).DeleteProjectToken(
             names::ProjectTokenName("projects/p1/tokens/s1"));
       },
       R"({"name":"projects/p1/tokens/s1"})", Auth::Access,
       "unable to delete token for project: " + nope},
      {"SetProjectPrimaryRegion", projs("SetPrimaryRegion"),
       [](Client& c) {
         // The region name contains the project, so the call needs no separate project argument.
         return client::Projects(c).SetProjectPrimaryRegion(
             names::ProjectRealmName("projects/p1/regions/r2"));
       },
       R"({"name":"projects/p1/regions/r2"})", Auth::Access,
       "unable to set primary region for project: " + nope},
      {"CreateInvitation", projs("CreateInvitation"),
       [](Client& c) {
         // The role is the bare id "admin", sent as roleId inside the invitation. The organization
         // counterpart sends its role at the top level of the request.
         return client::Projects(c).CreateInvitation(p1, "friend@example.com", "admin");
       },
       R"({"parent":"projects/p1","invitation":{"email":"friend@example.com","roleId":"admin"}})",
       Auth::Access, "unable to create invitation: " + nope},
      {"ListInvitations", projs("ListInvitations"),
       [](Client& c) -> base::Result<void> {
         // The token "2" asks for the second page directly. The invitation created by the row
         // before is the only one on it, so this row fails if that one is moved or dropped.
         auto page = TRY(client::Projects(c).ListInvitations(p1, "2"));
         if (page.items.size() != 1 || page.items[0].email() != "friend@example.com")
           return base::failf("unexpected second page");
         return {};
       },
       R"({"parent":"projects/p1","pageToken":"2"})", Auth::Access,
       "unable to list invitations: " + nope},
      {"DeleteInvitation", projs("DeleteInvitation"),
       [](Client& c) {
         return client::Projects(c).DeleteInvitation(
             names::ProjectInvitationName("projects/p1/invitations/i1"));
       },
       R"({"name":"projects/p1/invitations/i1"})", Auth::Access,
       "unable to delete invitation " + nope},
      {"AcceptInvitation", projs("AcceptInvitation"),
       [](Client& c) {
         // Accepts i2 because the row before has already deleted i1.
         return client::Projects(c).AcceptInvitation(
             names::ProjectInvitationName("projects/p1/invitations/i2"));
       },
       R"({"name":"projects/p1/invitations/i2"})", Auth::Access,
       "unable to accept invitation " + nope},
      {"ListRoles", projs("ListRoles"),
       [](Client& c) -> base::Result<void> {
         // The emptiness test must come first, since roles[0] on an empty list would be undefined
         // behaviour.
         auto roles = TRY(client::Projects(c).ListRoles(p1));
         if (roles.empty() || roles[0].name() != "projects/p1/roles/owner")
           return base::failf("unexpected roles");
         return {};
       },
       R"({"parent":"projects/p1"})", Auth::Access, "unable to list roles: " + nope},
      {"ListRoleBindings", projs("ListRoleBindings"),
       [](Client& c) -> base::Result<void> {
         // pb3 opens the second page. This has to run before the DeleteRoleBinding row, which
         // removes pb3.
         auto page = TRY(client::Projects(c).ListRoleBindings(p1, "2"));
         if (page.items.empty() || page.items[0].name() != "projects/p1/roles/admin/bindings/pb3")
           return base::failf("unexpected second page");
         return {};
       },
       R"({"parent":"projects/p1","pageToken":"2"})", Auth::Access,
       "unable to list rolebindings: " + nope},
      {"AddRoleBinding", projs("CreateRoleBinding"),
       [](Client& c) {
         // As with organizations, the parent is the role, here projects/p1/roles/member, and the
         // project is only part of that name.
         return client::Projects(c).AddRoleBinding(
             names::ProjectRoleName("projects/p1/roles/member"), "users/u3");
       },
       R"({"parent":"projects/p1/roles/member","roleBinding":{"principal":"users/u3"}})",
       Auth::Access, "unable to create rolebinding: " + nope},
      // pb3 is on the second page.
      {"DeleteRoleBinding", projs("DeleteRoleBinding"),
       [](Client& c) { return client::Projects(c).DeleteRoleBinding(p1, "pb3"); },
       R"({"name":"projects/p1/roles/admin/bindings/pb3"})", Auth::Access,
       "unable to delete rolebinding: " + nope},
      {"AddDockerCredentials", projs("CreateDockerCredentials"),
       [](Client& c) {
         return done(client::Projects(c).AddDockerCredentials(p1, "registry.example.com", "bob",
                                                              "bob@example.com", "hunter2"));
       },
       R"({"parent":"projects/p1","credentials":{"server":"registry.example.com","email":"bob@example.com","username":"bob"},"password":"hunter2"})",
       Auth::Access, "unable to create docker credentials: " + nope},
      {"ListDockerCredentials", projs("ListDockerCredentials"),
       [](Client& c) -> base::Result<void> {
         // The count of two is taken after AddDockerCredentials and before c1 is deleted, so it
         // depends on both neighbouring rows.
         auto all = TRY(client::Projects(c).ListDockerCredentials(p1));
         if (all.size() != 2) return base::failf("unexpected credentials");
         return {};
       },
       R"({"parent":"projects/p1"})", Auth::Access, "unable to get docker credentials: " + nope},
      {"DeleteDockerCredentials", projs("DeleteDockerCredentials"),
       [](Client& c) {
         return client::Projects(c).DeleteDockerCredentials(
             names::DockerCredentialsName("projects/p1/dockercredentials/c1"));
       },
       R"({"name":"projects/p1/dockercredentials/c1"})", Auth::Access,
       "error deleting docker credentials: " + nope},

      {"GetCurrentLogin", users("GetAuthenticatedUser"),
       [](Client& c) -> base::Result<void> {
         // Checks whose login it is. The DeleteToken row below relies on the same user, as its
         // request names users/u1/tokens/refresh/t2 although the caller gives only "t2".
         auto me = TRY(client::Users(c).GetCurrentLogin());
         if (me.user().name() != "users/u1") return base::failf("unexpected user");
         return {};
       },
       "{}", Auth::Access, "unable to get user: " + nope},
      {"ListTokens", users("ListTokens"),
       [](Client& c) -> base::Result<void> {
         // These are the tokens of the first page only. UserTokensBeyondTheFirstPageAreNotFound
         // shows what that means for deleting one.
         auto tokens = TRY(client::Users(c).ListTokens());
         if (tokens.size() != 2) return base::failf("unexpected first page");
         return {};
       },
       "{}", Auth::Access, "unable to list tokens: " + nope},
      {"DeleteToken", users("DeleteToken"),
       [](Client& c) { return client::Users(c).DeleteToken("t2"); },
       R"({"name":"users/u1/tokens/refresh/t2"})", Auth::Access, "unable to delete token: " + nope},
      {"CreateToken", users("CreateToken"),
       [](Client& c) { return done(client::Users(c).CreateToken({au::USER}, "laptop")); },
       R"({"description":"laptop","scopes":["USER"]})", Auth::Refresh,
       "unable to create token: " + nope},
      {"GetUserAccessToken", users("CreateToken"),
       [](Client& c) -> base::Result<void> {
         // Uses the same RPC as CreateToken, but with the token type ACCESS and no description or
         // scopes. It is sent with the refresh token, which is exchanged here for a short-lived
         // one. The value differs from run to run, so the row checks its prefix and that it has
         // not already expired.
         Token t = TRY(client::Users(c).GetUserAccessToken());
         if (!t.token.starts_with("access-") || t.expiry < std::chrono::system_clock::now())
           return base::failf("unexpected token");
         return {};
       },
       R"({"tokenType":"ACCESS"})", Auth::Refresh, "unable to create token: " + nope},
      {"ResendEmailVerification", users("ResendEmailVerification"),
       [](Client& c) { return client::Users(c).ResendEmailVerification("dev@example.com"); },
       R"({"email":"dev@example.com"})", Auth::Access,
       "unable to resend email verification: " + nope},
      {"VerifyEmail", users("VerifyEmail"),
       [](Client& c) { return client::Users(c).VerifyEmail("verify-u1"); },
       R"({"emailVerificationToken":"verify-u1"})", Auth::Access,
       "unable to verify email: " + nope},
      {"RequestPasswordReset", users("CreatePasswordReset"),
       [](Client& c) { return client::Users(c).RequestPasswordReset("other@example.com"); },
       R"({"email":"other@example.com"})", Auth::None, "unable to request password reset: " + nope},
      {"ResetPassword", users("ResetPassword"),
       [](Client& c) { return client::Users(c).ResetPassword("reset-u2", "s3cret"); },
       R"({"token":"reset-u2","password":"s3cret"})", Auth::None,
       "unable to reset password: " + nope},
      {"ChangePassword", users("ChangePassword"),
       [](Client& c) { return client::Users(c).ChangePassword("pw-u1", "pw-u1-new"); },
       R"({"oldPassword":"pw-u1","newPassword":"pw-u1-new"})", Auth::Access,
       "unable to change password: " + nope},
      {"ListRegions of an organization", users("ListRegions"),
       [](Client& c) -> base::Result<void> {
         // With an organization the request carries its bare id. The ListRegions row after this
         // one passes an empty name, and then the field is left out and the request is "{}".
         auto regions = TRY(client::Users(c).ListRegions(o1));
         if (regions.size() != 2) return base::failf("unexpected regions");
         return {};
       },
       R"({"organizationId":"o1"})", Auth::Access, "unable to list regions: " + nope},
      {"ListRegions", users("ListRegions"),
       [](Client& c) { return done(client::Users(c).ListRegions(OrganizationName())); }, "{}",
       Auth::Access, "unable to list regions: " + nope},
      {"NewUser", users("CreateUser"),
       [](Client& c) {
         // The password is passed apart from the user and sent in a message of its own. No token
         // goes with the request, because someone signing up has none yet.
         us::User u;
         u.set_email("new-user@example.com");
         return client::Users(c).NewUser(u, "pw");
       },
       R"({"user":{"email":"new-user@example.com"},"password":{"password":"pw"}})", Auth::None,
       "unable to create user: " + nope},
      // Last: it revokes the refresh token.
      {"DeleteCurrentToken", users("DeleteCurrentToken"),
       [](Client& c) { return client::Users(c).DeleteCurrentToken(); }, "{}", Auth::Refresh,
       "unable to delete current token: " + nope},
  };
}

// Holds no state of its own. The parameter is the transport, and the test body builds its own
// environment from it.
struct Operations : ::testing::TestWithParam<Transport> {};

// Runs the whole table once over gRPC and once over gRPC-Web, so both transports must give the
// same requests, tokens and error texts. transportName supplies the suffix that tells the two runs
// apart in the test output.
INSTANTIATE_TEST_SUITE_P(Transports, Operations,
                         ::testing::Values(Transport::GRPC, Transport::GRPCWeb),
                         testing::transportName);

// Each transport gets a new Env, so the changes one run makes to the platform, such as deleted
// bindings and a revoked refresh token, don't reach the other.
TEST_P(Operations, RequestsTokensAndErrors) {
  Env env(GetParam());
  env.checkAll(operations());
}

// Without a token every operation that needs one fails before sending anything.
TEST(Operations, NothingIsSentWithoutAToken) {
  // No token is saved in this environment, unlike in Behaviour below. One transport is enough, as
  // the calls have to fail before anything is sent.
  Env env(Transport::GRPC);
  auto c = env.newClient();
  env.checkNothingIsSent(*c, operations());
}

// Gives each test a client logged in as u1, with a new environment for every test. Tests may
// therefore delete, revoke or overwrite what they like without regard to order.
struct Behaviour : ::testing::Test {
  Behaviour() {
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and can't be
    // used in a constructor.
    EXPECT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
    // An hour is far longer than a test runs, so the saved access token can't expire halfway
    // through.
    EXPECT_TRUE(env.conf->SaveAccessToken("access-u1", std::chrono::system_clock::now() + 1h));
    c = env.newClient();
  }
  // Declared before the client so that it is destroyed after it: members are destroyed in reverse
  // order of declaration.
  Env env{Transport::GRPC};
  std::unique_ptr<Client> c;
};

// There are two levels to check: the result says whether the call worked, and the value inside
// says whether there is a configuration. For p1 the platform has none, which must come out as
// success with an empty value, not as an error.
TEST_F(Behaviour, BrokerConfigNotFoundByItsStatusCode) {
  auto none = client::Projects(*c).GetBrokerConfig(p1);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  // The word in a message of another code is a failure like any other.
  ASSERT_TRUE(env.platform->fail(
      {.method = projs("GetBrokerConfig"), .code = 14, .message = "NotFound upstream"}));
  // Code 14 is Unavailable. A client that searched the error text for "NotFound" would take this
  // failure for a missing configuration and return an empty value.
  auto failed = client::Projects(*c).GetBrokerConfig(p1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "unable to get brokerConfig: rpc error: code = Unavailable desc = NotFound upstream");
}

// Creates two hostnames on one project. When the second call is made p1 already has a.example.com,
// so returning that one instead of the new one would be noticed.
TEST_F(Behaviour, CreateHostnameReturnsTheFirstOfTheReply) {
  ASSERT_TRUE(client::Projects(*c).CreateHostname(p1, "a.example.com"));
  // An empty name asks the platform to choose one.
  auto second = client::Projects(*c).CreateHostname(p1, "");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->is_generated());
  EXPECT_NE(second->name(), "a.example.com");
  // Only the call without a name asks for a generated one.
  auto sent = env.requests(projs("CreateHostname"));
  // ASSERT, since the next lines index both entries.
  ASSERT_EQ(sent.size(), 2u);
  // proto3 JSON omits a false boolean, so the field name must not occur at all in the first
  // request.
  EXPECT_EQ(sent[0].request.find("isGenerated"), std::string::npos) << sent[0].request;
  EXPECT_NE(sent[1].request.find(R"("isGenerated":true)"), std::string::npos) << sent[1].request;
}

// The first call fetches the regions and stores them. The second must return the same number
// without contacting the platform.
TEST_F(Behaviour, CachedRegionsAreFetchedOnce) {
  auto fetched = client::Projects(*c).GetCachedRegions(p1);
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_TRUE((*fetched)[0].primary());
  // Forgets the requests of the first call, so that the final check for no requests covers only
  // what follows.
  ASSERT_TRUE(env.platform->clearRequests());
  auto again = client::Projects(*c).GetCachedRegions(p1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  // Opens the configuration again instead of asking the one the client holds. This shows that the
  // cache was written out and would be found by a later run of the program.
  auto reread = env.openConfig();
  ASSERT_TRUE(reread);
  EXPECT_TRUE((*reread)->GetRegionCache(p1));
  EXPECT_TRUE(env.requests().empty());
}

// Covers the deletes that are given only a binding id. They must list the bindings to find the
// full name, page by page, and send the delete only once it is found. The second request must
// carry the token from the first reply.
TEST_F(Behaviour, SearchesWalkEveryPage) {
  auto project = client::Projects(*c).DeleteRoleBinding(p1, "nosuch");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().text(), "no matching RoleBinding found");
  auto lists = env.requests(projs("ListRoleBindings"));
  ASSERT_EQ(lists.size(), 2u);
  // Parsed before comparing, so key order and spacing don't matter.
  EXPECT_EQ(nlohmann::json::parse(lists[1].request),
            nlohmann::json::parse(R"({"parent":"projects/p1","pageToken":"2"})"));

  // The organization search works the same way but words its error differently and includes the
  // id.
  auto org = client::Organizations(*c).DeleteOrganizationRoleBinding(o1, "nosuch");
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().text(), "role binding not found: nosuch");
  EXPECT_EQ(env.requests(orgs("ListRoleBindings")).size(), 2u);
  EXPECT_TRUE(env.requests(orgs("DeleteRoleBinding")).empty());

  // A failed page ends the search before any delete.
  ASSERT_TRUE(
      env.platform->fail({.method = projs("ListRoleBindings"), .code = 7, .message = "nope"}));
  // The error is wrapped twice: the listing adds "unable to list rolebindings: " and the delete
  // puts "unable to delete role binding: " in front. Code 7 is PermissionDenied, and it must still
  // be readable from the wrapped error, not just from its text.
  auto failed = client::Projects(*c).DeleteRoleBinding(p1, "pb1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "unable to delete role binding: unable to list rolebindings: " + nope);
  EXPECT_EQ(grpchelper::grpcCode(failed.error()), grpchelper::Code::PermissionDenied);
  // Requests were not cleared in between, so this also covers the failed search for "nosuch" at
  // the top.
  EXPECT_TRUE(env.requests(projs("DeleteRoleBinding")).empty());
}

// Unlike the role binding searches, DeleteToken looks at one page of tokens only. An id that is
// not on it is reported as not found after a single list request, and no delete is sent.
TEST_F(Behaviour, UserTokensBeyondTheFirstPageAreNotFound) {
  auto r = client::Users(*c).DeleteToken("t3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unable to find token: t3");
  EXPECT_EQ(env.requests(users("ListTokens")).size(), 1u);
  EXPECT_TRUE(env.requests(users("DeleteToken")).empty());
}

// The first call revokes the refresh token, so the second is made with one the platform no longer
// accepts. Being logged out already counts as success, so logging out twice is no error.
TEST_F(Behaviour, LogoutOfARevokedTokenSucceeds) {
  ASSERT_TRUE(client::Users(*c).DeleteCurrentToken());
  auto again = client::Users(*c).DeleteCurrentToken();
  EXPECT_TRUE(again) << again.error().text();
  auto sent = env.requests(users("DeleteCurrentToken"));
  // Two recorded requests show that the second call really went out and did not succeed through a
  // local shortcut.
  ASSERT_EQ(sent.size(), 2u);
}

TEST_F(Behaviour, TheEnvironmentTokenServesTheRefreshTokenCalls) {
  // Set after the fixture has created the client, so the variable has to be looked up when a call
  // is made, not when the client is built.
  env.env["TOVRA_TOKEN"] = "refresh-u2";
  // Empties the saved refresh token of u1, which leaves the variable as the only source of one.
  ASSERT_TRUE(env.conf->SaveRefreshToken("", ""));
  auto created = client::Users(*c).CreateToken({}, "ci");
  ASSERT_TRUE(created) << created.error().text();
  // The new token belongs to u2, while the fixture logged in as u1. The platform can only have
  // learnt of u2 from the environment token.
  EXPECT_TRUE(created->token().name().starts_with("users/u2/tokens/refresh/"));
  EXPECT_EQ(env.requests(users("CreateToken")).back().values("authorization"),
            std::vector<std::string>{"bearer refresh-u2"});
}

// Servers that repeat a page token, or list names that fit no pattern, end
// the search instead of keeping it going.
TEST(Paging, ARepeatedPageTokenEndsTheSearch) {
  // Replaces the replies of three methods with fixed ones. Every list request gets the same page
  // and the token "again", so a loop that stopped only at an empty token would never end. The
  // binding names lack the expected shape: "garbage" has no parts at all, and
  // organizations/o1/bindings/x has no role in it.
  Env env(Transport::GRPC, R"({"methods": {
    "/tovra.projects.v1alpha.Projects/ListRoleBindings":
        {"response": {"roleBindings": [{"name": "garbage"}], "nextPageToken": "again"}},
    "/tovra.organizations.v1alpha.Organizations/ListRoleBindings":
        {"response": {"roleBindings": [{"name": "organizations/o1/bindings/x"}], "nextPageToken": "again"}},
    "/tovra.projects.v1alpha.Projects/CreateHostname": {"response": {}}}})");
  // The replies are fixed, but a token is still needed: without one the client fails before it
  // sends anything.
  ASSERT_TRUE(env.conf->SaveAccessToken("access", std::chrono::system_clock::now() + 1h));
  auto c = env.newClient();
  // Searches for exactly the text of the malformed name. It must not match, because an id is only
  // taken from a name that fits the pattern.
  auto project = client::Projects(*c).DeleteRoleBinding(p1, "garbage");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().text(), "no matching RoleBinding found");
  // The first request has no page token and is told "again". The second sends "again" and is told
  // "again" once more, which ends the search, hence two.
  EXPECT_EQ(env.requests(projs("ListRoleBindings")).size(), 2u);
  auto org = client::Organizations(*c).DeleteOrganizationRoleBinding(o1, "x");
  ASSERT_FALSE(org);
  EXPECT_EQ(org.error().text(), "role binding not found: x");
  EXPECT_EQ(env.requests(orgs("ListRoleBindings")).size(), 2u);

  // The reply has status OK but contains no hostname. The client must turn that into an error of
  // its own instead of reading the first entry of an empty list, so the text has no rpc error in
  // it.
  auto host = client::Projects(*c).CreateHostname(p1, "h.example.com");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text(), "No hostname generated");
}

}  // namespace
}  // namespace tovra::client
