/*
 * Carries out organization management as calls to the organizations service. A typical method
 * copies its arguments into a request message, sends it through the shared client_ with a message
 * template for failures, and returns the reply or, through TRY, the error. Listings leave the
 * reply as plain vectors, and the paged ones add the token of the next page. Deleting a role
 * binding builds on this: it walks the paged listing to turn a short ID into a full name, then
 * deletes by that name.
 */
#include "cli/internal/client/organizations.h"

#include "cli/internal/client/calls.h"
#include "cli/internal/client/paging.h"
#include "tovra/organizations/v1alpha/organizations.tovra.pb.h"

namespace tovra::client {

namespace org = organizations::v1alpha;

// Success carries no value, since the reply is dropped. Email and role are passed on as given,
// without a check here.
base::Result<void> Organizations::CreateOrganizationInvitation(
    const names::OrganizationName& organization, const std::string& email,
    const std::string& role) {
  org::CreateOrganizationInvitationRequest req;
  req.set_organization_name(organization.String());
  req.set_email(email);
  req.set_role(role);
  TRY(client_.call(&org::OrganizationsClient::CreateOrganizationInvitation, req,
                   "unable to create invitation: {}"));
  return {};
}

base::Result<std::vector<org::OrganizationAndRoles>> Organizations::ListOrganizations() {
  // The empty braces make a default request, as there is no argument to narrow the listing.
  auto reply = TRY(client_.call(&org::OrganizationsClient::ListOrganizations, {},
                                "unable to list organizations: {}"));
  return toVector(std::move(*reply.mutable_organizations()));
}

base::Result<org::Organization> Organizations::GetOrganization(
    const names::OrganizationName& organization) {
  org::GetOrganizationRequest req;
  req.set_name(organization.String());
  // The request carries the full name, while the message shows the short ID. The second
  // placeholder is left for the error of the call.
  return client_.call(&org::OrganizationsClient::GetOrganization, req,
                      "unable to retrieve information on organization {}: {}", organization.ID());
}

// Fetches a single page. An empty pageToken asks for the first one; to go on, pass the
// nextPageToken of the page before.
base::Result<Page<org::Invitation>> Organizations::ListPendingInvitations(
    const names::OrganizationName& organization, const std::string& pageToken) {
  org::ListPendingInvitationsRequest req;
  req.set_organization_name(organization.String());
  req.set_page_size(30);
  req.set_page_token(pageToken);
  auto reply = TRY(client_.call(&org::OrganizationsClient::ListPendingInvitations, req,
                                "unable to list pending organization invitations {}: {}",
                                organization.String()));
  // Moving the invitations out touches only that field of the reply, so the token read after it is
  // still intact.
  return Page<org::Invitation>{toVector(std::move(*reply.mutable_pending_invitations())),
                               reply.next_page_token()};
}

base::Result<void> Organizations::CancelPendingInvitationByEmail(
    const names::OrganizationName& organization, const std::string& email) {
  org::CancelOrganizationInvitationByEmailRequest req;
  req.set_organization_name(organization.String());
  req.set_email(email);
  TRY(client_.call(&org::OrganizationsClient::CancelOrganizationInvitationByEmail, req,
                   "Unable to cancel pending organization invitation for email {}. Invitation may "
                   "have expired or been accepted already: {}",
                   email));
  return {};
}

base::Result<std::vector<org::AuthenticationDomain>> Organizations::ListOrganizationAuthDomains(
    const names::OrganizationName& organization) {
  org::ListAuthenticationDomainsRequest req;
  req.set_parent(organization.String());
  req.set_page_size(30);
  auto reply = TRY(client_.call(&org::OrganizationsClient::ListAuthenticationDomains, req,
                                "unable to list organization authentication domains: {}"));
  return toVector(std::move(*reply.mutable_domains()));
}

// The organization travels as the parent, beside the domain and not inside it. The caller's domain
// is copied, and the result is the domain as the server returns it.
base::Result<org::AuthenticationDomain> Organizations::AddOrganizationAuthDomain(
    const names::OrganizationName& organization, const org::AuthenticationDomain& domain) {
  org::CreateAuthenticationDomainRequest req;
  req.set_parent(organization.String());
  *req.mutable_authentication_domain() = domain;
  return client_.call(&org::OrganizationsClient::CreateAuthenticationDomain, req,
                      "unable to create organization authentication domain: {}");
}

// No organization is passed, because the domain's own name says which one to change. It must
// therefore be filled in, and the mask must name the fields meant to change.
base::Result<org::AuthenticationDomain> Organizations::UpdateOrganizationAuthDomain(
    const org::AuthenticationDomain& domain, const google::protobuf::FieldMask& mask) {
  org::UpdateAuthenticationDomainRequest req;
  req.set_name(domain.name());
  *req.mutable_authentication_domain() = domain;
  *req.mutable_update_mask() = mask;
  return client_.call(&org::OrganizationsClient::UpdateAuthenticationDomain, req,
                      "unable to update organization authentication domain: {}");
}

base::Result<void> Organizations::RemoveOrganizationAuthDomain(
    const names::OrganizationAuthDomainName& domain) {
  org::DeleteAuthenticationDomainRequest req;
  req.set_name(domain.String());
  TRY(client_.call(&org::OrganizationsClient::DeleteAuthenticationDomain, req,
                   "unable to delete organization authentication domain: {}"));
  return {};
}

base::Result<Page<org::RoleBinding>> Organizations::ListOrganizationRoleBindings(
    const names::OrganizationName& organization, const std::string& pageToken) {
  org::ListRoleBindingsRequest req;
  req.set_parent(organization.String());
  req.set_page_token(pageToken);
  auto reply =
      TRY(client_.call(&org::OrganizationsClient::ListRoleBindings, req,
                       "unable to list users in the organization {}: {}", organization.String()));
  return Page<org::RoleBinding>{toVector(std::move(*reply.mutable_role_bindings())),
                                reply.next_page_token()};
}

// The parent is the role, not the organization: the binding itself carries only the principal, so
// the role has to come from the name.
base::Result<org::RoleBinding> Organizations::CreateOrganizationRoleBinding(
    const names::OrganizationRoleName& role, const std::string& principal) {
  org::CreateRoleBindingRequest req;
  req.set_parent(role.String());
  req.mutable_role_binding()->set_principal(principal);
  return client_.call(&org::OrganizationsClient::CreateRoleBinding, req,
                      "unable to create role binding: {}");
}

base::Result<void> Organizations::DeleteOrganizationRoleBinding(
    const names::OrganizationName& organization, const std::string& bindingID) {
  // The delete's deadline runs from here, across the search.
  auto ctx = TRY(client_.authedContext());
  std::optional<org::RoleBinding> match;
  PageWalk walk;
  std::string pageToken;
  do {
    auto page = TRY(ListOrganizationRoleBindings(organization, pageToken));
    for (org::RoleBinding& b : page.items) {
      // Bindings carry full names while the caller gives the short ID, so each name is parsed
      // before the comparison.
      if (names::OrganizationRoleBinding(b.name()).ID() == bindingID) {
        // The binding is moved out because its page is destroyed at the end of this round. The
        // break leaves only the inner loop; the set match then ends the outer one.
        match = std::move(b);
        break;
      }
    }
    pageToken = page.nextPageToken;
  } while (!match && walk.next(pageToken));
  // Reached when the walk ended without a hit: after the last page, on a repeated token, or after
  // 1000 pages.
  if (!match) return base::failf("role binding not found: {}", bindingID);

  org::DeleteRoleBindingRequest req;
  req.set_name(match->name());
  TRY(client_.callIn(ctx, &org::OrganizationsClient::DeleteRoleBinding, req,
                     "unable to delete role binding: {}"));
  return {};
}

}  // namespace tovra::client
