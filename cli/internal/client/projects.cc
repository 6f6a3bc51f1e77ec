// Projects: their regions, broker settings, hostnames, service tokens,
// invitations, roles, role bindings and container-engine credentials.
#include <google/protobuf/field_mask.pb.h>

#include "cli/internal/client/calls.h"
#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/client/paging.h"
#include "cli/internal/config/config.h"
#include "tovra/projects/v1alpha/projects.tovra.pb.h"

namespace tovra::client {

namespace pj = projects::v1alpha;

base::Result<pj::Project> Client::NewProject(const std::string& friendlyName,
                                             const std::string& description,
                                             const std::string& regionName,
                                             const names::OrganizationName& organization) {
  auto ctx = TRY(authedContext());
  pj::CreateProjectRequest req;
  req.set_friendly_name(friendlyName);
  req.set_description(description);
  req.set_execution_cluster_name(regionName);
  req.set_organization_id(organization.ID());
  auto reply = projectsClient_->CreateProject(ctx, req);
  if (!reply) return failv(reply.error(), "unable to create project: {}");
  return std::move(*reply);
}

base::Result<pj::Project> Client::GetProject(const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::GetProjectRequest req;
  req.set_name(project.String());
  auto reply = projectsClient_->GetProject(ctx, req);
  if (!reply) return failv(reply.error(), "unable to get project: {}");
  return std::move(*reply);
}

base::Result<void> Client::UpdateFriendlyName(const names::ProjectName& project,
                                              const std::string& friendlyName) {
  auto ctx = TRY(authedContext());
  pj::UpdateProjectRequest req;
  req.mutable_project()->set_name(project.String());
  req.mutable_project()->set_friendly_name(friendlyName);
  req.mutable_update_mask()->add_paths("friendly_name");
  auto reply = projectsClient_->UpdateProject(ctx, req);
  if (!reply) return failv(reply.error(), "unable to rename project: {}");
  return {};
}

base::Result<pj::Project> Client::Update(const names::ProjectName& project,
                                         const std::string& friendlyName,
                                         const std::string& description,
                                         const google::protobuf::FieldMask& mask) {
  auto ctx = TRY(authedContext());
  pj::UpdateProjectRequest req;
  req.mutable_project()->set_name(project.String());
  req.mutable_project()->set_friendly_name(friendlyName);
  req.mutable_project()->set_description(description);
  *req.mutable_update_mask() = mask;
  auto reply = projectsClient_->UpdateProject(ctx, req);
  if (!reply) return failv(reply.error(), "unable to update project: {}");
  return std::move(*reply);
}

base::Result<void> Client::DeleteProject(const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::DeleteProjectRequest req;
  req.set_name(project.String());
  auto reply = projectsClient_->DeleteProject(ctx, req);
  if (!reply) return failv(reply.error(), "unable to delete project: {}");
  return {};
}

base::Result<std::vector<pj::Project>> Client::ListProjects(bool includeDeleted,
                                                            const std::string& organizationFilter) {
  auto ctx = TRY(authedContext());
  pj::ListProjectsRequest req;
  req.set_include_deleted(includeDeleted);
  req.set_include_system_deleted(includeDeleted);
  req.set_organization_filter(organizationFilter);
  auto reply = projectsClient_->ListProjects(ctx, req);
  if (!reply) return failv(reply.error(), "unable to get projects: {}");
  return toVector(std::move(*reply->mutable_projects()));
}

base::Result<std::vector<pj::Region>> Client::GetRegions(const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::ListRegionsRequest req;
  req.set_parent(project.String());
  auto reply = projectsClient_->ListRegions(ctx, req);
  if (!reply) return failv(reply.error(), "unable to list regions for {}: {}", project.String());
  return toVector(std::move(*reply->mutable_regions()));
}

base::Result<std::vector<pj::Region>> Client::GetCachedRegions(const names::ProjectName& project) {
  if (auto cached = config_.GetRegionCache(project)) return std::move(*cached);
  std::vector<pj::Region> regions = TRY(GetRegions(project));
  TRY(config_.SetRegionCache(project, regions));
  return regions;
}

base::Result<std::optional<pj::GetBrokerConfigResponse>> Client::GetBrokerConfig(
    const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::GetBrokerConfigRequest req;
  req.set_parent(project.String());
  auto reply = projectsClient_->GetBrokerConfig(ctx, req);
  if (!reply) {
    // The status code says there is none; words in a message say nothing.
    if (grpchelper::grpcCode(reply.error()) == grpchelper::Code::NotFound) return std::nullopt;
    return failv(reply.error(), "unable to get brokerConfig: {}");
  }
  return std::optional<pj::GetBrokerConfigResponse>(std::move(*reply));
}

base::Result<void> Client::SetBrokerConfig(const names::ProjectName& project,
                                           const pj::SetBrokerConfigRequest& settings) {
  auto ctx = TRY(authedContext());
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
    case pj::SetBrokerConfigRequest::CONFIG_NOT_SET:
      break;
  }
  auto reply = projectsClient_->SetBrokerConfig(ctx, req);
  if (!reply) return failv(reply.error(), "unable to set broker config: {}");
  return {};
}

base::Result<void> Client::DeleteBrokerConfig(const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::DeleteBrokerConfigRequest req;
  req.set_parent(project.String());
  auto reply = projectsClient_->DeleteBrokerConfig(ctx, req);
  if (!reply) return failv(reply.error(), "unable to unset broker config: {}");
  return {};
}

base::Result<pj::Hostname> Client::CreateHostname(const names::ProjectName& project,
                                                  const std::string& hostname) {
  auto ctx = TRY(authedContext());
  pj::CreateHostnameRequest req;
  req.set_parent(project.String());
  req.mutable_hostname()->set_name(hostname);
  // An empty name asks the platform to make one up.
  req.mutable_hostname()->set_is_generated(hostname.empty());
  auto reply = projectsClient_->CreateHostname(ctx, req);
  if (!reply) return failv(reply.error(), "unable to create hostname: {}");
  if (reply->hostnames().empty()) return base::failf("No hostname generated");
  pj::Hostname first;
  first.set_name(reply->hostnames(0).name());
  first.set_is_generated(reply->hostnames(0).is_generated());
  return first;
}

base::Result<void> Client::DeleteHostname(const names::ProjectHostName& hostname) {
  auto ctx = TRY(authedContext());
  pj::DeleteHostnameRequest req;
  req.set_name(hostname.String());
  auto reply = projectsClient_->DeleteHostname(ctx, req);
  if (!reply) return failv(reply.error(), "unable to remove hostname: {}");
  return {};
}

base::Result<pj::ListHostnamesResponse> Client::ListHostnames(const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::ListHostnamesRequest req;
  req.set_parent(project.String());
  auto reply = projectsClient_->ListHostnames(ctx, req);
  if (!reply) return failv(reply.error(), "unable to get hostnames for project: {}");
  return std::move(*reply);
}

base::Result<pj::ListTokensResponse> Client::ListProjectTokens(const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::ListTokensRequest req;
  req.set_parent(project.String());
  auto reply = projectsClient_->ListTokens(ctx, req);
  if (!reply) return failv(reply.error(), "unable to get tokens for project: {}");
  return std::move(*reply);
}

base::Result<pj::ServiceTokenValue> Client::CreateProjectToken(
    const names::ProjectName& project, const std::vector<auth::v1alpha::TokenScope>& scopes,
    const std::string& description) {
  auto ctx = TRY(authedContext());
  pj::CreateTokenRequest req;
  req.set_parent(project.String());
  req.set_description(description);
  for (auth::v1alpha::TokenScope s : scopes) req.add_scopes(s);
  auto reply = projectsClient_->CreateToken(ctx, req);
  if (!reply) return failv(reply.error(), "unable to create token for project: {}");
  return std::move(*reply);
}

base::Result<void> Client::DeleteProjectToken(const names::ProjectTokenName& token) {
  auto ctx = TRY(authedContext());
  pj::DeleteTokenRequest req;
  req.set_name(token.String());
  auto reply = projectsClient_->DeleteToken(ctx, req);
  if (!reply) return failv(reply.error(), "unable to delete token for project: {}");
  return {};
}

base::Result<void> Client::SetProjectPrimaryRegion(const names::ProjectRealmName& region) {
  auto ctx = TRY(authedContext());
  pj::SetPrimaryRegionRequest req;
  req.set_name(region.String());
  auto reply = projectsClient_->SetPrimaryRegion(ctx, req);
  if (!reply) return failv(reply.error(), "unable to set primary region for project: {}");
  return {};
}

base::Result<void> Client::CreateInvitation(const names::ProjectName& project,
                                            const std::string& email, const std::string& roleId) {
  auto ctx = TRY(authedContext());
  pj::CreateInvitationRequest req;
  req.set_parent(project.String());
  req.mutable_invitation()->set_email(email);
  req.mutable_invitation()->set_role_id(roleId);
  auto reply = projectsClient_->CreateInvitation(ctx, req);
  if (!reply) return failv(reply.error(), "unable to create invitation: {}");
  return {};
}

base::Result<Page<pj::Invitation>> Client::ListInvitations(const names::ProjectName& project,
                                                           const std::string& pageToken) {
  auto ctx = TRY(authedContext());
  pj::ListInvitationsRequest req;
  req.set_parent(project.String());
  req.set_page_token(pageToken);
  auto reply = projectsClient_->ListInvitations(ctx, req);
  if (!reply) return failv(reply.error(), "unable to list invitations: {}");
  return Page<pj::Invitation>{toVector(std::move(*reply->mutable_invitations())),
                              reply->next_page_token()};
}

base::Result<void> Client::DeleteInvitation(const names::ProjectInvitationName& invitation) {
  auto ctx = TRY(authedContext());
  pj::DeleteInvitationRequest req;
  req.set_name(invitation.String());
  auto reply = projectsClient_->DeleteInvitation(ctx, req);
  if (!reply) return failv(reply.error(), "unable to delete invitation {}");
  return {};
}

base::Result<void> Client::AcceptInvitation(const names::ProjectInvitationName& invitation) {
  auto ctx = TRY(authedContext());
  pj::AcceptInvitationRequest req;
  req.set_name(invitation.String());
  auto reply = projectsClient_->AcceptInvitation(ctx, req);
  if (!reply) return failv(reply.error(), "unable to accept invitation {}");
  return {};
}

base::Result<std::vector<pj::Role>> Client::ListRoles(const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::ListRolesRequest req;
  req.set_parent(project.String());
  auto reply = projectsClient_->ListRoles(ctx, req);
  if (!reply) return failw(std::move(reply).error(), "unable to list roles: {}");
  return toVector(std::move(*reply->mutable_roles()));
}

base::Result<Page<pj::RoleBinding>> Client::ListRoleBindings(const names::ProjectName& project,
                                                             const std::string& pageToken) {
  auto ctx = TRY(authedContext());
  pj::ListRoleBindingsRequest req;
  req.set_parent(project.String());
  req.set_page_token(pageToken);
  auto reply = projectsClient_->ListRoleBindings(ctx, req);
  if (!reply) return failw(std::move(reply).error(), "unable to list rolebindings: {}");
  return Page<pj::RoleBinding>{toVector(std::move(*reply->mutable_role_bindings())),
                               reply->next_page_token()};
}

base::Result<void> Client::AddRoleBinding(const names::ProjectRoleName& role,
                                          const std::string& principal) {
  auto ctx = TRY(authedContext());
  pj::CreateRoleBindingRequest req;
  req.set_parent(role.String());
  req.mutable_role_binding()->set_principal(principal);
  auto reply = projectsClient_->CreateRoleBinding(ctx, req);
  if (!reply) return failv(reply.error(), "unable to create rolebinding: {}");
  return {};
}

base::Result<void> Client::DeleteRoleBinding(const names::ProjectName& project,
                                             const std::string& bindingId) {
  std::optional<pj::RoleBinding> match;
  PageWalk walk;
  std::string pageToken;
  do {
    auto page = ListRoleBindings(project, pageToken);
    if (!page) return failw(std::move(page).error(), "unable to delete role binding: {}");
    for (pj::RoleBinding& b : page->items) {
      if (names::ProjectRoleBinding(b.name()).ID() == bindingId) {
        match = std::move(b);
        break;
      }
    }
    pageToken = page->nextPageToken;
  } while (!match && walk.next(pageToken));
  if (!match) return base::failf("no matching RoleBinding found");

  auto ctx = TRY(authedContext());
  pj::DeleteRoleBindingRequest req;
  req.set_name(match->name());
  auto reply = projectsClient_->DeleteRoleBinding(ctx, req);
  if (!reply) return failv(reply.error(), "unable to delete rolebinding: {}");
  return {};
}

base::Result<pj::DockerCredentials> Client::AddDockerCredentials(const names::ProjectName& project,
                                                                 const std::string& server,
                                                                 const std::string& userName,
                                                                 const std::string& email,
                                                                 const std::string& password) {
  auto ctx = TRY(authedContext());
  pj::CreateDockerCredentialsRequest req;
  req.set_parent(project.String());
  req.mutable_credentials()->set_server(server);
  req.mutable_credentials()->set_username(userName);
  req.mutable_credentials()->set_email(email);
  req.set_password(password);
  auto reply = projectsClient_->CreateDockerCredentials(ctx, req);
  if (!reply) return failv(reply.error(), "unable to create docker credentials: {}");
  return std::move(*reply);
}

base::Result<std::vector<pj::DockerCredentials>> Client::ListDockerCredentials(
    const names::ProjectName& project) {
  auto ctx = TRY(authedContext());
  pj::ListDockerCredentialsRequest req;
  req.set_parent(project.String());
  auto reply = projectsClient_->ListDockerCredentials(ctx, req);
  if (!reply) return failv(reply.error(), "unable to get docker credentials: {}");
  return toVector(std::move(*reply->mutable_credentials()));
}

base::Result<void> Client::DeleteDockerCredentials(
    const names::DockerCredentialsName& credentials) {
  auto ctx = TRY(authedContext());
  pj::DeleteDockerCredentialsRequest req;
  req.set_name(credentials.String());
  auto reply = projectsClient_->DeleteDockerCredentials(ctx, req);
  if (!reply) return failv(reply.error(), "error deleting docker credentials: {}");
  return {};
}

}  // namespace tovra::client
