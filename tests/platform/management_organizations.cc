// Organizations: members, invitations and authentication domains.
#include <google/protobuf/empty.pb.h>

#include "tests/platform/management_state.h"

namespace tests::platform::management {
namespace {

using google::protobuf::Empty;

std::string method(std::string_view name) {
  return "/tovra.organizations.v1alpha.Organizations/" + std::string(name);
}

// The organization a name below "organizations/{id}" belongs to.
std::string organizationOf(const std::string& name) { return prefix(name, 2); }

// Copies the field at `path` of an update mask ("email_domain", "oidc" or
// "oidc.<field>") from `from` to `to`; false for a path no domain has.
bool applyDomainPath(og::AuthenticationDomain& to, const og::AuthenticationDomain& from,
                     const std::string& path) {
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

void registerOrganizations(Registry& r, State& s) {
  // The caller and the organization of `name` that the caller belongs to.
  auto open = [&s](const CallInfo& call, const std::string& name, Status& st) -> Organization* {
    const Token* who = s.authed(call, st);
    if (!who) return nullptr;
    return s.organizationFor(organizationOf(name), *who, st);
  };

  r.unary<og::ListOrganizationsRequest, og::ListOrganizationsResponse>(
      method("ListOrganizations"), [&s](const og::ListOrganizationsRequest&, const CallInfo& call,
                                        og::ListOrganizationsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        const Token* who = s.authed(call, st);
        if (!who) return st;
        for (const Organization& o : s.organizations) {
          og::OrganizationAndRoles item;
          for (const og::RoleBinding& b : o.bindings)
            if (b.principal() == who->principal) item.add_role(segments(b.name())[3]);
          if (item.role().empty()) continue;
          *item.mutable_organization() = o.organization;
          *out.add_organizations() = std::move(item);
        }
        return Status{};
      });

  r.unary<og::GetOrganizationRequest, og::Organization>(
      method("GetOrganization"), [&s, open](const og::GetOrganizationRequest& req,
                                            const CallInfo& call, og::Organization& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.name(), st);
        if (!o) return st;
        out = o->organization;
        for (const auto& d : o->domains) *out.add_auth_domains() = d;
        return Status{};
      });

  r.unary<og::CreateOrganizationInvitationRequest, Empty>(
      method("CreateOrganizationInvitation"),
      [&s, open](const og::CreateOrganizationInvitationRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.organization_name(), st);
        if (!o) return st;
        if (req.email().empty()) return Status{InvalidArgument, "an email is required"};
        for (const auto& i : o->invitations)
          if (i.email() == req.email()) return Status{AlreadyExists, "already invited"};
        og::Invitation inv;
        inv.set_id(s.newId("i"));
        inv.set_email(req.email());
        inv.set_role(req.role());
        setTime(inv.mutable_created_at(), std::chrono::system_clock::now());
        o->invitations.push_back(std::move(inv));
        return Status{};
      });

  r.unary<og::ListPendingInvitationsRequest, og::ListPendingInvitationsResponse>(
      method("ListPendingInvitations"),
      [&s, open](const og::ListPendingInvitationsRequest& req, const CallInfo& call,
                 og::ListPendingInvitationsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.organization_name(), st);
        if (!o) return st;
        return page(o->invitations, req.page_size() ? req.page_size() : s.pageSize,
                    req.page_token(), out.mutable_pending_invitations(),
                    out.mutable_next_page_token());
      });

  r.unary<og::CancelOrganizationInvitationByEmailRequest, Empty>(
      method("CancelOrganizationInvitationByEmail"),
      [&s, open](const og::CancelOrganizationInvitationByEmailRequest& req, const CallInfo& call,
                 Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.organization_name(), st);
        if (!o) return st;
        auto& all = o->invitations;
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const og::Invitation& i) { return i.email() == req.email(); });
        if (it == all.end()) return Status{NotFound, "no pending invitation for " + req.email()};
        all.erase(it);
        return Status{};
      });

  r.unary<og::ListAuthenticationDomainsRequest, og::ListAuthenticationDomainsResponse>(
      method("ListAuthenticationDomains"),
      [&s, open](const og::ListAuthenticationDomainsRequest& req, const CallInfo& call,
                 og::ListAuthenticationDomainsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.parent(), st);
        if (!o) return st;
        return page(o->domains, req.page_size() ? req.page_size() : s.pageSize, req.page_token(),
                    out.mutable_domains(), out.mutable_next_page_token());
      });

  r.unary<og::CreateAuthenticationDomainRequest, og::AuthenticationDomain>(
      method("CreateAuthenticationDomain"),
      [&s, open](const og::CreateAuthenticationDomainRequest& req, const CallInfo& call,
                 og::AuthenticationDomain& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.parent(), st);
        if (!o) return st;
        if (req.authentication_domain().email_domain().empty())
          return Status{InvalidArgument, "an email domain is required"};
        out = req.authentication_domain();
        std::string id = s.newId("d");
        out.set_name(o->organization.name() + "/domains/" + id);
        out.set_domain_verification_data("tovra-verification=" + id);
        o->domains.push_back(out);
        return Status{};
      });

  r.unary<og::UpdateAuthenticationDomainRequest, og::AuthenticationDomain>(
      method("UpdateAuthenticationDomain"),
      [&s, open](const og::UpdateAuthenticationDomainRequest& req, const CallInfo& call,
                 og::AuthenticationDomain& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.name(), st);
        if (!o) return st;
        for (og::AuthenticationDomain& d : o->domains) {
          if (d.name() != req.name()) continue;
          // Checked whole before anything changes, so a bad path changes nothing.
          og::AuthenticationDomain updated = d;
          for (const std::string& path : req.update_mask().paths())
            if (!applyDomainPath(updated, req.authentication_domain(), path))
              return Status{InvalidArgument, "cannot update " + path};
          d = updated;
          out = d;
          return Status{};
        }
        return Status{NotFound, "domain " + req.name() + " not found"};
      });

  r.unary<og::DeleteAuthenticationDomainRequest, Empty>(
      method("DeleteAuthenticationDomain"),
      [&s, open](const og::DeleteAuthenticationDomainRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.name(), st);
        if (!o) return st;
        return eraseNamed(o->domains, req.name(), "domain");
      });

  r.unary<og::ListRoleBindingsRequest, og::ListRoleBindingsResponse>(
      method("ListRoleBindings"),
      [&s, open](const og::ListRoleBindingsRequest& req, const CallInfo& call,
                 og::ListRoleBindingsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.parent(), st);
        if (!o) return st;
        return page(o->bindings, req.page_size() ? req.page_size() : s.pageSize, req.page_token(),
                    out.mutable_role_bindings(), out.mutable_next_page_token());
      });

  r.unary<og::CreateRoleBindingRequest, og::RoleBinding>(
      method("CreateRoleBinding"), [&s, open](const og::CreateRoleBindingRequest& req,
                                              const CallInfo& call, og::RoleBinding& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.parent(), st);
        if (!o) return st;
        if (segments(req.parent()).size() != 4)
          return Status{InvalidArgument, "not a role: " + req.parent()};
        const std::string& principal = req.role_binding().principal();
        if (!s.knownPrincipal(principal)) return Status{NotFound, "no principal " + principal};
        out = newBinding<og::RoleBinding>(s, req.parent() + "/bindings/" + s.newId("b"), principal);
        o->bindings.push_back(out);
        return Status{};
      });

  r.unary<og::DeleteRoleBindingRequest, Empty>(
      method("DeleteRoleBinding"),
      [&s, open](const og::DeleteRoleBindingRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Organization* o = open(call, req.name(), st);
        if (!o) return st;
        return eraseNamed(o->bindings, req.name(), "role binding");
      });
}

}  // namespace tests::platform::management
