// Projects: owners, regions, broker settings, hostnames, service tokens,
// invitations, roles, role bindings and container-engine credentials.
#include <google/protobuf/empty.pb.h>

#include "tests/platform/management_state.h"

namespace tests::platform::management {
namespace {

using google::protobuf::Empty;

// Serves the methods by which callers create projects and work on them, all on the projects,
// tokens and regions in State. Most handlers go through inProject, which gets an accessor for the
// name in the request and passes the Project to the handler; creating, listing and accepting an
// invitation go through signedIn, as there is no project of the caller's to start from. A
// project's hostnames live inside its message, while bindings, invitations and credentials are
// vectors beside it. Service tokens are in State's common token map and are tied to the project by
// their principal.
std::string projectsMethod(std::string_view name) {
  return "/tovra.projects.v1alpha.Projects/" + std::string(name);
}

// The project a name below "projects/{id}" belongs to.
std::string projectOf(const std::string& name) { return prefix(name, 2); }

}  // namespace

// `s` is captured by reference and must outlive the handlers registered here.
void registerProjects(Registry& r, State& s) {
  signedIn<pj::CreateProjectRequest, pj::Project>(
      r, s, projectsMethod("CreateProject"),
      [&s](const pj::CreateProjectRequest& req, const Token& who, pj::Project& out) {
        // The principal of a service token is a project, as CreateToken sets it, so no user is
        // found for it and it cannot create further projects.
        const User* u = s.user(who.principal);
        if (!u) return Status{PermissionDenied, "only users create projects"};
        if (req.friendly_name().empty()) return Status{InvalidArgument, "a name is required"};
        if (!s.region(req.execution_cluster_name()))
          return Status{InvalidArgument, "unknown region " + req.execution_cluster_name()};
        // The project is built as a local value and joins the state only at the end, so a refused
        // organization leaves no half-made project behind.
        Project p;
        p.project.set_name("projects/" + s.newID("p"));
        p.project.set_friendly_name(req.friendly_name());
        p.project.set_description(req.description());
        if (!req.organization_id().empty()) {
          Status st;
          // The request has the bare id, and the lookup needs the full name: "o1" becomes
          // "organizations/o1". The caller is passed along, and if no organization comes back `st`
          // holds the reason.
          Organization* o = s.organizationFor("organizations/" + req.organization_id(), who, st);
          if (!o) return st;
          p.project.mutable_organization_owner()->set_id(req.organization_id());
          p.project.mutable_organization_owner()->set_friendly_name(
              o->organization.friendly_name());
        } else {
          // Without an organization the creator is the owner. The owner's id is the last segment
          // of the user's name, so "users/u7" gives "u7".
          p.project.mutable_user_owner()->set_id(segments(u->user.name()).back());
          p.project.mutable_user_owner()->set_friendly_name(u->user.friendly_name());
        }
        p.project.add_execution_cluster_names(req.execution_cluster_name());
        // The region is recorded three times for different readers: in the message that clients
        // receive, in `regions` for ListRegions and SetPrimaryRegion, and as the primary one. A
        // new project thus has one region, which is its primary.
        p.regions = {req.execution_cluster_name()};
        p.primaryRegion = req.execution_cluster_name();
        // The creator gets the owner role in either case, also when an organization owns the
        // project.
        p.bindings.push_back(newBinding<pj::RoleBinding>(
            s, p.project.name() + "/roles/owner/bindings/" + s.newID("b"), u->user.name()));
        // The reply has to be copied before the project is moved into the list, as `p` must not be
        // read after that.
        out = p.project;
        s.projects.push_back(std::move(p));
        return Status{};
      });

  inProject<pj::GetProjectRequest, pj::Project>(
      r, s, projectsMethod("GetProject"), &pj::GetProjectRequest::name,
      [](const pj::GetProjectRequest&, Project& p, pj::Project& out) {
        out = p.project;
        return Status{};
      });

  inProject<pj::UpdateProjectRequest, pj::Project>(
      r, s, projectsMethod("UpdateProject"),
      [](const pj::UpdateProjectRequest& q) -> const std::string& { return q.project().name(); },
      [](const pj::UpdateProjectRequest& req, Project& p, pj::Project& out) {
        // Without a mask it would be unclear which fields are meant, so the call is refused
        // instead of changing nothing silently.
        if (req.update_mask().paths().empty())
          return Status{InvalidArgument, "an update mask is required"};
        for (const std::string& path : req.update_mask().paths()) {
          if (path == "friendly_name")
            p.project.set_friendly_name(req.project().friendly_name());
          else if (path == "description")
            p.project.set_description(req.project().description());
          else
            return Status{InvalidArgument, "cannot update " + path};
        }
        out = p.project;
        return Status{};
      });

  inProject<pj::DeleteProjectRequest, Empty>(
      r, s, projectsMethod("DeleteProject"), &pj::DeleteProjectRequest::name,
      [](const pj::DeleteProjectRequest&, Project& p, Empty&) {
        // Deleting only sets a timestamp. The project stays in the state, where ListProjects still
        // shows it if deleted ones are asked for, and a second delete ends here.
        if (p.project.has_deleted()) return Status{NotFound, "project already deleted"};
        setTime(p.project.mutable_deleted(), std::chrono::system_clock::now());
        return Status{};
      });

  signedIn<pj::ListProjectsRequest, pj::ListProjectsResponse>(
      r, s, projectsMethod("ListProjects"),
      [&s](const pj::ListProjectsRequest& req, const Token& who, pj::ListProjectsResponse& out) {
        std::vector<pj::Project> seen;
        for (const Project& p : s.projects) {
          // The filters narrow the list one after another, and paging comes last, so pages hold
          // visible projects only. Deleted projects and those with a system deletion reason each
          // need their own flag in the request.
          if (!s.isMember(p, who.principal)) continue;
          if (p.project.has_deleted() && !req.include_deleted()) continue;
          if (!p.project.system_deletion_reason().empty() && !req.include_system_deleted())
            continue;
          // The filter is a full name and the owner's id is bare, hence the prefix. A project
          // owned by a user has an empty organization id and yields just "organizations/", so a
          // filter such as "organizations/o1" leaves it out.
          if (!req.organization_filter().empty() &&
              "organizations/" + p.project.organization_owner().id() != req.organization_filter())
            continue;
          seen.push_back(p.project);
        }
        return s.page(seen, req, out.mutable_projects(), out);
      });

  inProject<pj::ListRegionsRequest, pj::ListRegionsResponse>(
      r, s, projectsMethod("ListRegions"), &pj::ListRegionsRequest::parent,
      [&s](const pj::ListRegionsRequest&, Project& p, pj::ListRegionsResponse& out) {
        for (const std::string& name : p.regions) {
          const pj::Region* region = s.region(name);
          // A region that State does not know has no details to show and is left out without an
          // error.
          if (!region) continue;
          pj::Region* added = out.add_regions();
          *added = *region;
          // A project's regions are named below the project; the fixture names realms.
          added->set_name(p.project.name() + "/regions/" + name);
          // Being primary is a matter of the project, so this replaces whatever the copied region
          // says.
          added->set_primary(name == p.primaryRegion);
        }
        return Status{};
      });

  inProject<pj::SetPrimaryRegionRequest, Empty>(
      r, s, projectsMethod("SetPrimaryRegion"), &pj::SetPrimaryRegionRequest::name,
      [](const pj::SetPrimaryRegionRequest& req, Project& p, Empty&) {
        std::vector<std::string> seg = segments(req.name());
        if (seg.size() != 4 || seg[2] != "regions")
          return Status{InvalidArgument, "not a project region: " + req.name()};
        // The region must be one of the project's own: for "projects/p1/regions/eu", "eu" has to
        // be in `regions`. Otherwise ListRegions would show no region as primary.
        if (std::find(p.regions.begin(), p.regions.end(), seg[3]) == p.regions.end())
          return Status{NotFound, "the project does not run in " + seg[3]};
        p.primaryRegion = seg[3];
        return Status{};
      });

  inProject<pj::GetBrokerConfigRequest, pj::GetBrokerConfigResponse>(
      r, s, projectsMethod("GetBrokerConfig"), &pj::GetBrokerConfigRequest::parent,
      [](const pj::GetBrokerConfigRequest&, Project& p, pj::GetBrokerConfigResponse& out) {
        if (!p.broker) return Status{NotFound, "the project has no broker configuration"};
        out = *p.broker;
        return Status{};
      });

  inProject<pj::SetBrokerConfigRequest, Empty>(
      r, s, projectsMethod("SetBrokerConfig"), &pj::SetBrokerConfigRequest::parent,
      [](const pj::SetBrokerConfigRequest& req, Project& p, Empty&) {
        if (req.broker_type().empty()) return Status{InvalidArgument, "a broker type is required"};
        // The settings are kept in the type of the GetBrokerConfig reply, so reading them is a
        // plain copy. They are built from nothing and replace the old ones as a whole: what the
        // request omits is gone afterwards.
        pj::GetBrokerConfigResponse b;
        b.set_broker_type(req.broker_type());
        b.set_description(req.description());
        // The mutable_ accessor creates the sub-message, so it is called only when the request has
        // one. Otherwise an absent configuration would read back as present but empty.
        if (req.has_kafka_sasl_config()) *b.mutable_kafkasaslconfig() = req.kafka_sasl_config();
        if (req.has_azure_event_hubs_config())
          *b.mutable_azureeventhubsconfig() = req.azure_event_hubs_config();
        p.broker = std::move(b);
        return Status{};
      });

  inProject<pj::DeleteBrokerConfigRequest, Empty>(
      r, s, projectsMethod("DeleteBrokerConfig"), &pj::DeleteBrokerConfigRequest::parent,
      [](const pj::DeleteBrokerConfigRequest&, Project& p, Empty&) {
        // Deleting is not repeatable: once the optional is reset, this call and GetBrokerConfig
        // both answer NotFound.
        if (!p.broker) return Status{NotFound, "the project has no broker configuration"};
        p.broker.reset();
        return Status{};
      });

  // The reply lists the project's hostnames, the new one first.
  inProject<pj::CreateHostnameRequest, pj::ListHostnamesResponse>(
      r, s, projectsMethod("CreateHostname"), &pj::CreateHostnameRequest::parent,
      [&s](const pj::CreateHostnameRequest& req, Project& p, pj::ListHostnamesResponse& out) {
        pj::Hostname h;
        if (req.hostname().name().empty()) {
          // Generated names are short: the client shows them under the region's apps domain.
          h.set_name(s.newID("host-"));
          h.set_is_generated(true);
        } else {
          h.set_name(req.hostname().name());
        }
        // Hostnames are unique across projects, so the check covers every project, this one and
        // those marked as deleted included. It also applies to generated names, and it runs before
        // anything is added.
        for (const Project& other : s.projects)
          for (const pj::Hostname& taken : other.project.hostnames())
            if (taken.name() == h.name()) return Status{AlreadyExists, h.name() + " is taken"};
        *out.add_hostnames() = h;
        // The existing names are copied before the new one is added to the project, or it would
        // appear twice in the reply. In the project it goes to the end, so ListHostnames shows it
        // last.
        for (const pj::Hostname& existing : p.project.hostnames()) *out.add_hostnames() = existing;
        *p.project.add_hostnames() = std::move(h);
        return Status{};
      });

  inProject<pj::DeleteHostnameRequest, Empty>(
      r, s, projectsMethod("DeleteHostname"), &pj::DeleteHostnameRequest::name,
      [](const pj::DeleteHostnameRequest& req, Project& p, Empty&) {
        std::vector<std::string> seg = segments(req.name());
        if (seg.size() != 4 || seg[2] != "hostnames")
          return Status{InvalidArgument, "not a hostname: " + req.name()};
        // Hostnames are stored bare, not under a full resource name, so
        // "projects/p1/hostnames/shop" is matched by its last segment, "shop". The loop returns
        // right after the deletion, which shifts the indexes behind it.
        auto* all = p.project.mutable_hostnames();
        for (int i = 0; i < all->size(); ++i) {
          if (all->Get(i).name() != seg[3]) continue;
          all->DeleteSubrange(i, 1);
          return Status{};
        }
        return Status{NotFound, "hostname " + seg[3] + " not found"};
      });

  inProject<pj::ListHostnamesRequest, pj::ListHostnamesResponse>(
      r, s, projectsMethod("ListHostnames"), &pj::ListHostnamesRequest::parent,
      [](const pj::ListHostnamesRequest&, Project& p, pj::ListHostnamesResponse& out) {
        *out.mutable_hostnames() = p.project.hostnames();
        return Status{};
      });

  inProject<pj::CreateTokenRequest, pj::ServiceTokenValue>(
      r, s, projectsMethod("CreateToken"), &pj::CreateTokenRequest::parent,
      [&s](const pj::CreateTokenRequest& req, Project& p, pj::ServiceTokenValue& out) {
        Token t;
        t.kind = Token::Kind::Service;
        t.value = s.newSecret("service-");
        t.name = p.project.name() + "/tokens/" + s.newID("s");
        // The project itself is the principal, which is how ListTokens finds the token again and
        // why the token is not tied to the user who made it.
        t.principal = p.project.name();
        t.description = req.description();
        for (int scope : req.scopes()) t.scopes.push_back(scope);
        t.created = std::chrono::system_clock::now();
        // The token is moved into the state here, so the reply is filled from the stored one that
        // comes back, not from `t`.
        const Token& issued = s.issue(std::move(t));
        out.mutable_token()->set_name(issued.name);
        out.mutable_token()->set_description(issued.description);
        setTime(out.mutable_token()->mutable_created_time(), issued.created);
        *out.mutable_token()->mutable_scopes() = req.scopes();
        // The value goes out in this reply; ListTokens gives name, description, time and scopes,
        // but not the value.
        out.set_value(issued.value);
        return Status{};
      });

  inProject<pj::ListTokensRequest, pj::ListTokensResponse>(
      r, s, projectsMethod("ListTokens"), &pj::ListTokensRequest::parent,
      [&s](const pj::ListTokensRequest& req, Project& p, pj::ListTokensResponse& out) {
        std::vector<pj::ServiceToken> all;
        for (const auto& [value, t] : s.tokens) {
          // The map holds tokens of other kinds and projects too, and revoked ones stay in it, so
          // all three are sorted out here.
          if (t.kind != Token::Kind::Service || t.principal != p.project.name() || t.revoked)
            continue;
          pj::ServiceToken st2;
          st2.set_name(t.name);
          st2.set_description(t.description);
          setTime(st2.mutable_created_time(), t.created);
          for (int scope : t.scopes)
            st2.add_scopes(static_cast<tovra::auth::v1alpha::TokenScope>(scope));
          all.push_back(std::move(st2));
        }
        // The map is not ordered by token name, and sorting gives the pages a fixed order. Names
        // compare as text, so one ending in "s10" comes before one ending in "s9".
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.name() < b.name(); });
        return s.page(all, req, out.mutable_tokens(), out);
      });

  inProject<pj::DeleteTokenRequest, Empty>(
      r, s, projectsMethod("DeleteToken"), &pj::DeleteTokenRequest::name,
      [&s](const pj::DeleteTokenRequest& req, Project&, Empty&) {
        // The token is searched by its full name, as the map's key is not the name. It is marked
        // and not erased, and since revoked tokens are passed over, a second delete answers
        // NotFound.
        for (auto& [value, t] : s.tokens) {
          if (t.kind != Token::Kind::Service || t.name != req.name() || t.revoked) continue;
          t.revoked = true;
          return Status{};
        }
        return Status{NotFound, "token " + req.name() + " not found"};
      });

  inProject<pj::CreateInvitationRequest, pj::CreateInvitationResponse>(
      r, s, projectsMethod("CreateInvitation"), &pj::CreateInvitationRequest::parent,
      [&s](const pj::CreateInvitationRequest& req, Project& p, pj::CreateInvitationResponse& out) {
        if (req.invitation().email().empty())
          return Status{InvalidArgument, "an email is required"};
        pj::Invitation inv;
        inv.set_name(p.project.name() + "/invitations/" + s.newID("i"));
        inv.set_email(req.invitation().email());
        inv.set_role_id(req.invitation().role_id());
        setTime(inv.mutable_created(), std::chrono::system_clock::now());
        *out.mutable_invitation() = inv;
        // The link is the console's address followed by the invitation's name, for instance
        // "/projects/p1/invitations/i3" at its end. That name is what AcceptInvitation expects.
        out.set_url(s.consoleURL + "/" + inv.name());
        p.invitations.push_back(std::move(inv));
        return Status{};
      });

  inProject<pj::ListInvitationsRequest, pj::ListInvitationsResponse>(
      r, s, projectsMethod("ListInvitations"), &pj::ListInvitationsRequest::parent,
      [&s](const pj::ListInvitationsRequest& req, Project& p, pj::ListInvitationsResponse& out) {
        return s.page(p.invitations, req, out.mutable_invitations(), out);
      });

  inProject<pj::DeleteInvitationRequest, Empty>(
      r, s, projectsMethod("DeleteInvitation"), &pj::DeleteInvitationRequest::name,
      [](const pj::DeleteInvitationRequest& req, Project& p, Empty&) {
        return eraseNamed(p.invitations, req.name(), "invitation");
      });

  // The invited user is not a member yet, so no membership is asked for.
  signedIn<pj::AcceptInvitationRequest, Empty>(
      r, s, projectsMethod("AcceptInvitation"),
      [&s](const pj::AcceptInvitationRequest& req, const Token& who, Empty&) {
        // "projects/p1/invitations/i3" leads to "projects/p1". A missing project and a missing
        // invitation get the same answer, so the reply does not tell which of the two was absent.
        Project* p = s.project(projectOf(req.name()));
        if (!p) return Status{NotFound, "invitation " + req.name() + " not found"};
        auto& all = p->invitations;
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const pj::Invitation& i) { return i.name() == req.name(); });
        if (it == all.end()) return Status{NotFound, "invitation " + req.name() + " not found"};
        // The binding takes its role from the invitation, so it must be made before the erase
        // below, which invalidates `it`. Erasing makes the invitation good for one use only.
        p->bindings.push_back(newBinding<pj::RoleBinding>(
            s,
            fmt::format("{}/roles/{}/bindings/{}", p->project.name(), it->role_id(), s.newID("b")),
            who.principal));
        all.erase(it);
        return Status{};
      });

  inProject<pj::ListRolesRequest, pj::ListRolesResponse>(
      r, s, projectsMethod("ListRoles"), &pj::ListRolesRequest::parent,
      [](const pj::ListRolesRequest&, Project& p, pj::ListRolesResponse& out) {
        // Roles are stored as bare ids, such as "owner", and get their full name only in the
        // reply. CreateRoleBinding checks against the same list.
        for (const std::string& role : p.roles)
          out.add_roles()->set_name(p.project.name() + "/roles/" + role);
        return Status{};
      });

  inProject<pj::ListRoleBindingsRequest, pj::ListRoleBindingsResponse>(
      r, s, projectsMethod("ListRoleBindings"), &pj::ListRoleBindingsRequest::parent,
      [&s](const pj::ListRoleBindingsRequest& req, Project& p, pj::ListRoleBindingsResponse& out) {
        return s.page(p.bindings, req, out.mutable_role_bindings(), out);
      });

  inProject<pj::CreateRoleBindingRequest, pj::RoleBinding>(
      r, s, projectsMethod("CreateRoleBinding"), &pj::CreateRoleBindingRequest::parent,
      [&s](const pj::CreateRoleBindingRequest& req, Project& p, pj::RoleBinding& out) {
        std::vector<std::string> seg = segments(req.parent());
        // The role must be one that the project has: "projects/p1/roles/owner" passes only if
        // "owner" is in its roles. The length is tested first, so that segments 2 and 3 exist when
        // they are read.
        if (seg.size() != 4 || seg[2] != "roles" ||
            std::find(p.roles.begin(), p.roles.end(), seg[3]) == p.roles.end())
          return Status{InvalidArgument, "not a role: " + req.parent()};
        const std::string& principal = req.role_binding().principal();
        if (!s.knownPrincipal(principal)) return Status{NotFound, "no principal " + principal};
        // The binding's name extends the role's name, so the role can be read back from it and
        // DeleteRoleBinding can match it in full.
        out = newBinding<pj::RoleBinding>(s, req.parent() + "/bindings/" + s.newID("b"), principal);
        p.bindings.push_back(out);
        return Status{};
      });

  inProject<pj::DeleteRoleBindingRequest, Empty>(
      r, s, projectsMethod("DeleteRoleBinding"), &pj::DeleteRoleBindingRequest::name,
      [](const pj::DeleteRoleBindingRequest& req, Project& p, Empty&) {
        return eraseNamed(p.bindings, req.name(), "role binding");
      });

  inProject<pj::CreateDockerCredentialsRequest, pj::DockerCredentials>(
      r, s, projectsMethod("CreateDockerCredentials"), &pj::CreateDockerCredentialsRequest::parent,
      [&s](const pj::CreateDockerCredentialsRequest& req, Project& p, pj::DockerCredentials& out) {
        if (req.credentials().server().empty())
          return Status{InvalidArgument, "a server is required"};
        // The credentials are taken over as sent, and the name is set afterwards, so a name chosen
        // by the caller is replaced. The stored entry and the reply are the same.
        out = req.credentials();
        out.set_name(p.project.name() + "/dockercredentials/" + s.newID("c"));
        p.dockerCredentials.push_back(out);
        return Status{};
      });

  inProject<pj::ListDockerCredentialsRequest, pj::ListDockerCredentialsResponse>(
      r, s, projectsMethod("ListDockerCredentials"), &pj::ListDockerCredentialsRequest::parent,
      [&s](const pj::ListDockerCredentialsRequest& req, Project& p,
           pj::ListDockerCredentialsResponse& out) {
        return s.page(p.dockerCredentials, req, out.mutable_credentials(), out);
      });

  inProject<pj::DeleteDockerCredentialsRequest, Empty>(
      r, s, projectsMethod("DeleteDockerCredentials"), &pj::DeleteDockerCredentialsRequest::name,
      [](const pj::DeleteDockerCredentialsRequest& req, Project& p, Empty&) {
        // The full name is matched within this project's credentials, under the name that
        // CreateDockerCredentials gave them.
        return eraseNamed(p.dockerCredentials, req.name(), "docker credentials");
      });
}

}  // namespace tests::platform::management
