// Organizations, their invitations, authentication domains and role bindings.
#include "cli/internal/client/calls.h"
#include "cli/internal/client/paging.h"
#include "tovra/organizations/v1alpha/organizations.tovra.pb.h"

namespace tovra::client {

namespace org = organizations::v1alpha;

base::Result<void> Client::CreateOrganizationInvitation(const names::OrganizationName& organization,
                                                        const std::string& email,
                                                        const std::string& role) {
  auto ctx = TRY(authedContext());
  org::CreateOrganizationInvitationRequest req;
  req.set_organization_name(organization.String());
  req.set_email(email);
  req.set_role(role);
  auto reply = organizationsClient_->CreateOrganizationInvitation(ctx, req);
  if (!reply) return failv(reply.error(), "unable to create invitation: {}");
  return {};
}

base::Result<std::vector<org::OrganizationAndRoles>> Client::ListOrganizations() {
  auto ctx = TRY(authedContext());
  auto reply = organizationsClient_->ListOrganizations(ctx, {});
  if (!reply) return failv(reply.error(), "unable to list organizations: {}");
  return toVector(std::move(*reply->mutable_organizations()));
}

base::Result<org::Organization> Client::GetOrganization(
    const names::OrganizationName& organization) {
  auto ctx = TRY(authedContext());
  org::GetOrganizationRequest req;
  req.set_name(organization.String());
  auto reply = organizationsClient_->GetOrganization(ctx, req);
  if (!reply)
    return failv(reply.error(), "unable to retrieve information on organization {}: {}",
                 organization.ID());
  return std::move(*reply);
}

base::Result<Page<org::Invitation>> Client::ListPendingInvitations(
    const names::OrganizationName& organization, const std::string& pageToken) {
  auto ctx = TRY(authedContext());
  org::ListPendingInvitationsRequest req;
  req.set_organization_name(organization.String());
  req.set_page_size(30);
  req.set_page_token(pageToken);
  auto reply = organizationsClient_->ListPendingInvitations(ctx, req);
  if (!reply)
    return failv(reply.error(), "unable to list pending organization invitations {}: {}",
                 organization.String());
  return Page<org::Invitation>{toVector(std::move(*reply->mutable_pending_invitations())),
                               reply->next_page_token()};
}

base::Result<void> Client::CancelPendingInvitationByEmail(
    const names::OrganizationName& organization, const std::string& email) {
  auto ctx = TRY(authedContext());
  org::CancelOrganizationInvitationByEmailRequest req;
  req.set_organization_name(organization.String());
  req.set_email(email);
  auto reply = organizationsClient_->CancelOrganizationInvitationByEmail(ctx, req);
  if (!reply)
    return failv(reply.error(),
                 "Unable to cancel pending organization invitation for email {}. Invitation may "
                 "have expired or been accepted already: {}",
                 email);
  return {};
}

base::Result<std::vector<org::AuthenticationDomain>> Client::ListOrganizationAuthDomains(
    const names::OrganizationName& organization) {
  auto ctx = TRY(authedContext());
  org::ListAuthenticationDomainsRequest req;
  req.set_parent(organization.String());
  req.set_page_size(30);
  auto reply = organizationsClient_->ListAuthenticationDomains(ctx, req);
  if (!reply)
    return failw(std::move(reply).error(),
                 "unable to list organization authentication domains: {}");
  return toVector(std::move(*reply->mutable_domains()));
}

base::Result<org::AuthenticationDomain> Client::AddOrganizationAuthDomain(
    const names::OrganizationName& organization, const org::AuthenticationDomain& domain) {
  auto ctx = TRY(authedContext());
  org::CreateAuthenticationDomainRequest req;
  req.set_parent(organization.String());
  *req.mutable_authentication_domain() = domain;
  auto reply = organizationsClient_->CreateAuthenticationDomain(ctx, req);
  if (!reply)
    return failw(std::move(reply).error(),
                 "unable to create organization authentication domain: {}");
  return std::move(*reply);
}

base::Result<org::AuthenticationDomain> Client::UpdateOrganizationAuthDomain(
    const org::AuthenticationDomain& domain, const google::protobuf::FieldMask& mask) {
  auto ctx = TRY(authedContext());
  org::UpdateAuthenticationDomainRequest req;
  req.set_name(domain.name());
  *req.mutable_authentication_domain() = domain;
  *req.mutable_update_mask() = mask;
  auto reply = organizationsClient_->UpdateAuthenticationDomain(ctx, req);
  if (!reply)
    return failw(std::move(reply).error(),
                 "unable to update organization authentication domain: {}");
  return std::move(*reply);
}

base::Result<void> Client::RemoveOrganizationAuthDomain(
    const names::OrganizationAuthDomainName& domain) {
  auto ctx = TRY(authedContext());
  org::DeleteAuthenticationDomainRequest req;
  req.set_name(domain.String());
  auto reply = organizationsClient_->DeleteAuthenticationDomain(ctx, req);
  if (!reply)
    return failw(std::move(reply).error(),
                 "unable to delete organization authentication domain: {}");
  return {};
}

base::Result<Page<org::RoleBinding>> Client::ListOrganizationRoleBindings(
    const names::OrganizationName& organization, const std::string& pageToken) {
  auto ctx = TRY(authedContext());
  org::ListRoleBindingsRequest req;
  req.set_parent(organization.String());
  req.set_page_token(pageToken);
  auto reply = organizationsClient_->ListRoleBindings(ctx, req);
  if (!reply)
    return failv(reply.error(), "unable to list users in the organization {}: {}",
                 organization.String());
  return Page<org::RoleBinding>{toVector(std::move(*reply->mutable_role_bindings())),
                                reply->next_page_token()};
}

base::Result<org::RoleBinding> Client::CreateOrganizationRoleBinding(
    const names::OrganizationRoleName& role, const std::string& principal) {
  auto ctx = TRY(authedContext());
  org::CreateRoleBindingRequest req;
  req.set_parent(role.String());
  req.mutable_role_binding()->set_principal(principal);
  auto reply = organizationsClient_->CreateRoleBinding(ctx, req);
  if (!reply) return failw(std::move(reply).error(), "unable to create role binding: {}");
  return std::move(*reply);
}

base::Result<void> Client::DeleteOrganizationRoleBinding(
    const names::OrganizationName& organization, const std::string& bindingId) {
  // The delete's deadline runs from here, across the search.
  auto ctx = TRY(authedContext());
  std::optional<org::RoleBinding> match;
  PageWalk walk;
  std::string pageToken;
  do {
    auto page = TRY(ListOrganizationRoleBindings(organization, pageToken));
    for (org::RoleBinding& b : page.items) {
      if (names::OrganizationRoleBinding(b.name()).ID() == bindingId) {
        match = std::move(b);
        break;
      }
    }
    pageToken = page.nextPageToken;
  } while (!match && walk.next(pageToken));
  if (!match) return base::failf("role binding not found: {}", bindingId);

  org::DeleteRoleBindingRequest req;
  req.set_name(match->name());
  auto reply = organizationsClient_->DeleteRoleBinding(ctx, req);
  if (!reply) return failw(std::move(reply).error(), "unable to delete role binding: {}");
  return {};
}

}  // namespace tovra::client
