// Projects: owners, regions, broker settings, hostnames, service tokens,
// invitations, roles, role bindings and container-engine credentials.
#include <google/protobuf/empty.pb.h>

#include "tests/platform/management_state.h"

namespace tests::platform::management {
namespace {

using google::protobuf::Empty;

std::string method(std::string_view name) {
  return "/tovra.projects.v1alpha.Projects/" + std::string(name);
}

// The project a name below "projects/{id}" belongs to.
std::string projectOf(const std::string& name) { return prefix(name, 2); }

const char* const projectRoles[] = {"owner", "admin", "member"};

}  // namespace

void registerProjects(Registry& r, State& s) {
  // The caller and the project of `name` that the caller may see.
  auto member = [&s](const CallInfo& call, const std::string& name, Status& st) -> Project* {
    const Token* who = s.authed(call, st);
    if (!who) return nullptr;
    return s.projectFor(projectOf(name), *who, st);
  };

  r.unary<pj::CreateProjectRequest, pj::Project>(
      method("CreateProject"),
      [&s](const pj::CreateProjectRequest& req, const CallInfo& call, pj::Project& out) {
        std::lock_guard lock(s.mu);
        Status st;
        const Token* who = s.authed(call, st);
        if (!who) return st;
        const User* u = s.user(who->principal);
        if (!u) return Status{PermissionDenied, "only users create projects"};
        if (req.friendly_name().empty()) return Status{InvalidArgument, "a name is required"};
        if (!s.region(req.execution_cluster_name()))
          return Status{InvalidArgument, "unknown region " + req.execution_cluster_name()};
        Project p;
        p.project.set_name("projects/" + s.newId("p"));
        p.project.set_friendly_name(req.friendly_name());
        p.project.set_description(req.description());
        if (!req.organization_id().empty()) {
          Organization* o = s.organizationFor("organizations/" + req.organization_id(), *who, st);
          if (!o) return st;
          p.project.mutable_organization_owner()->set_id(req.organization_id());
          p.project.mutable_organization_owner()->set_friendly_name(
              o->organization.friendly_name());
        } else {
          p.project.mutable_user_owner()->set_id(segments(u->user.name()).back());
          p.project.mutable_user_owner()->set_friendly_name(u->user.friendly_name());
        }
        p.project.add_execution_cluster_names(req.execution_cluster_name());
        p.regions = {req.execution_cluster_name()};
        p.primaryRegion = req.execution_cluster_name();
        p.bindings.push_back(newBinding<pj::RoleBinding>(
            s, p.project.name() + "/roles/owner/bindings/" + s.newId("b"), u->user.name()));
        out = p.project;
        s.projects.push_back(std::move(p));
        return Status{};
      });

  r.unary<pj::GetProjectRequest, pj::Project>(
      method("GetProject"),
      [&s, member](const pj::GetProjectRequest& req, const CallInfo& call, pj::Project& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.name(), st);
        if (!p) return st;
        out = p->project;
        return Status{};
      });

  r.unary<pj::UpdateProjectRequest, pj::Project>(
      method("UpdateProject"),
      [&s, member](const pj::UpdateProjectRequest& req, const CallInfo& call, pj::Project& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.project().name(), st);
        if (!p) return st;
        if (req.update_mask().paths().empty())
          return Status{InvalidArgument, "an update mask is required"};
        for (const std::string& path : req.update_mask().paths()) {
          if (path == "friendly_name")
            p->project.set_friendly_name(req.project().friendly_name());
          else if (path == "description")
            p->project.set_description(req.project().description());
          else
            return Status{InvalidArgument, "cannot update " + path};
        }
        out = p->project;
        return Status{};
      });

  r.unary<pj::DeleteProjectRequest, Empty>(
      method("DeleteProject"),
      [&s, member](const pj::DeleteProjectRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.name(), st);
        if (!p) return st;
        if (p->project.has_deleted()) return Status{NotFound, "project already deleted"};
        setTime(p->project.mutable_deleted(), std::chrono::system_clock::now());
        return Status{};
      });

  r.unary<pj::ListProjectsRequest, pj::ListProjectsResponse>(
      method("ListProjects"), [&s](const pj::ListProjectsRequest& req, const CallInfo& call,
                                   pj::ListProjectsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        const Token* who = s.authed(call, st);
        if (!who) return st;
        std::vector<pj::Project> seen;
        for (const Project& p : s.projects) {
          if (!s.isMember(p, who->principal)) continue;
          if (p.project.has_deleted() && !req.include_deleted()) continue;
          if (!p.project.system_deletion_reason().empty() && !req.include_system_deleted())
            continue;
          if (!req.organization_filter().empty() &&
              "organizations/" + p.project.organization_owner().id() != req.organization_filter())
            continue;
          seen.push_back(p.project);
        }
        return page(seen, req.page_size() ? req.page_size() : s.pageSize, req.page_token(),
                    out.mutable_projects(), out.mutable_next_page_token());
      });

  r.unary<pj::ListRegionsRequest, pj::ListRegionsResponse>(
      method("ListRegions"), [&s, member](const pj::ListRegionsRequest& req, const CallInfo& call,
                                          pj::ListRegionsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        for (const std::string& name : p->regions) {
          const pj::Region* region = s.region(name);
          if (!region) continue;
          pj::Region* added = out.add_regions();
          *added = *region;
          // A project's regions are named below the project; the fixture names realms.
          added->set_name(p->project.name() + "/regions/" + name);
          added->set_primary(name == p->primaryRegion);
        }
        return Status{};
      });

  r.unary<pj::SetPrimaryRegionRequest, Empty>(
      method("SetPrimaryRegion"),
      [&s, member](const pj::SetPrimaryRegionRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.name(), st);
        if (!p) return st;
        std::vector<std::string> seg = segments(req.name());
        if (seg.size() != 4 || seg[2] != "regions")
          return Status{InvalidArgument, "not a project region: " + req.name()};
        if (std::find(p->regions.begin(), p->regions.end(), seg[3]) == p->regions.end())
          return Status{NotFound, "the project does not run in " + seg[3]};
        p->primaryRegion = seg[3];
        return Status{};
      });

  r.unary<pj::GetBrokerConfigRequest, pj::GetBrokerConfigResponse>(
      method("GetBrokerConfig"),
      [&s, member](const pj::GetBrokerConfigRequest& req, const CallInfo& call,
                   pj::GetBrokerConfigResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        if (!p->broker) return Status{NotFound, "the project has no broker configuration"};
        out = *p->broker;
        return Status{};
      });

  r.unary<pj::SetBrokerConfigRequest, Empty>(
      method("SetBrokerConfig"),
      [&s, member](const pj::SetBrokerConfigRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        if (req.broker_type().empty()) return Status{InvalidArgument, "a broker type is required"};
        pj::GetBrokerConfigResponse b;
        b.set_broker_type(req.broker_type());
        b.set_description(req.description());
        if (req.has_kafka_sasl_config()) *b.mutable_kafkasaslconfig() = req.kafka_sasl_config();
        if (req.has_azure_event_hubs_config())
          *b.mutable_azureeventhubsconfig() = req.azure_event_hubs_config();
        p->broker = std::move(b);
        return Status{};
      });

  r.unary<pj::DeleteBrokerConfigRequest, Empty>(
      method("DeleteBrokerConfig"),
      [&s, member](const pj::DeleteBrokerConfigRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        if (!p->broker) return Status{NotFound, "the project has no broker configuration"};
        p->broker.reset();
        return Status{};
      });

  // The reply lists the project's hostnames, the new one first.
  r.unary<pj::CreateHostnameRequest, pj::ListHostnamesResponse>(
      method("CreateHostname"), [&s, member](const pj::CreateHostnameRequest& req,
                                             const CallInfo& call, pj::ListHostnamesResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        pj::Hostname h;
        if (req.hostname().name().empty()) {
          // Generated names are short: the client shows them under the region's apps domain.
          h.set_name(s.newId("host-"));
          h.set_is_generated(true);
        } else {
          h.set_name(req.hostname().name());
        }
        for (const Project& other : s.projects)
          for (const pj::Hostname& taken : other.project.hostnames())
            if (taken.name() == h.name()) return Status{AlreadyExists, h.name() + " is taken"};
        *out.add_hostnames() = h;
        for (const pj::Hostname& existing : p->project.hostnames()) *out.add_hostnames() = existing;
        *p->project.add_hostnames() = std::move(h);
        return Status{};
      });

  r.unary<pj::DeleteHostnameRequest, Empty>(
      method("DeleteHostname"),
      [&s, member](const pj::DeleteHostnameRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.name(), st);
        if (!p) return st;
        std::vector<std::string> seg = segments(req.name());
        if (seg.size() != 4 || seg[2] != "hostnames")
          return Status{InvalidArgument, "not a hostname: " + req.name()};
        auto* all = p->project.mutable_hostnames();
        for (int i = 0; i < all->size(); ++i) {
          if (all->Get(i).name() != seg[3]) continue;
          all->DeleteSubrange(i, 1);
          return Status{};
        }
        return Status{NotFound, "hostname " + seg[3] + " not found"};
      });

  r.unary<pj::ListHostnamesRequest, pj::ListHostnamesResponse>(
      method("ListHostnames"), [&s, member](const pj::ListHostnamesRequest& req,
                                            const CallInfo& call, pj::ListHostnamesResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        *out.mutable_hostnames() = p->project.hostnames();
        return Status{};
      });

  r.unary<pj::CreateTokenRequest, pj::ServiceTokenValue>(
      method("CreateToken"), [&s, member](const pj::CreateTokenRequest& req, const CallInfo& call,
                                          pj::ServiceTokenValue& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        Token t;
        t.kind = Token::Kind::Service;
        t.value = s.newSecret("service-");
        t.name = p->project.name() + "/tokens/" + s.newId("s");
        t.principal = p->project.name();
        t.description = req.description();
        for (int scope : req.scopes()) t.scopes.push_back(scope);
        t.created = std::chrono::system_clock::now();
        const Token& issued = s.issue(std::move(t));
        out.mutable_token()->set_name(issued.name);
        out.mutable_token()->set_description(issued.description);
        setTime(out.mutable_token()->mutable_created_time(), issued.created);
        *out.mutable_token()->mutable_scopes() = req.scopes();
        out.set_value(issued.value);
        return Status{};
      });

  r.unary<pj::ListTokensRequest, pj::ListTokensResponse>(
      method("ListTokens"), [&s, member](const pj::ListTokensRequest& req, const CallInfo& call,
                                         pj::ListTokensResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        std::vector<pj::ServiceToken> all;
        for (const auto& [value, t] : s.tokens) {
          if (t.kind != Token::Kind::Service || t.principal != p->project.name() || t.revoked)
            continue;
          pj::ServiceToken st2;
          st2.set_name(t.name);
          st2.set_description(t.description);
          setTime(st2.mutable_created_time(), t.created);
          for (int scope : t.scopes)
            st2.add_scopes(static_cast<tovra::auth::v1alpha::TokenScope>(scope));
          all.push_back(std::move(st2));
        }
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.name() < b.name(); });
        return page(all, req.page_size() ? req.page_size() : s.pageSize, req.page_token(),
                    out.mutable_tokens(), out.mutable_next_page_token());
      });

  r.unary<pj::DeleteTokenRequest, Empty>(
      method("DeleteToken"),
      [&s, member](const pj::DeleteTokenRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.name(), st);
        if (!p) return st;
        for (auto& [value, t] : s.tokens) {
          if (t.kind != Token::Kind::Service || t.name != req.name() || t.revoked) continue;
          t.revoked = true;
          return Status{};
        }
        return Status{NotFound, "token " + req.name() + " not found"};
      });

  r.unary<pj::CreateInvitationRequest, pj::CreateInvitationResponse>(
      method("CreateInvitation"),
      [&s, member](const pj::CreateInvitationRequest& req, const CallInfo& call,
                   pj::CreateInvitationResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        if (req.invitation().email().empty())
          return Status{InvalidArgument, "an email is required"};
        pj::Invitation inv;
        inv.set_name(p->project.name() + "/invitations/" + s.newId("i"));
        inv.set_email(req.invitation().email());
        inv.set_role_id(req.invitation().role_id());
        setTime(inv.mutable_created(), std::chrono::system_clock::now());
        *out.mutable_invitation() = inv;
        out.set_url(s.consoleUrl + "/" + inv.name());
        p->invitations.push_back(std::move(inv));
        return Status{};
      });

  r.unary<pj::ListInvitationsRequest, pj::ListInvitationsResponse>(
      method("ListInvitations"),
      [&s, member](const pj::ListInvitationsRequest& req, const CallInfo& call,
                   pj::ListInvitationsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        return page(p->invitations, req.page_size() ? req.page_size() : s.pageSize,
                    req.page_token(), out.mutable_invitations(), out.mutable_next_page_token());
      });

  r.unary<pj::DeleteInvitationRequest, Empty>(
      method("DeleteInvitation"),
      [&s, member](const pj::DeleteInvitationRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.name(), st);
        if (!p) return st;
        return eraseNamed(p->invitations, req.name(), "invitation");
      });

  // The invited user is not a member yet, so no membership is asked for.
  r.unary<pj::AcceptInvitationRequest, Empty>(
      method("AcceptInvitation"),
      [&s](const pj::AcceptInvitationRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        const Token* who = s.authed(call, st);
        if (!who) return st;
        Project* p = s.project(projectOf(req.name()));
        if (!p) return Status{NotFound, "invitation " + req.name() + " not found"};
        auto& all = p->invitations;
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const pj::Invitation& i) { return i.name() == req.name(); });
        if (it == all.end()) return Status{NotFound, "invitation " + req.name() + " not found"};
        p->bindings.push_back(newBinding<pj::RoleBinding>(
            s,
            fmt::format("{}/roles/{}/bindings/{}", p->project.name(), it->role_id(), s.newId("b")),
            who->principal));
        all.erase(it);
        return Status{};
      });

  r.unary<pj::ListRolesRequest, pj::ListRolesResponse>(
      method("ListRoles"), [&s, member](const pj::ListRolesRequest& req, const CallInfo& call,
                                        pj::ListRolesResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        for (const char* role : projectRoles)
          out.add_roles()->set_name(p->project.name() + "/roles/" + role);
        return Status{};
      });

  r.unary<pj::ListRoleBindingsRequest, pj::ListRoleBindingsResponse>(
      method("ListRoleBindings"),
      [&s, member](const pj::ListRoleBindingsRequest& req, const CallInfo& call,
                   pj::ListRoleBindingsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        return page(p->bindings, req.page_size() ? req.page_size() : s.pageSize, req.page_token(),
                    out.mutable_role_bindings(), out.mutable_next_page_token());
      });

  r.unary<pj::CreateRoleBindingRequest, pj::RoleBinding>(
      method("CreateRoleBinding"), [&s, member](const pj::CreateRoleBindingRequest& req,
                                                const CallInfo& call, pj::RoleBinding& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        std::vector<std::string> seg = segments(req.parent());
        if (seg.size() != 4 || seg[2] != "roles" ||
            std::find(std::begin(projectRoles), std::end(projectRoles), seg[3]) ==
                std::end(projectRoles))
          return Status{InvalidArgument, "not a role: " + req.parent()};
        const std::string& principal = req.role_binding().principal();
        if (!s.knownPrincipal(principal)) return Status{NotFound, "no principal " + principal};
        out = newBinding<pj::RoleBinding>(s, req.parent() + "/bindings/" + s.newId("b"), principal);
        p->bindings.push_back(out);
        return Status{};
      });

  r.unary<pj::DeleteRoleBindingRequest, Empty>(
      method("DeleteRoleBinding"),
      [&s, member](const pj::DeleteRoleBindingRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.name(), st);
        if (!p) return st;
        return eraseNamed(p->bindings, req.name(), "role binding");
      });

  r.unary<pj::CreateDockerCredentialsRequest, pj::DockerCredentials>(
      method("CreateDockerCredentials"),
      [&s, member](const pj::CreateDockerCredentialsRequest& req, const CallInfo& call,
                   pj::DockerCredentials& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        if (req.credentials().server().empty())
          return Status{InvalidArgument, "a server is required"};
        out = req.credentials();
        out.set_name(p->project.name() + "/dockercredentials/" + s.newId("c"));
        p->dockerCredentials.push_back(out);
        return Status{};
      });

  r.unary<pj::ListDockerCredentialsRequest, pj::ListDockerCredentialsResponse>(
      method("ListDockerCredentials"),
      [&s, member](const pj::ListDockerCredentialsRequest& req, const CallInfo& call,
                   pj::ListDockerCredentialsResponse& out) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.parent(), st);
        if (!p) return st;
        return page(p->dockerCredentials, req.page_size() ? req.page_size() : s.pageSize,
                    req.page_token(), out.mutable_credentials(), out.mutable_next_page_token());
      });

  r.unary<pj::DeleteDockerCredentialsRequest, Empty>(
      method("DeleteDockerCredentials"),
      [&s, member](const pj::DeleteDockerCredentialsRequest& req, const CallInfo& call, Empty&) {
        std::lock_guard lock(s.mu);
        Status st;
        Project* p = member(call, req.name(), st);
        if (!p) return st;
        return eraseNamed(p->dockerCredentials, req.name(), "docker credentials");
      });
}

}  // namespace tests::platform::management
