// Organizations: members, invitations and authentication domains.
#include <google/protobuf/empty.pb.h>

#include "tests/platform/management_state.h"

namespace tests::platform::management {
namespace {

using google::protobuf::Empty;

// Serves the methods by which signed-in callers work on organizations held in State.
// ListOrganizations goes through signedIn, as it concerns no single organization; the others go
// through inOrganization, which takes an accessor for the name in the request and gives the
// handler the Organization to work on. Handlers change that object in place, so later calls see
// the result. Bindings and domains are addressed by names that begin with the organization's name,
// invitations by their e-mail address.
std::string organizationsMethod(std::string_view name) {
  return "/tovra.organizations.v1alpha.Organizations/" + std::string(name);
}

// Copies the field at `path` of an update mask ("email_domain", "oidc" or
// "oidc.<field>") from `from` to `to`; false for a path no domain has.
bool applyDomainPath(og::AuthenticationDomain& to, const og::AuthenticationDomain& from,
                     const std::string& path) {
  // If `from` has no provider, this is protobuf's default instance with empty fields, so a path
  // such as "oidc.issuer" then clears the field in `to`. In the other direction mutable_oidc()
  // creates the provider if `to` has none yet, which lets a single field be set on a domain
  // without one.
  const og::OIDCAuthenticationProvider& src = from.oidc();
  if (path == "email_domain")
    to.set_email_domain(from.email_domain());
  else if (path == "oidc")
    *to.mutable_oidc() = src;
  else if (path == "oidc.issuer")
    to.mutable_oidc()->set_issuer(src.issuer());
  else if (path == "oidc.client_id")
    to.mutable_oidc()->set_client_id(src.client_id());
  else if (path == "oidc.groups_claim")
    to.mutable_oidc()->set_groups_claim(src.groups_claim());
  else if (path == "oidc.scopes")
    *to.mutable_oidc()->mutable_scopes() = src.scopes();
  else if (path == "oidc.client_secret")
    to.mutable_oidc()->set_client_secret(src.client_secret());
  else if (path == "oidc.authentication_method")
    to.mutable_oidc()->set_authentication_method(src.authentication_method());
  else
    return false;
  return true;
}

}  // namespace

// `s` is captured by reference in several handlers and must outlive them.
void registerOrganizations(Registry& r, State& s) {
  signedIn<og::ListOrganizationsRequest, og::ListOrganizationsResponse>(
      r, s, organizationsMethod("ListOrganizations"),
      [&s](const og::ListOrganizationsRequest&, const Token& who,
           og::ListOrganizationsResponse& out) {
        for (const Organization& o : s.organizations) {
          og::OrganizationAndRoles item;
          // The role is read from the binding's name: in
          // "organizations/o1/roles/admin/bindings/b2" segment 3 is "admin". This relies on
          // CreateRoleBinding accepting only parents of four segments. Bindings count if they name
          // the caller directly.
          for (const og::RoleBinding& b : o.bindings)
            if (b.principal() == who.principal) item.add_role(segments(b.name())[3]);
          // A caller without a role in the organization does not get to see it in the list.
          if (item.role().empty()) continue;
          *item.mutable_organization() = o.organization;
          *out.add_organizations() = std::move(item);
        }
        return Status{};
      });

  inOrganization<og::GetOrganizationRequest, og::Organization>(
      r, s, organizationsMethod("GetOrganization"), &og::GetOrganizationRequest::name,
      [](const og::GetOrganizationRequest&, Organization& o, og::Organization& out) {
        // The domains are kept beside the organization's message and not in it, so they are added
        // to the copy in the reply and the stored message stays as it is.
        out = o.organization;
        for (const auto& d : o.domains) *out.add_auth_domains() = d;
        return Status{};
      });

  inOrganization<og::CreateOrganizationInvitationRequest, Empty>(
      r, s, organizationsMethod("CreateOrganizationInvitation"),
      &og::CreateOrganizationInvitationRequest::organization_name,
      [&s](const og::CreateOrganizationInvitationRequest& req, Organization& o, Empty&) {
        if (req.email().empty()) return Status{InvalidArgument, "an email is required"};
        // One invitation per address is the rule here, since cancelling goes by address and erases
        // a single entry. Addresses are compared exactly, so a different case counts as a
        // different address.
        for (const auto& i : o.invitations)
          if (i.email() == req.email()) return Status{AlreadyExists, "already invited"};
        og::Invitation inv;
        inv.set_id(s.newID("i"));
        inv.set_email(req.email());
        inv.set_role(req.role());
        setTime(inv.mutable_created_at(), std::chrono::system_clock::now());
        o.invitations.push_back(std::move(inv));
        return Status{};
      });

  inOrganization<og::ListPendingInvitationsRequest, og::ListPendingInvitationsResponse>(
      r, s, organizationsMethod("ListPendingInvitations"),
      &og::ListPendingInvitationsRequest::organization_name,
      [&s](const og::ListPendingInvitationsRequest& req, Organization& o,
           og::ListPendingInvitationsResponse& out) {
        return s.page(o.invitations, req, out.mutable_pending_invitations(), out);
      });

  inOrganization<og::CancelOrganizationInvitationByEmailRequest, Empty>(
      r, s, organizationsMethod("CancelOrganizationInvitationByEmail"),
      &og::CancelOrganizationInvitationByEmailRequest::organization_name,
      [](const og::CancelOrganizationInvitationByEmailRequest& req, Organization& o, Empty&) {
        auto& all = o.invitations;
        // The address identifies the invitation, and the first match is enough because
        // CreateOrganizationInvitation refuses duplicates. Once cancelled, the address can be
        // invited again.
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const og::Invitation& i) { return i.email() == req.email(); });
        if (it == all.end()) return Status{NotFound, "no pending invitation for " + req.email()};
        all.erase(it);
        return Status{};
      });

  inOrganization<og::ListAuthenticationDomainsRequest, og::ListAuthenticationDomainsResponse>(
      r, s, organizationsMethod("ListAuthenticationDomains"),
      &og::ListAuthenticationDomainsRequest::parent,
      [&s](const og::ListAuthenticationDomainsRequest& req, Organization& o,
           og::ListAuthenticationDomainsResponse& out) {
        return s.page(o.domains, req, out.mutable_domains(), out);
      });

  inOrganization<og::CreateAuthenticationDomainRequest, og::AuthenticationDomain>(
      r, s, organizationsMethod("CreateAuthenticationDomain"),
      &og::CreateAuthenticationDomainRequest::parent,
      [&s](const og::CreateAuthenticationDomainRequest& req, Organization& o,
           og::AuthenticationDomain& out) {
        if (req.authentication_domain().email_domain().empty())
          return Status{InvalidArgument, "an email domain is required"};
        // The request's domain is copied first and the name and verification data are set over it,
        // so values sent for these two have no effect. With the id "d5" in "organizations/o1" the
        // name is "organizations/o1/domains/d5", and the verification data ends in the same "d5".
        out = req.authentication_domain();
        std::string id = s.newID("d");
        out.set_name(o.organization.name() + "/domains/" + id);
        out.set_domain_verification_data("tovra-verification=" + id);
        // The domain is stored with its verification data, which means unverified until
        // VerifyAuthenticationDomain clears it.
        o.domains.push_back(out);
        return Status{};
      });

  inOrganization<og::UpdateAuthenticationDomainRequest, og::AuthenticationDomain>(
      r, s, organizationsMethod("UpdateAuthenticationDomain"),
      &og::UpdateAuthenticationDomainRequest::name,
      [](const og::UpdateAuthenticationDomainRequest& req, Organization& o,
         og::AuthenticationDomain& out) {
        for (og::AuthenticationDomain& d : o.domains) {
          if (d.name() != req.name()) continue;
          // Checked whole before anything changes, so a bad path changes nothing.
          og::AuthenticationDomain updated = d;
          // Paths are applied in their order to the copy. The name and the verification data have
          // no path in applyDomainPath, so an update that touches them is refused; an empty mask
          // changes nothing and returns the domain as it is.
          for (const std::string& path : req.update_mask().paths())
            if (!applyDomainPath(updated, req.authentication_domain(), path))
              return Status{InvalidArgument, "cannot update " + path};
          d = updated;
          out = d;
          return Status{};
        }
        // Only the domains of the organization that the name led to are searched, so this is also
        // the answer for a domain deleted before.
        return Status{NotFound, "domain " + req.name() + " not found"};
      });

  inOrganization<og::DeleteAuthenticationDomainRequest, Empty>(
      r, s, organizationsMethod("DeleteAuthenticationDomain"),
      &og::DeleteAuthenticationDomainRequest::name,
      [](const og::DeleteAuthenticationDomainRequest& req, Organization& o, Empty&) {
        return eraseNamed(o.domains, req.name(), "domain");
      });

  inOrganization<og::ListRoleBindingsRequest, og::ListRoleBindingsResponse>(
      r, s, organizationsMethod("ListRoleBindings"), &og::ListRoleBindingsRequest::parent,
      [&s](const og::ListRoleBindingsRequest& req, Organization& o,
           og::ListRoleBindingsResponse& out) {
        return s.page(o.bindings, req, out.mutable_role_bindings(), out);
      });

  inOrganization<og::CreateRoleBindingRequest, og::RoleBinding>(
      r, s, organizationsMethod("CreateRoleBinding"), &og::CreateRoleBindingRequest::parent,
      [&s](const og::CreateRoleBindingRequest& req, Organization& o, og::RoleBinding& out) {
        // The parent must have the form "organizations/o1/roles/admin". ListOrganizations takes
        // segment 3 of the binding's name without a check of its own, so a shorter parent must not
        // get through.
        if (segments(req.parent()).size() != 4)
          return Status{InvalidArgument, "not a role: " + req.parent()};
        const std::string& principal = req.role_binding().principal();
        if (!s.knownPrincipal(principal)) return Status{NotFound, "no principal " + principal};
        // The stored binding is built from the parent, a new id and the principal; nothing else is
        // taken from the binding in the request.
        out = newBinding<og::RoleBinding>(s, req.parent() + "/bindings/" + s.newID("b"), principal);
        o.bindings.push_back(out);
        return Status{};
      });

  inOrganization<og::DeleteRoleBindingRequest, Empty>(
      r, s, organizationsMethod("DeleteRoleBinding"), &og::DeleteRoleBindingRequest::name,
      [](const og::DeleteRoleBindingRequest& req, Organization& o, Empty&) {
        // The name is compared in full, role included, so the right id under another role does not
        // delete the binding.
        return eraseNamed(o.bindings, req.name(), "role binding");
      });
}

}  // namespace tests::platform::management
