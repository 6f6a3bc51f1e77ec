// Projects: their regions, broker settings, hostnames, service tokens,
// invitations, roles, role bindings and container-engine credentials, over the
// connection and tokens of a management client:
//
//   client::Projects(*TRY(app.managementClient())).GetCachedRegions(project)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/internal/client/client.h"

namespace tovra::client {

class Projects {
 public:
  explicit Projects(Client& client) : client_(client) {}

  // --- Projects.

  base::Result<projects::v1alpha::Project> NewProject(const std::string& friendlyName,
                                                      const std::string& description,
                                                      const std::string& regionName,
                                                      const names::OrganizationName& organization);
  base::Result<projects::v1alpha::Project> GetProject(const names::ProjectName& project);
  base::Result<void> UpdateFriendlyName(const names::ProjectName& project,
                                        const std::string& friendlyName);
  base::Result<projects::v1alpha::Project> Update(const names::ProjectName& project,
                                                  const std::string& friendlyName,
                                                  const std::string& description,
                                                  const google::protobuf::FieldMask& mask);
  base::Result<void> DeleteProject(const names::ProjectName& project);
  // `organizationFilter` is an organization name, or "" for every organization.
  base::Result<std::vector<projects::v1alpha::Project>> ListProjects(
      bool includeDeleted, const std::string& organizationFilter);
  base::Result<std::vector<projects::v1alpha::Region>> GetRegions(
      const names::ProjectName& project);
  // The regions from the region cache, else from GetRegions, stored there.
  base::Result<std::vector<projects::v1alpha::Region>> GetCachedRegions(
      const names::ProjectName& project);
  // Nothing when the project has no broker configuration.
  base::Result<std::optional<projects::v1alpha::GetBrokerConfigResponse>> GetBrokerConfig(
      const names::ProjectName& project);
  // Sends `settings` for `project`; the parent of `settings` is not used.
  base::Result<void> SetBrokerConfig(const names::ProjectName& project,
                                     const projects::v1alpha::SetBrokerConfigRequest& settings);
  base::Result<void> DeleteBrokerConfig(const names::ProjectName& project);
  // The first hostname of the reply; "No hostname generated" when it has none.
  base::Result<projects::v1alpha::Hostname> CreateHostname(const names::ProjectName& project,
                                                           const std::string& hostname);
  base::Result<void> DeleteHostname(const names::ProjectHostName& hostname);
  base::Result<projects::v1alpha::ListHostnamesResponse> ListHostnames(
      const names::ProjectName& project);
  base::Result<projects::v1alpha::ListTokensResponse> ListProjectTokens(
      const names::ProjectName& project);
  base::Result<projects::v1alpha::ServiceTokenValue> CreateProjectToken(
      const names::ProjectName& project, const std::vector<auth::v1alpha::TokenScope>& scopes,
      const std::string& description);
  base::Result<void> DeleteProjectToken(const names::ProjectTokenName& token);
  base::Result<void> SetProjectPrimaryRegion(const names::ProjectRealmName& region);
  base::Result<void> CreateInvitation(const names::ProjectName& project, const std::string& email,
                                      const std::string& roleID);
  base::Result<Page<projects::v1alpha::Invitation>> ListInvitations(
      const names::ProjectName& project, const std::string& pageToken);
  base::Result<void> DeleteInvitation(const names::ProjectInvitationName& invitation);
  base::Result<void> AcceptInvitation(const names::ProjectInvitationName& invitation);

  // --- Project roles and role bindings.

  base::Result<std::vector<projects::v1alpha::Role>> ListRoles(const names::ProjectName& project);
  base::Result<Page<projects::v1alpha::RoleBinding>> ListRoleBindings(
      const names::ProjectName& project, const std::string& pageToken);
  base::Result<void> AddRoleBinding(const names::ProjectRoleName& role,
                                    const std::string& principal);
  // Finds the binding with `bindingID` page by page, then deletes it.
  base::Result<void> DeleteRoleBinding(const names::ProjectName& project,
                                       const std::string& bindingID);

  // --- Container-engine credentials of a project.

  base::Result<projects::v1alpha::DockerCredentials> AddDockerCredentials(
      const names::ProjectName& project, const std::string& server, const std::string& userName,
      const std::string& email, const std::string& password);
  base::Result<std::vector<projects::v1alpha::DockerCredentials>> ListDockerCredentials(
      const names::ProjectName& project);
  base::Result<void> DeleteDockerCredentials(const names::DockerCredentialsName& credentials);

 private:
  Client& client_;
};

}  // namespace tovra::client
