// Administration of system roles, users and their sign-in, role bindings, authentication
// domains, secrets and the system configuration.
#include "cli/internal/client/admin.h"
#include "cli/internal/client/calls.h"
#include "cli/internal/client/paging.h"
#include "tovra/admin/v1alpha/admin.tovra.pb.h"

namespace tovra::client {

namespace ad = admin::v1alpha;
namespace og = organizations::v1alpha;
namespace pj = projects::v1alpha;
namespace us = users::v1alpha;

// Wraps administrative calls: a method fills a protobuf request, passes it to client_.call with
// the matching AdminClient member pointer and an error format, and hands back the useful part of
// the reply. TRY leaves the method at the first error, so code after it can rely on a reply. The
// paged listings fetch one page per call and return it with the next page's token, which the
// caller passes to the following call. No method here keeps anything between calls, so filters and
// parents must be given again for each page.
base::Result<Page<ad::SystemRoleBinding>> Admin::AdminListSystemRoleBindings(
    const std::string& role, const std::string& pageToken) {
  ad::ListSystemRoleBindingsRequest req;
  // The caller passes the bare role ID, since the collection prefix is added here: "viewer"
  // becomes "systemroles/viewer", and an ID that already had the prefix would get it twice.
  req.set_parent(fmt::format("systemroles/{}", role));
  req.set_page_token(pageToken);
  auto reply = TRY(client_.call(&ad::AdminClient::ListSystemRoleBindings, req,
                                "unable to list system roles: {}"));
  // Only the repeated field is moved out of the reply, so the page token read after it is still
  // intact.
  return Page<ad::SystemRoleBinding>{toVector(std::move(*reply.mutable_role_bindings())),
                                     reply.next_page_token()};
}

// The new binding is created under the role as its parent and carries both the user's resource
// name and the email. Neither is checked here for being empty or for belonging to the same user.
base::Result<void> Admin::AdminGrantSystemRole(const names::UserName& user,
                                               const std::string& email, const std::string& role) {
  ad::CreateSystemRoleBindingRequest req;
  req.set_parent("systemroles/" + role);
  req.mutable_role_binding()->set_user_name(user.String());
  req.mutable_role_binding()->set_email(email);
  // The reply has nothing the caller needs. TRY is here only to pass on a failure, and the same
  // pattern serves the other methods that return no value.
  TRY(client_.call(&ad::AdminClient::CreateSystemRoleBinding, req,
                   "unable to grant system role: {}"));
  return {};
}

// Takes the last segment of the binding's name, not the full name: role "r1" and bindingID "b7"
// address "systemroles/r1/bindings/b7".
base::Result<void> Admin::AdminRevokeSystemRoleBinding(const std::string& role,
                                                       const std::string& bindingID) {
  ad::DeleteSystemRoleBindingRequest req;
  req.set_name(fmt::format("systemroles/{}/bindings/{}", role, bindingID));
  TRY(client_.call(&ad::AdminClient::DeleteSystemRoleBinding, req,
                   "unable to revoke system role: {}"));
  return {};
}

// Sends at most one filter, the first non-empty one in the order email pattern, project, friendly
// name, full name pattern, owning organization. With all of them empty the request goes out
// unfiltered, as in AdminListAllUsers but with a smaller page.
base::Result<Page<ad::User>> Admin::AdminListUsers(const std::string& emailPattern,
                                                   const names::ProjectName& project,
                                                   const std::string& friendlyName,
                                                   const std::string& fullNamePattern,
                                                   const std::string& owningOrganization,
                                                   const std::string& pageToken) {
  ad::ListUsersRequest req;
  req.set_page_size(30);
  req.set_page_token(pageToken);
  // The filters do not combine: with emailPattern "ann" and friendlyName "bob", only email_like is
  // set and "bob" is ignored without an error.
  if (!emailPattern.empty())
    req.set_email_like(emailPattern);
  else if (!project.empty())
    req.set_project_id(project.ID());
  else if (!friendlyName.empty())
    req.set_friendly_name(friendlyName);
  else if (!fullNamePattern.empty())
    req.set_full_name_like(fullNamePattern);
  else if (!owningOrganization.empty())
    req.set_owning_organization(owningOrganization);
  auto reply = TRY(client_.call(&ad::AdminClient::ListUsers, req, "unable to list users: {}"));
  return Page<ad::User>{toVector(std::move(*reply.mutable_users())), reply.next_page_token()};
}

// Returns one page like the other listings, asking for 100 users instead of 30. A caller that
// wants everyone must call again with the returned token.
base::Result<Page<ad::User>> Admin::AdminListAllUsers(const std::string& pageToken) {
  ad::ListUsersRequest req;
  req.set_page_size(100);
  req.set_page_token(pageToken);
  auto reply = TRY(client_.call(&ad::AdminClient::ListUsers, req, "unable to list users: {}"));
  return Page<ad::User>{toVector(std::move(*reply.mutable_users())), reply.next_page_token()};
}

base::Result<ad::User> Admin::AdminGetUser(const names::UserName& user) {
  ad::GetUserRequest req;
  req.set_name(user.String());
  // The reply message is itself the result, so the call's outcome is returned whole, with any
  // error already wrapped in the given text.
  return client_.call(&ad::AdminClient::GetUser, req, "unable to get user: {}");
}

base::Result<void> Admin::AdminDeleteUser(const names::UserName& user) {
  ad::DeleteUserRequest req;
  req.set_name(user.String());
  TRY(client_.call(&ad::AdminClient::DeleteUser, req, "unable to delete user: {}"));
  return {};
}

base::Result<void> Admin::AdminUpgradeUser(const names::UserName& user) {
  ad::UpgradeUserRequest req;
  req.set_name(user.String());
  TRY(client_.call(&ad::AdminClient::UpgradeUser, req, "unable to upgrade user: {}"));
  return {};
}

// Expects the plain user ID, as AdminCompleteOnboarding does, whereas the neighbouring methods
// take a UserName and send its String() form. The two forms go into different request fields and
// are not interchangeable.
base::Result<void> Admin::AdminVerifyUserEmail(const std::string& userID) {
  ad::VerifyUserEmailRequest req;
  req.set_user_id(userID);
  // A bare "{}" as the format means the error text gets no prefix of its own, so the user sees
  // just what the failed call reported.
  TRY(client_.call(&ad::AdminClient::VerifyUserEmail, req, "{}"));
  return {};
}

base::Result<void> Admin::AdminCompleteOnboarding(const std::string& userID) {
  ad::CompleteOnboardingRequest req;
  req.set_user_id(userID);
  TRY(client_.call(&ad::AdminClient::CompleteOnboarding, req, "{}"));
  return {};
}

// Returns the whole response message, which belongs to the users API although the request is an
// admin one.
base::Result<us::ListAuthenticationMethodsResponse> Admin::AdminListUserAuthenticationMethods(
    const names::UserName& user) {
  ad::ListUserAuthenticationMethodsRequest req;
  req.set_parent(user.String());
  return client_.call(&ad::AdminClient::ListUserAuthenticationMethods, req, "{}");
}

// The method to delete is identified by the complete message, copied into the request because the
// parameter is const, rather than by an ID. The description is sent as given, even when empty.
base::Result<void> Admin::AdminDeleteUserAuthenticationMethod(
    const names::UserName& user, const us::AuthenticationMethod& method,
    const std::string& verificationDescription) {
  ad::DeleteUserAuthenticationMethodRequest req;
  req.set_parent(user.String());
  *req.mutable_method() = method;
  req.set_verification_description(verificationDescription);
  TRY(client_.call(&ad::AdminClient::DeleteUserAuthenticationMethod, req, "{}"));
  return {};
}

// Makes a single request without a page token and returns what that one reply holds.
base::Result<std::vector<ad::CachedExternalAuthDetails>>
Admin::AdminListCachedExternalAuthDetailsForUser(const names::UserName& user) {
  ad::ListCachedExternalAuthDetailsRequest req;
  req.set_user_name(user.String());
  auto reply = TRY(client_.call(&ad::AdminClient::ListCachedExternalAuthDetails, req, "{}"));
  return toVector(std::move(*reply.mutable_items()));
}

// Sends the projects API's own request type through the admin stub. Client::call deduces the
// request type from both the member pointer and the argument, so a message from another namespace
// alias would not compile.
base::Result<Page<pj::RoleBinding>> Admin::AdminListProjectRoleBindings(
    const names::ProjectName& project, const std::string& pageToken) {
  pj::ListRoleBindingsRequest req;
  req.set_parent(project.String());
  req.set_page_token(pageToken);
  auto reply = TRY(client_.call(&ad::AdminClient::ListProjectRoleBindings, req, "{}"));
  return Page<pj::RoleBinding>{toVector(std::move(*reply.mutable_role_bindings())),
                               reply.next_page_token()};
}

// The parent of a new binding is the role, while AdminListProjectRoleBindings takes the project as
// parent.
base::Result<void> Admin::AdminCreateProjectRoleBinding(const names::ProjectRoleName& role,
                                                        const std::string& principal) {
  pj::CreateRoleBindingRequest req;
  req.set_parent(role.String());
  req.mutable_role_binding()->set_principal(principal);
  TRY(client_.call(&ad::AdminClient::CreateProjectRoleBinding, req, "{}"));
  return {};
}

// The binding's name is enough to find it, so neither project nor role is passed separately.
base::Result<void> Admin::AdminDeleteProjectRoleBinding(
    const names::ProjectRoleBindingName& binding) {
  pj::DeleteRoleBindingRequest req;
  req.set_name(binding.String());
  TRY(client_.call(&ad::AdminClient::DeleteProjectRoleBinding, req, "{}"));
  return {};
}

base::Result<Page<og::RoleBinding>> Admin::AdminListOrganizationRoleBindings(
    const names::OrganizationName& organization, const std::string& pageToken) {
  og::ListRoleBindingsRequest req;
  req.set_parent(organization.String());
  req.set_page_token(pageToken);
  auto reply = TRY(client_.call(&ad::AdminClient::ListOrganizationRoleBindings, req, "{}"));
  return Page<og::RoleBinding>{toVector(std::move(*reply.mutable_role_bindings())),
                               reply.next_page_token()};
}

// Mirrors AdminCreateProjectRoleBinding with the organizations API's messages: the role is the
// parent and the principal is the only field set on the binding.
base::Result<void> Admin::AdminCreateOrganizationRoleBinding(
    const names::OrganizationRoleName& role, const std::string& principal) {
  og::CreateRoleBindingRequest req;
  req.set_parent(role.String());
  req.mutable_role_binding()->set_principal(principal);
  TRY(client_.call(&ad::AdminClient::CreateOrganizationRoleBinding, req, "{}"));
  return {};
}

base::Result<void> Admin::AdminDeleteOrganizationRoleBinding(
    const names::OrganizationRoleBindingName& binding) {
  og::DeleteRoleBindingRequest req;
  req.set_name(binding.String());
  TRY(client_.call(&ad::AdminClient::DeleteOrganizationRoleBinding, req, "{}"));
  return {};
}

// Finding no domain is a success with an empty optional, so callers must tell three outcomes
// apart: an error, nothing found, and a domain. If the reply lists several, the first is returned
// and the others are dropped.
base::Result<std::optional<og::AuthenticationDomain>> Admin::AdminFindOrgAuthDomainByEmailDomain(
    const std::string& emailDomain) {
  ad::FindAuthenticationDomainsRequest req;
  req.set_email_domain(emailDomain);
  auto reply = TRY(client_.call(&ad::AdminClient::FindAuthenticationDomains, req, "{}"));
  // Has to come before the access to element 0, which is not valid on an empty list.
  if (reply.domains().empty()) return std::nullopt;
  return std::move(*reply.mutable_domains(0));
}

base::Result<std::vector<og::AuthenticationDomain>> Admin::AdminListOrgAuthDomains(
    const names::OrganizationName& organization) {
  og::ListAuthenticationDomainsRequest req;
  req.set_parent(organization.String());
  auto reply = TRY(client_.call(&ad::AdminClient::ListAuthenticationDomains, req, "{}"));
  return toVector(std::move(*reply.mutable_domains()));
}

base::Result<void> Admin::AdminVerifyOrgAuthDomain(
    const names::OrganizationAuthDomainName& domain) {
  ad::VerifyAuthenticationDomainRequest req;
  req.set_name(domain.String());
  TRY(client_.call(&ad::AdminClient::VerifyAuthenticationDomain, req, "{}"));
  return {};
}

base::Result<void> Admin::AdminRemoveOrgAuthDomain(
    const names::OrganizationAuthDomainName& domain) {
  og::DeleteAuthenticationDomainRequest req;
  req.set_name(domain.String());
  TRY(client_.call(&ad::AdminClient::DeleteAuthenticationDomain, req, "{}"));
  return {};
}

// As in AdminListUsers, one filter at most is sent: name wins over parent, and parent over
// namePrefix. With all three empty no filter is set.
base::Result<Page<ad::Secret>> Admin::AdminListSecrets(const std::string& name,
                                                       const std::string& parent,
                                                       const std::string& namePrefix,
                                                       const std::string& pageToken) {
  ad::ListSecretsRequest req;
  req.set_page_token(pageToken);
  if (!name.empty())
    req.set_name(name);
  else if (!parent.empty())
    req.set_parent(parent);
  else if (!namePrefix.empty())
    req.set_name_prefix(namePrefix);
  auto reply = TRY(client_.call(&ad::AdminClient::ListSecrets, req, "{}"));
  return Page<ad::Secret>{toVector(std::move(*reply.mutable_secrets())), reply.next_page_token()};
}

base::Result<ad::SystemConfig> Admin::AdminGetSystemConfig() {
  // The braces stand for an empty request. They take no part in type deduction, so the request
  // type comes from the member pointer alone.
  return client_.call(&ad::AdminClient::GetSystemConfig, {}, "{}");
}

}  // namespace tovra::client
