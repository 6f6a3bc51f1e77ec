// Administration of system roles, users and their sign-in, role bindings, authentication
// domains, secrets and the system configuration.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include "tests/platform/management_admin.h"

namespace tests::platform::management {
namespace {

using google::protobuf::Empty;

// Serves the administrators' methods from the State and AdminState that are passed in by
// reference, so a change made here is at once visible to the other handlers on the same State.
// registerAdminUsers hands administering one handler per method; a handler finds its target,
// returns an error Status if there is none, and otherwise changes the state or fills the reply.
// Lists are gathered by criteria first and then given to State::page. Users leave through
// adminView, which copies them field by field into the administrators' message type. Project and
// organization role bindings share the bindingHandlers template.
ad::User adminView(const us::User& u) {
  ad::User out;
  out.set_name(u.name());
  out.set_email(u.email());
  out.set_full_name(u.fullname());
  out.set_avatar(u.avatar());
  out.set_email_verified(u.email_verified());
  out.set_friendly_name(u.friendly_name());
  out.set_company(u.company());
  out.set_job_title(u.job_title());
  out.set_receive_email(u.receive_email());
  out.set_upgrade_plan_requested(u.upgrade_plan_requested());
  out.set_onboarding_completed(u.onboarding_completed());
  out.set_mfa_enabled(u.mfa_enabled());
  if (u.has_organization()) *out.mutable_organization() = u.organization();
  return out;
}

// A "%" of a pattern stands for any text; the rest must appear in order.
bool like(const std::string& text, const std::string& pattern) {
  // `at` is the place in the text just behind the last piece found, so pieces cannot overlap or
  // swap. For "a%c" on "abc", "a" is found at 0 and "c" at 2, which matches; on "cab", "a" is
  // found at 1 and no "c" follows. The ends are not anchored: "b" alone matches "abc".
  size_t at = 0;
  // `start` may equal the pattern's size, as it does after a trailing "%". The piece is then empty
  // and is found at once, so "a%" matches wherever "a" does, and an empty pattern matches every
  // text.
  for (size_t start = 0; start <= pattern.size();) {
    size_t end = pattern.find('%', start);
    std::string piece = pattern.substr(start, end == std::string::npos ? end : end - start);
    size_t found = text.find(piece, at);
    if (found == std::string::npos) return false;
    at = found + piece.size();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

bool matches(State& s, const User& u, const ad::ListUsersRequest& req) {
  // A request carries one criterion at most, as a protobuf oneof, and this decides for a single
  // user whether it holds. The "like" cases take patterns, while the friendly name must be equal.
  switch (req.criteria_case()) {
    case ad::ListUsersRequest::kEmailLike:
      return like(u.user.email(), req.email_like());
    // The request has the bare project id, but State looks projects up by their full name, so "p1"
    // becomes "projects/p1". An unknown project gives an empty list and not an error.
    case ad::ListUsersRequest::kProjectId: {
      const Project* p = s.project("projects/" + req.project_id());
      return p && s.isMember(*p, u.user.name());
    }
    case ad::ListUsersRequest::kFriendlyName:
      return u.user.friendly_name() == req.friendly_name();
    case ad::ListUsersRequest::kFullNameLike:
      return like(u.user.fullname(), req.full_name_like());
    case ad::ListUsersRequest::kOwningOrganization: {
      const Organization* o = s.organization(req.owning_organization());
      return o && s.isMember(*o, u.user.name());
    }
    // Without a criterion the switch falls out to the final return, and every user is listed.
    case ad::ListUsersRequest::CRITERIA_NOT_SET:
      break;
  }
  return true;
}

// List, Create and Delete{kind}RoleBinding over the bindings that `bindingsOf` finds for a
// project or organization name.
template <class ListReq, class ListResp, class CreateReq, class Binding, class DeleteReq>
void bindingHandlers(Registry& r, State& s, const std::string& kind,
                     std::function<std::vector<Binding>*(const std::string&)> bindingsOf) {
  // The handlers run long after this function has returned, so they hold their own copy of
  // `bindingsOf`, while `s` is a reference and must outlive the registry's use of them. The vector
  // is looked up anew on each call, because a pointer kept between calls could dangle once the
  // state changes.
  administering<ListReq, ListResp>(
      r, s, adminMethod("List" + kind + "RoleBindings"),
      [&s, bindingsOf](const ListReq& req, const Token&, ListResp& out) {
        std::vector<Binding>* all = bindingsOf(req.parent());
        if (!all) return Status{NotFound, req.parent() + " not found"};
        return s.page(*all, req, out.mutable_role_bindings(), out);
      });
  administering<CreateReq, Binding>(
      r, s, adminMethod("Create" + kind + "RoleBinding"),
      [&s, bindingsOf](const CreateReq& req, const Token&, Binding& out) {
        // The parent is a role, such as "projects/p1/roles/owner". Its first two segments name the
        // owner of the bindings, and the count of four makes sure that a role follows, since the
        // binding's name is built on the parent.
        std::vector<Binding>* all = bindingsOf(prefix(req.parent(), 2));
        if (!all || segments(req.parent()).size() != 4)
          return Status{NotFound, "role " + req.parent() + " not found"};
        const std::string& principal = req.role_binding().principal();
        // A binding is only made for a principal that State::knownPrincipal accepts, that is a
        // known user or a group its organization declares.
        if (!s.knownPrincipal(principal)) return Status{NotFound, "no principal " + principal};
        out = newBinding<Binding>(s, req.parent() + "/bindings/" + s.newID("b"), principal);
        all->push_back(out);
        return Status{};
      });
  administering<DeleteReq, Empty>(
      r, s, adminMethod("Delete" + kind + "RoleBinding"),
      [bindingsOf](const DeleteReq& req, const Token&, Empty&) {
        // The name of a binding begins with its project or organization, so
        // "projects/p1/roles/owner/bindings/b3" leads to the bindings of "projects/p1". The full
        // name is then matched within that vector.
        std::vector<Binding>* all = bindingsOf(prefix(req.name(), 2));
        if (!all) return Status{NotFound, "role binding " + req.name() + " not found"};
        return eraseNamed(*all, req.name(), "role binding");
      });
}

}  // namespace

// `s` and `a` are captured by reference in the handlers and must live as long as these can be
// called.
void registerAdminUsers(Registry& r, State& s, AdminState& a) {
  // The user `name` for an administrator.
  auto open = [&s](const std::string& name, Status& st) -> User* {
    // `st` is written only when the user is missing, so callers test the pointer first and return
    // `st` when it is null. The pointer leads into the state itself: writing through it changes
    // the stored user.
    User* u = s.user(name);
    if (!u) st = {NotFound, "user " + name + " not found"};
    return u;
  };

  // System roles: a binding "systemroles/{role}/bindings/{userId}" per user with the role.
  administering<ad::ListSystemRoleBindingsRequest, ad::ListSystemRoleBindingsResponse>(
      r, s, adminMethod("ListSystemRoleBindings"),
      [&s](const ad::ListSystemRoleBindingsRequest& req, const Token&,
           ad::ListSystemRoleBindingsResponse& out) {
        // System role bindings are not stored as such. They are derived from the systemRoles of
        // each user, so a role that nobody holds gives an empty list, not an error.
        std::vector<std::string> seg = segments(req.parent());
        if (seg.size() != 2 || seg[0] != "systemroles")
          return Status{InvalidArgument, "not a system role: " + req.parent()};
        std::vector<ad::SystemRoleBinding> found;
        for (const auto& [name, u] : s.users) {
          if (std::find(u.systemRoles.begin(), u.systemRoles.end(), seg[1]) == u.systemRoles.end())
            continue;
          ad::SystemRoleBinding b;
          // The user's id serves as the binding's id, as a user holds a role once at most. For
          // "users/u7" and the parent "systemroles/admin" the name is
          // "systemroles/admin/bindings/u7", which DeleteSystemRoleBinding takes apart again.
          b.set_name(req.parent() + "/bindings/" + segments(name)[1]);
          b.set_user_name(name);
          b.set_email(u.user.email());
          b.set_friendly_name(u.user.friendly_name());
          b.set_mfa_enabled(u.user.mfa_enabled());
          found.push_back(std::move(b));
        }
        return s.page(found, req, out.mutable_role_bindings(), out);
      });

  administering<ad::CreateSystemRoleBindingRequest, ad::SystemRoleBinding>(
      r, s, adminMethod("CreateSystemRoleBinding"),
      [open](const ad::CreateSystemRoleBindingRequest& req, const Token&,
             ad::SystemRoleBinding& out) {
        Status st;
        std::vector<std::string> seg = segments(req.parent());
        // An empty role is refused here because it would otherwise be stored in systemRoles and
        // become part of a binding's name.
        if (seg.size() != 2 || seg[0] != "systemroles" || seg[1].empty())
          return Status{InvalidArgument, "not a system role: " + req.parent()};
        User* u = open(req.role_binding().user_name(), st);
        if (!u) return st;
        // Name and e-mail must belong to the same user, so a mistyped user name does not give the
        // role to someone else.
        if (u->user.email() != req.role_binding().email())
          return Status{InvalidArgument, "the e-mail is not the user's"};
        // Duplicates have to be kept out: DeleteSystemRoleBinding erases one entry only, and a
        // second one would leave the user with the role.
        if (std::find(u->systemRoles.begin(), u->systemRoles.end(), seg[1]) != u->systemRoles.end())
          return Status{AlreadyExists, "the user has the role " + seg[1] + " already"};
        u->systemRoles.push_back(seg[1]);
        // The reply is the binding as it was sent, with the name set afterwards so that a name in
        // the request has no effect.
        out = req.role_binding();
        out.set_name(req.parent() + "/bindings/" + segments(u->user.name())[1]);
        return Status{};
      });

  administering<ad::DeleteSystemRoleBindingRequest, Empty>(
      r, s, adminMethod("DeleteSystemRoleBinding"),
      [open](const ad::DeleteSystemRoleBindingRequest& req, const Token&, Empty&) {
        Status st;
        std::vector<std::string> seg = segments(req.name());
        if (seg.size() != 4 || seg[0] != "systemroles" || seg[2] != "bindings")
          return Status{InvalidArgument, "not a system role binding: " + req.name()};
        // "systemroles/admin/bindings/u7" is read backwards from how it was built: segment 3 gives
        // the user "users/u7" and segment 1 the role "admin" to take away.
        User* u = open("users/" + seg[3], st);
        if (!u) return st;
        auto it = std::find(u->systemRoles.begin(), u->systemRoles.end(), seg[1]);
        if (it == u->systemRoles.end())
          return Status{NotFound, "system role binding " + req.name() + " not found"};
        u->systemRoles.erase(it);
        return Status{};
      });

  // Users.
  administering<ad::ListUsersRequest, ad::ListUsersResponse>(
      r, s, adminMethod("ListUsers"),
      [&s](const ad::ListUsersRequest& req, const Token&, ad::ListUsersResponse& out) {
        // Filtering comes before paging, so pages are cut from the matching users only.
        std::vector<ad::User> found;
        for (const auto& [name, u] : s.users)
          if (matches(s, u, req)) found.push_back(adminView(u.user));
        return s.page(found, req, out.mutable_users(), out);
      });

  administering<ad::GetUserRequest, ad::User>(
      r, s, adminMethod("GetUser"),
      [open](const ad::GetUserRequest& req, const Token&, ad::User& out) {
        Status st;
        User* u = open(req.name(), st);
        if (!u) return st;
        out = adminView(u->user);
        return Status{};
      });

  administering<ad::DeleteUserRequest, Empty>(
      r, s, adminMethod("DeleteUser"),
      [&s, open](const ad::DeleteUserRequest& req, const Token&, Empty&) {
        Status st;
        // The user is looked up only to report a missing one; the pointer is not kept, as the
        // erase below would leave it dangling.
        if (!open(req.name(), st)) return st;
        s.users.erase(req.name());
        // Tokens are kept apart from users and would outlast the user. They are marked as revoked
        // and stay in the map, and the comparison uses the request's name because the user is gone
        // by now.
        for (auto& [value, t] : s.tokens)
          if (t.principal == req.name()) t.revoked = true;
        return Status{};
      });

  administering<ad::UpgradeUserRequest, Empty>(
      r, s, adminMethod("UpgradeUser"),
      [open](const ad::UpgradeUserRequest& req, const Token&, Empty&) {
        Status st;
        User* u = open(req.name(), st);
        if (!u) return st;
        // An upgrade answers a request by the user. Clearing the flag below completes it, so a
        // second call without a new request fails here.
        if (!u->user.upgrade_plan_requested())
          return Status{FailedPrecondition, req.name() + " has not asked for an upgrade"};
        u->user.set_upgrade_plan_requested(false);
        return Status{};
      });

  administering<ad::VerifyUserEmailRequest, Empty>(
      r, s, adminMethod("VerifyUserEmail"),
      [open](const ad::VerifyUserEmailRequest& req, const Token&, Empty&) {
        Status st;
        // This request has a bare user id, unlike GetUser and DeleteUser, which take the full
        // name. Repeating the call changes nothing and succeeds.
        User* u = open("users/" + req.user_id(), st);
        if (!u) return st;
        u->user.set_email_verified(true);
        return Status{};
      });

  administering<ad::CompleteOnboardingRequest, Empty>(
      r, s, adminMethod("CompleteOnboarding"),
      [open](const ad::CompleteOnboardingRequest& req, const Token&, Empty&) {
        Status st;
        User* u = open("users/" + req.user_id(), st);
        if (!u) return st;
        u->user.set_onboarding_completed(true);
        return Status{};
      });

  administering<ad::ListUserAuthenticationMethodsRequest, us::ListAuthenticationMethodsResponse>(
      r, s, adminMethod("ListUserAuthenticationMethods"),
      [&s, &a, open](const ad::ListUserAuthenticationMethodsRequest& req, const Token&,
                     us::ListAuthenticationMethodsResponse& out) {
        Status st;
        // The user is checked before authMethods is indexed, because indexing a map adds an empty
        // entry for a missing key. A known user without methods thus gets an empty list, and an
        // unknown one leaves no entry behind.
        if (!open(req.parent(), st)) return st;
        return s.page(a.authMethods[req.parent()], req, out.mutable_methods(), out);
      });

  administering<ad::DeleteUserAuthenticationMethodRequest, Empty>(
      r, s, adminMethod("DeleteUserAuthenticationMethod"),
      [&a, open](const ad::DeleteUserAuthenticationMethodRequest& req, const Token&, Empty&) {
        Status st;
        if (!open(req.parent(), st)) return st;
        // The description must be present, but it is not stored or compared with anything.
        if (req.verification_description().empty())
          return Status{InvalidArgument, "a verification description is required"};
        auto& methods = a.authMethods[req.parent()];
        // The request carries the method itself instead of a name, so the stored one is found by
        // comparing whole messages. A field that differs, or is set on one side only, makes them
        // unequal; of several equal methods the first is erased.
        auto it = std::find_if(methods.begin(), methods.end(), [&](const auto& m) {
          return google::protobuf::util::MessageDifferencer::Equals(m, req.method());
        });
        if (it == methods.end()) return Status{NotFound, "no such authentication method"};
        methods.erase(it);
        return Status{};
      });

  administering<ad::ListCachedExternalAuthDetailsRequest,
                ad::ListCachedExternalAuthDetailsResponse>(
      r, s, adminMethod("ListCachedExternalAuthDetails"),
      [&s, &a](const ad::ListCachedExternalAuthDetailsRequest& req, const Token&,
               ad::ListCachedExternalAuthDetailsResponse& out) {
        std::vector<ad::CachedExternalAuthDetails> found;
        // The has_ checks keep an unset criterion from matching entries whose own field is empty.
        // With neither criterion set, nothing is listed.
        for (const auto& d : a.cachedAuth)
          if ((req.has_user_name() && d.user_name() == req.user_name()) ||
              (req.has_authentication_domain() &&
               d.authentication_domain_name() == req.authentication_domain()))
            found.push_back(d);
        return s.page(found, req, out.mutable_items(), out);
      });

  // Role bindings of any project or organization.
  bindingHandlers<pj::ListRoleBindingsRequest, pj::ListRoleBindingsResponse,
                  pj::CreateRoleBindingRequest, pj::RoleBinding, pj::DeleteRoleBindingRequest>(
      r, s, "Project", [&s](const std::string& name) -> std::vector<pj::RoleBinding>* {
        // A null pointer is what bindingHandlers turns into NotFound. Otherwise the project's own
        // vector is handed out, so bindings made or deleted by an administrator are the same ones
        // that the project's methods work on.
        Project* p = s.project(name);
        return p ? &p->bindings : nullptr;
      });
  bindingHandlers<og::ListRoleBindingsRequest, og::ListRoleBindingsResponse,
                  og::CreateRoleBindingRequest, og::RoleBinding, og::DeleteRoleBindingRequest>(
      r, s, "Organization", [&s](const std::string& name) -> std::vector<og::RoleBinding>* {
        Organization* o = s.organization(name);
        return o ? &o->bindings : nullptr;
      });

  // Authentication domains of any organization.
  auto domainsOf = [&s](const std::string& name,
                        Status& st) -> std::vector<og::AuthenticationDomain>* {
    // Takes an organization's name or that of a domain below it: "organizations/o1/domains/d2" is
    // cut to "organizations/o1". The return type is spelled out because the lambda returns both
    // nullptr and a vector's address, from which no common type is deduced.
    Organization* o = s.organization(prefix(name, 2));
    if (!o) {
      st = {NotFound, "organization " + prefix(name, 2) + " not found"};
      return nullptr;
    }
    return &o->domains;
  };

  administering<og::ListAuthenticationDomainsRequest, og::ListAuthenticationDomainsResponse>(
      r, s, adminMethod("ListAuthenticationDomains"),
      [&s, domainsOf](const og::ListAuthenticationDomainsRequest& req, const Token&,
                      og::ListAuthenticationDomainsResponse& out) {
        Status st;
        auto* domains = domainsOf(req.parent(), st);
        if (!domains) return st;
        return s.page(*domains, req, out.mutable_domains(), out);
      });

  administering<og::DeleteAuthenticationDomainRequest, Empty>(
      r, s, adminMethod("DeleteAuthenticationDomain"),
      [domainsOf](const og::DeleteAuthenticationDomainRequest& req, const Token&, Empty&) {
        Status st;
        auto* domains = domainsOf(req.name(), st);
        if (!domains) return st;
        return eraseNamed(*domains, req.name(), "domain");
      });

  administering<ad::VerifyAuthenticationDomainRequest, Empty>(
      r, s, adminMethod("VerifyAuthenticationDomain"),
      [domainsOf](const ad::VerifyAuthenticationDomainRequest& req, const Token&, Empty&) {
        Status st;
        auto* domains = domainsOf(req.name(), st);
        if (!domains) return st;
        for (og::AuthenticationDomain& d : *domains) {
          if (d.name() != req.name()) continue;
          // Verification data that is still present marks a domain as unverified;
          // CreateAuthenticationDomain sets it. Clearing it is the whole of the verification,
          // which is why a second call ends in FailedPrecondition.
          if (d.domain_verification_data().empty())
            return Status{FailedPrecondition, "domain " + req.name() + " is verified already"};
          d.clear_domain_verification_data();
          return Status{};
        }
        return Status{NotFound, "domain " + req.name() + " not found"};
      });

  administering<ad::FindAuthenticationDomainsRequest, og::ListAuthenticationDomainsResponse>(
      r, s, adminMethod("FindAuthenticationDomains"),
      [&s](const ad::FindAuthenticationDomainsRequest& req, const Token&,
           og::ListAuthenticationDomainsResponse& out) {
        // Several organizations may have registered the same e-mail domain, so the search goes
        // through all of them and does not stop at the first hit. The comparison is exact.
        std::vector<og::AuthenticationDomain> found;
        for (const Organization& o : s.organizations)
          for (const og::AuthenticationDomain& d : o.domains)
            if (d.email_domain() == req.email_domain()) found.push_back(d);
        return s.page(found, req, out.mutable_domains(), out);
      });

  administering<ad::ListSecretsRequest, ad::ListSecretsResponse>(
      r, s, adminMethod("ListSecrets"),
      [&s, &a](const ad::ListSecretsRequest& req, const Token&, ad::ListSecretsResponse& out) {
        std::vector<ad::Secret> found;
        for (const ad::Secret& secret : a.secrets) {
          // The criteria are tried in the order name, parent, prefix, and the first one set
          // decides alone. A request with none of them lists every secret.
          bool match = req.has_name()          ? secret.name() == req.name()
                       : req.has_parent()      ? secret.parent_id() == req.parent()
                       : req.has_name_prefix() ? secret.name().starts_with(req.name_prefix())
                                               : true;
          if (match) found.push_back(secret);
        }
        return s.page(found, req, out.mutable_secrets(), out);
      });

  administering<Empty, ad::SystemConfig>(r, s, adminMethod("GetSystemConfig"),
                                         [&a](const Empty&, const Token&, ad::SystemConfig& out) {
                                           out = a.systemConfig;
                                           return Status{};
                                         });
}

}  // namespace tests::platform::management
