/*
 * Carries out project management as calls to the projects service. Methods fill a request from
 * their arguments, send it through the shared client_, and return the reply, a vector or page
 * taken from it, or nothing but success. Three paths do more than that: regions can come from the
 * cache kept by the client's configuration, a missing broker configuration is turned into an empty
 * result instead of an error, and a role binding is searched for page by page before it is
 * deleted. The class itself keeps no state between calls, so order matters only inside those
 * methods.
 */
#include "cli/internal/client/projects.h"

#include <google/protobuf/field_mask.pb.h>

#include "cli/internal/client/calls.h"
#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/client/paging.h"
#include "cli/internal/config/config.h"
#include "tovra/projects/v1alpha/projects.tovra.pb.h"

namespace tovra::client {

namespace pj = projects::v1alpha;

// The region name goes into the field for the execution cluster name, and the organization is sent
// as its short ID, unlike the full names that most requests here carry as parent or name.
base::Result<pj::Project> Projects::NewProject(const std::string& friendlyName,
                                               const std::string& description,
                                               const std::string& regionName,
                                               const names::OrganizationName& organization) {
  pj::CreateProjectRequest req;
  req.set_friendly_name(friendlyName);
  req.set_description(description);
  req.set_execution_cluster_name(regionName);
  req.set_organization_id(organization.ID());
  return client_.call(&pj::ProjectsClient::CreateProject, req, "unable to create project: {}");
}

base::Result<pj::Project> Projects::GetProject(const names::ProjectName& project) {
  pj::GetProjectRequest req;
  req.set_name(project.String());
  return client_.call(&pj::ProjectsClient::GetProject, req, "unable to get project: {}");
}

// A narrow form of Update for the name alone, which drops the returned project.
base::Result<void> Projects::UpdateFriendlyName(const names::ProjectName& project,
                                                const std::string& friendlyName) {
  pj::UpdateProjectRequest req;
  req.mutable_project()->set_name(project.String());
  req.mutable_project()->set_friendly_name(friendlyName);
  // The mask limits the update to this one field. The description is left empty in the request,
  // and without the mask nothing would tell the server that it is not meant to be cleared.
  req.mutable_update_mask()->add_paths("friendly_name");
  TRY(client_.call(&pj::ProjectsClient::UpdateProject, req, "unable to rename project: {}"));
  return {};
}

// Both texts are always put in the request, and the mask decides which of them count. With only
// the path "description" in it, friendlyName is sent but not marked for update, so a caller may
// pass "" there. To clear a field, name it in the mask and pass "".
base::Result<pj::Project> Projects::Update(const names::ProjectName& project,
                                           const std::string& friendlyName,
                                           const std::string& description,
                                           const google::protobuf::FieldMask& mask) {
  pj::UpdateProjectRequest req;
  req.mutable_project()->set_name(project.String());
  req.mutable_project()->set_friendly_name(friendlyName);
  req.mutable_project()->set_description(description);
  *req.mutable_update_mask() = mask;
  return client_.call(&pj::ProjectsClient::UpdateProject, req, "unable to update project: {}");
}

base::Result<void> Projects::DeleteProject(const names::ProjectName& project) {
  pj::DeleteProjectRequest req;
  req.set_name(project.String());
  TRY(client_.call(&pj::ProjectsClient::DeleteProject, req, "unable to delete project: {}"));
  return {};
}

base::Result<std::vector<pj::Project>> Projects::ListProjects(
    bool includeDeleted, const std::string& organizationFilter) {
  pj::ListProjectsRequest req;
  req.set_include_deleted(includeDeleted);
  // One argument drives both flags, so a caller gets either both kinds of deleted projects or
  // neither.
  req.set_include_system_deleted(includeDeleted);
  req.set_organization_filter(organizationFilter);
  auto reply =
      TRY(client_.call(&pj::ProjectsClient::ListProjects, req, "unable to get projects: {}"));
  return toVector(std::move(*reply.mutable_projects()));
}

// Asks the server on each call and leaves the region cache alone; GetCachedRegions is the variant
// that reads and fills it.
base::Result<std::vector<pj::Region>> Projects::GetRegions(const names::ProjectName& project) {
  pj::ListRegionsRequest req;
  req.set_parent(project.String());
  auto reply = TRY(client_.call(&pj::ProjectsClient::ListRegions, req,
                                "unable to list regions for {}: {}", project.String()));
  return toVector(std::move(*reply.mutable_regions()));
}

base::Result<std::vector<pj::Region>> Projects::GetCachedRegions(
    const names::ProjectName& project) {
  // A hit returns here without calling the server.
  if (auto cached = client_.config().GetRegionCache(project)) return std::move(*cached);
  // On a failed fetch TRY returns before the cache is written, so an error never replaces what is
  // stored.
  std::vector<pj::Region> regions = TRY(GetRegions(project));
  TRY(client_.config().SetRegionCache(project, regions));
  return regions;
}

// Has three outcomes: a configuration, an empty optional when the server answers NotFound, and an
// error for any other failure. Callers must check the Result first and the optional second.
base::Result<std::optional<pj::GetBrokerConfigResponse>> Projects::GetBrokerConfig(
    const names::ProjectName& project) {
  pj::GetBrokerConfigRequest req;
  req.set_parent(project.String());
  // The reply is kept as a Result, without TRY, because the error has to be examined before it is
  // decided whether it is one for the caller.
  auto reply =
      client_.call(&pj::ProjectsClient::GetBrokerConfig, req, "unable to get brokerConfig: {}");
  if (!reply) {
    // The status code says there is none; words in a message say nothing.
    if (grpchelper::grpcCode(reply.error()) == grpchelper::Code::NotFound) return std::nullopt;
    // Other codes are handed on with the message they got from the call above, with no second
    // prefix.
    return base::fail(std::move(reply).error());
  }
  return std::optional<pj::GetBrokerConfigResponse>(std::move(*reply));
}

// Builds a fresh request field by field instead of copying `settings`, so the parent comes from
// `project` alone. A field added to the message later reaches the server only if it is copied here
// too.
base::Result<void> Projects::SetBrokerConfig(const names::ProjectName& project,
                                             const pj::SetBrokerConfigRequest& settings) {
  pj::SetBrokerConfigRequest req;
  req.set_parent(project.String());
  // The old broker settings are still passed on for servers that read them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  req.set_gcpprojectid(settings.gcpprojectid());
  req.set_json_key_file(settings.json_key_file());
#pragma GCC diagnostic pop
  req.set_broker_type(settings.broker_type());
  req.set_description(settings.description());
  // The three configurations share a oneof, where setting one member clears the others. Only the
  // member that is set may be copied: calling all three setters in turn would always leave the
  // Event Hubs one, even for Kafka settings.
  switch (settings.config_case()) {
    case pj::SetBrokerConfigRequest::kBrokerConfig:
      req.set_broker_config(settings.broker_config());
      break;
    case pj::SetBrokerConfigRequest::kKafkaSaslConfig:
      *req.mutable_kafka_sasl_config() = settings.kafka_sasl_config();
      break;
    case pj::SetBrokerConfigRequest::kAzureEventHubsConfig:
      *req.mutable_azure_event_hubs_config() = settings.azure_event_hubs_config();
      break;
    // Leaves the oneof unset in the request as well, so the server sees that no configuration was
    // given rather than an empty one.
    case pj::SetBrokerConfigRequest::CONFIG_NOT_SET:
      break;
  }
  TRY(client_.call(&pj::ProjectsClient::SetBrokerConfig, req, "unable to set broker config: {}"));
  return {};
}

base::Result<void> Projects::DeleteBrokerConfig(const names::ProjectName& project) {
  pj::DeleteBrokerConfigRequest req;
  req.set_parent(project.String());
  TRY(client_.call(&pj::ProjectsClient::DeleteBrokerConfig, req,
                   "unable to unset broker config: {}"));
  return {};
}

// Registers the given hostname or, for "", a generated one. For "" the request has an empty name
// and is_generated true; for "shop" it has that name and is_generated false.
base::Result<pj::Hostname> Projects::CreateHostname(const names::ProjectName& project,
                                                    const std::string& hostname) {
  pj::CreateHostnameRequest req;
  req.set_parent(project.String());
  req.mutable_hostname()->set_name(hostname);
  // An empty name asks the platform to make one up.
  req.mutable_hostname()->set_is_generated(hostname.empty());
  auto reply =
      TRY(client_.call(&pj::ProjectsClient::CreateHostname, req, "unable to create hostname: {}"));
  // Must come before hostnames(0), as reading element 0 of an empty repeated field is not allowed.
  if (reply.hostnames().empty()) return base::failf("No hostname generated");
  // Only the name and the generated flag are carried over; other fields of the result keep their
  // defaults.
  pj::Hostname first;
  first.set_name(reply.hostnames(0).name());
  first.set_is_generated(reply.hostnames(0).is_generated());
  return first;
}

base::Result<void> Projects::DeleteHostname(const names::ProjectHostName& hostname) {
  pj::DeleteHostnameRequest req;
  req.set_name(hostname.String());
  TRY(client_.call(&pj::ProjectsClient::DeleteHostname, req, "unable to remove hostname: {}"));
  return {};
}

// Returns the whole reply rather than a vector, as ListProjectTokens does, so callers read the
// repeated field themselves.
base::Result<pj::ListHostnamesResponse> Projects::ListHostnames(const names::ProjectName& project) {
  pj::ListHostnamesRequest req;
  req.set_parent(project.String());
  return client_.call(&pj::ProjectsClient::ListHostnames, req,
                      "unable to get hostnames for project: {}");
}

base::Result<pj::ListTokensResponse> Projects::ListProjectTokens(
    const names::ProjectName& project) {
  pj::ListTokensRequest req;
  req.set_parent(project.String());
  return client_.call(&pj::ProjectsClient::ListTokens, req, "unable to get tokens for project: {}");
}

// The new token's value is in the returned message, so this reply is passed on and not dropped.
base::Result<pj::ServiceTokenValue> Projects::CreateProjectToken(
    const names::ProjectName& project, const std::vector<auth::v1alpha::TokenScope>& scopes,
    const std::string& description) {
  pj::CreateTokenRequest req;
  req.set_parent(project.String());
  req.set_description(description);
  // Scopes are added in the order given, duplicates included. An empty vector sends a request
  // without scopes.
  for (auth::v1alpha::TokenScope s : scopes) req.add_scopes(s);
  return client_.call(&pj::ProjectsClient::CreateToken, req,
                      "unable to create token for project: {}");
}

base::Result<void> Projects::DeleteProjectToken(const names::ProjectTokenName& token) {
  pj::DeleteTokenRequest req;
  req.set_name(token.String());
  TRY(client_.call(&pj::ProjectsClient::DeleteToken, req,
                   "unable to delete token for project: {}"));
  return {};
}

// The region's name is enough, with no separate project argument.
base::Result<void> Projects::SetProjectPrimaryRegion(const names::ProjectRealmName& region) {
  pj::SetPrimaryRegionRequest req;
  req.set_name(region.String());
  TRY(client_.call(&pj::ProjectsClient::SetPrimaryRegion, req,
                   "unable to set primary region for project: {}"));
  return {};
}

// The project is the parent, while email and role go into the nested invitation. The role is given
// by its ID, not by a ProjectRoleName as in AddRoleBinding.
base::Result<void> Projects::CreateInvitation(const names::ProjectName& project,
                                              const std::string& email, const std::string& roleID) {
  pj::CreateInvitationRequest req;
  req.set_parent(project.String());
  req.mutable_invitation()->set_email(email);
  req.mutable_invitation()->set_role_id(roleID);
  TRY(client_.call(&pj::ProjectsClient::CreateInvitation, req, "unable to create invitation: {}"));
  return {};
}

// Returns a single page, with "" as the token of the first. No page size is set, so the server
// picks it.
base::Result<Page<pj::Invitation>> Projects::ListInvitations(const names::ProjectName& project,
                                                             const std::string& pageToken) {
  pj::ListInvitationsRequest req;
  req.set_parent(project.String());
  req.set_page_token(pageToken);
  auto reply = TRY(
      client_.call(&pj::ProjectsClient::ListInvitations, req, "unable to list invitations: {}"));
  // The items are moved out first, which leaves the token in the reply untouched.
  return Page<pj::Invitation>{toVector(std::move(*reply.mutable_invitations())),
                              reply.next_page_token()};
}

base::Result<void> Projects::DeleteInvitation(const names::ProjectInvitationName& invitation) {
  pj::DeleteInvitationRequest req;
  req.set_name(invitation.String());
  TRY(client_.call(&pj::ProjectsClient::DeleteInvitation, req, "unable to delete invitation {}"));
  return {};
}

base::Result<void> Projects::AcceptInvitation(const names::ProjectInvitationName& invitation) {
  pj::AcceptInvitationRequest req;
  req.set_name(invitation.String());
  TRY(client_.call(&pj::ProjectsClient::AcceptInvitation, req, "unable to accept invitation {}"));
  return {};
}

base::Result<std::vector<pj::Role>> Projects::ListRoles(const names::ProjectName& project) {
  pj::ListRolesRequest req;
  req.set_parent(project.String());
  auto reply = TRY(client_.call(&pj::ProjectsClient::ListRoles, req, "unable to list roles: {}"));
  return toVector(std::move(*reply.mutable_roles()));
}

// One page of the project's bindings across its roles; DeleteRoleBinding calls it repeatedly to
// search them.
base::Result<Page<pj::RoleBinding>> Projects::ListRoleBindings(const names::ProjectName& project,
                                                               const std::string& pageToken) {
  pj::ListRoleBindingsRequest req;
  req.set_parent(project.String());
  req.set_page_token(pageToken);
  auto reply = TRY(
      client_.call(&pj::ProjectsClient::ListRoleBindings, req, "unable to list rolebindings: {}"));
  return Page<pj::RoleBinding>{toVector(std::move(*reply.mutable_role_bindings())),
                               reply.next_page_token()};
}

// The role's name is the parent, so the binding needs only the principal. The created binding is
// dropped; its ID can be found through ListRoleBindings.
base::Result<void> Projects::AddRoleBinding(const names::ProjectRoleName& role,
                                            const std::string& principal) {
  pj::CreateRoleBindingRequest req;
  req.set_parent(role.String());
  req.mutable_role_binding()->set_principal(principal);
  TRY(client_.call(&pj::ProjectsClient::CreateRoleBinding, req,
                   "unable to create rolebinding: {}"));
  return {};
}

base::Result<void> Projects::DeleteRoleBinding(const names::ProjectName& project,
                                               const std::string& bindingID) {
  std::optional<pj::RoleBinding> match;
  // Guards the search against an endless listing. If the pages return the tokens "a", "b" and "a"
  // again, the third call of next refuses, and the search ends after three pages.
  PageWalk walk;
  // Starts empty to ask for the first page.
  std::string pageToken;
  do {
    auto page = ListRoleBindings(project, pageToken);
    // Adds the purpose of the search to a listing error, which then reads "unable to delete role
    // binding: unable to list rolebindings: ..." and tells the user which command failed.
    if (!page)
      return base::fail(base::wrapf(std::move(page).error(), "unable to delete role binding: {}"));
    for (pj::RoleBinding& b : page->items) {
      // The listing holds full names, so the ID is parsed out of each to compare it with the
      // caller's.
      if (names::ProjectRoleBinding(b.name()).ID() == bindingID) {
        // Moved out of the page, which does not live past this round of the loop.
        match = std::move(b);
        break;
      }
    }
    // Copied before the page goes away, since the loop condition and the next request both need
    // it. After a match it is not used, because the condition tests match first.
    pageToken = page->nextPageToken;
  } while (!match && walk.next(pageToken));
  if (!match) return base::failf("no matching RoleBinding found");

  pj::DeleteRoleBindingRequest req;
  // The delete needs the full name found by the search; the short ID alone would not do.
  req.set_name(match->name());
  TRY(client_.call(&pj::ProjectsClient::DeleteRoleBinding, req,
                   "unable to delete rolebinding: {}"));
  return {};
}

// The password is a field of the request itself, beside the credentials message and not in it.
// That message is the type the listing returns too, so it has no part in carrying the password
// here.
base::Result<pj::DockerCredentials> Projects::AddDockerCredentials(
    const names::ProjectName& project, const std::string& server, const std::string& userName,
    const std::string& email, const std::string& password) {
  pj::CreateDockerCredentialsRequest req;
  req.set_parent(project.String());
  req.mutable_credentials()->set_server(server);
  req.mutable_credentials()->set_username(userName);
  req.mutable_credentials()->set_email(email);
  req.set_password(password);
  return client_.call(&pj::ProjectsClient::CreateDockerCredentials, req,
                      "unable to create docker credentials: {}");
}

base::Result<std::vector<pj::DockerCredentials>> Projects::ListDockerCredentials(
    const names::ProjectName& project) {
  pj::ListDockerCredentialsRequest req;
  req.set_parent(project.String());
  auto reply = TRY(client_.call(&pj::ProjectsClient::ListDockerCredentials, req,
                                "unable to get docker credentials: {}"));
  return toVector(std::move(*reply.mutable_credentials()));
}

// The credentials' name identifies them fully, so no project is passed.
base::Result<void> Projects::DeleteDockerCredentials(
    const names::DockerCredentialsName& credentials) {
  pj::DeleteDockerCredentialsRequest req;
  req.set_name(credentials.String());
  TRY(client_.call(&pj::ProjectsClient::DeleteDockerCredentials, req,
                   "error deleting docker credentials: {}"));
  return {};
}

}  // namespace tovra::client
