// The administration calls of the management API, for the people who run the
// platform: organizations, billing and regions, projects and projections,
// system roles, users and access, and the container-registry checks. They go
// over the connection and tokens of a management client:
//
//   client::Admin(*TRY(app.managementClient())).AdminGetUser(user)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/client/client.h"

namespace tovra::client {

// An open audit-log stream: each read of `events` yields the entity's next
// event until the end. `cancel` ends the reading early; dropping the record
// does too. The client's timeout bounds the whole reading.
struct AuditLog {
  std::unique_ptr<admin::v1alpha::Admin_GetEntityAuditLogClient> events;
  std::function<void()> cancel;
};

class Admin {
 public:
  explicit Admin(Client& client) : client_(client) {}

  // --- Administration: organizations, billing and regions. The methods that
  // say so return the remote error unchanged; the others put their words
  // before it.

  // The new organization's name. With `trial` its billing account carries a
  // fresh time-based UUID as its trial identifier.
  base::Result<names::OrganizationName> AdminCreateOrganization(
      const std::string& friendlyName, const std::string& superuserName,
      const std::string& contactName, const std::string& contactEmail,
      const std::string& contactPhone, const std::string& contactAddress,
      const std::string& contractNumber, bool enforceMFA, bool trial);
  base::Result<void> AdminUpdateOrganization(
      const names::OrganizationName& organization, const std::string& friendlyName,
      const billing::v1alpha::BillingAccount& billingAccount, const std::string& contractNumber,
      const organizations::v1alpha::SecuritySettings& securitySettings,
      const google::protobuf::FieldMask& mask);
  base::Result<admin::v1alpha::Organization> AdminGetOrganization(
      const names::OrganizationName& organization);
  base::Result<Page<organizations::v1alpha::Organization>> AdminListOrganizations(
      const std::string& pageToken, const std::string& friendlyNameWildcard);
  base::Result<std::vector<projects::v1alpha::Region>> AdminGetOrganizationRegions(
      const names::OrganizationName& organization);
  base::Result<void> AdminAssignRegionToOrganization(const names::OrganizationName& organization,
                                                     const std::string& region);
  base::Result<void> AdminRemoveRegionFromOrganization(const names::OrganizationName& organization,
                                                       const std::string& region);
  // The trial usage of `organization`, asked with the billing token that the
  // caller holds as one of its administrators.
  base::Result<billing::v1alpha::TrialUsageResponse> AdminGetOrganizationTrialInfo(
      const admin::v1alpha::Organization& organization);
  base::Result<void> AdminUpdateOrganizationTrialInfo(
      const admin::v1alpha::Organization& organization, std::uint32_t additionalCreditsInCent);
  // The remote error unchanged.
  base::Result<std::vector<std::string>> AdminGetOrganizationRoleNames();
  // The remote error unchanged.
  base::Result<Page<admin::v1alpha::Organization>> AdminPagedListUsersOrganizations(
      const names::UserName& user, const std::string& pageToken);
  // Every page of AdminPagedListUsersOrganizations, in order.
  base::Result<std::vector<admin::v1alpha::Organization>> AdminListUsersOrganizations(
      const names::UserName& user);
  base::Result<admin::v1alpha::BillingPlanApplication> AdminGetBillingPlanApplication(
      const std::string& id);
  base::Result<void> AdminApproveBillingPlanApplication(const std::string& id);
  base::Result<void> RejectBillingPlanApplication(const std::string& id);
  base::Result<Page<admin::v1alpha::BillingPlanApplication>> AdminListBillingPlanApplications(
      const std::string& pageToken, const std::string& billingType, const std::string& status);
  // The first page of the platform's regions.
  base::Result<std::vector<projects::v1alpha::Region>> AdminListRegions();
  base::Result<Page<projects::v1alpha::Region>> AdminListRegionsPaged(const std::string& pageToken);

  // --- Administration: projects and projections.

  // Filtered by the first of owner, friendly name, deleted and hostname that
  // is given.
  base::Result<Page<projects::v1alpha::Project>> AdminListProjects(const std::string& pageToken,
                                                                   bool deleted,
                                                                   const std::string& friendlyName,
                                                                   const std::string& owner,
                                                                   const std::string& hostname);
  base::Result<Page<projects::v1alpha::Project>> AdminListProjectsForUser(
      const std::string& pageToken, const names::UserName& user);
  base::Result<projects::v1alpha::Project> AdminGetProject(const names::ProjectName& project);
  base::Result<projects::v1alpha::Region> AdminGetProjectRegion(const names::ProjectName& project);
  // The remote error unchanged.
  base::Result<void> AdminAddRegionToProject(const names::ProjectName& project,
                                             const std::string& regionName);
  base::Result<void> AdminCreateProject(const std::string& friendlyName,
                                        const std::string& description,
                                        const std::vector<std::string>& inviteEmails);
  base::Result<void> AdminDeleteProject(const names::ProjectName& project);
  // The remote error unchanged.
  base::Result<void> AdminRestoreProject(const names::ProjectName& project);
  // Resynchronises the projects with `projectIDs`, or every project after the
  // first `skip` when no id is given, within five minutes; the progress goes
  // to Options::out as the platform reports it. Errors come unchanged.
  base::Result<void> ResyncAllProjects(const std::vector<std::string>& projectIDs,
                                       std::int32_t skip);
  base::Result<Page<admin::v1alpha::Projection>> AdminListProjections(const std::string& pageToken);
  // `projection` is the projection's own two-segment name.
  base::Result<admin::v1alpha::Projection> AdminGetProjection(const std::string& projection);
  base::Result<void> AdminSetProjectionOffset(const std::string& projection, std::int64_t offset);
  base::Result<void> AdminPauseProjection(const std::string& projection);
  base::Result<void> AdminResumeProjection(const std::string& projection);
  base::Result<AuditLog> GetEntityAuditLog(const std::string& entityID, std::int64_t fromSequenceNr,
                                           std::int64_t toSequenceNr);

  // --- Administration: system roles, users and access. From
  // AdminVerifyUserEmail on, remote errors come unchanged.

  base::Result<Page<admin::v1alpha::SystemRoleBinding>> AdminListSystemRoleBindings(
      const std::string& role, const std::string& pageToken);
  base::Result<void> AdminGrantSystemRole(const names::UserName& user, const std::string& email,
                                          const std::string& role);
  base::Result<void> AdminRevokeSystemRoleBinding(const std::string& role,
                                                  const std::string& bindingID);
  // Filtered by the first of e-mail pattern, project, friendly name, full-name
  // pattern and owning organization that is given.
  base::Result<Page<admin::v1alpha::User>> AdminListUsers(const std::string& emailPattern,
                                                          const names::ProjectName& project,
                                                          const std::string& friendlyName,
                                                          const std::string& fullNamePattern,
                                                          const std::string& owningOrganization,
                                                          const std::string& pageToken);
  base::Result<Page<admin::v1alpha::User>> AdminListAllUsers(const std::string& pageToken);
  base::Result<admin::v1alpha::User> AdminGetUser(const names::UserName& user);
  base::Result<void> AdminDeleteUser(const names::UserName& user);
  base::Result<void> AdminUpgradeUser(const names::UserName& user);
  base::Result<void> AdminVerifyUserEmail(const std::string& userID);
  base::Result<void> AdminCompleteOnboarding(const std::string& userID);
  base::Result<users::v1alpha::ListAuthenticationMethodsResponse>
  AdminListUserAuthenticationMethods(const names::UserName& user);
  base::Result<void> AdminDeleteUserAuthenticationMethod(
      const names::UserName& user, const users::v1alpha::AuthenticationMethod& method,
      const std::string& verificationDescription);
  base::Result<std::vector<admin::v1alpha::CachedExternalAuthDetails>>
  AdminListCachedExternalAuthDetailsForUser(const names::UserName& user);
  base::Result<Page<projects::v1alpha::RoleBinding>> AdminListProjectRoleBindings(
      const names::ProjectName& project, const std::string& pageToken);
  base::Result<void> AdminCreateProjectRoleBinding(const names::ProjectRoleName& role,
                                                   const std::string& principal);
  base::Result<void> AdminDeleteProjectRoleBinding(const names::ProjectRoleBindingName& binding);
  base::Result<Page<organizations::v1alpha::RoleBinding>> AdminListOrganizationRoleBindings(
      const names::OrganizationName& organization, const std::string& pageToken);
  base::Result<void> AdminCreateOrganizationRoleBinding(const names::OrganizationRoleName& role,
                                                        const std::string& principal);
  base::Result<void> AdminDeleteOrganizationRoleBinding(
      const names::OrganizationRoleBindingName& binding);
  // The first domain of `emailDomain`; nothing when there is none.
  base::Result<std::optional<organizations::v1alpha::AuthenticationDomain>>
  AdminFindOrgAuthDomainByEmailDomain(const std::string& emailDomain);
  // The first page of the organization's domains.
  base::Result<std::vector<organizations::v1alpha::AuthenticationDomain>> AdminListOrgAuthDomains(
      const names::OrganizationName& organization);
  base::Result<void> AdminVerifyOrgAuthDomain(const names::OrganizationAuthDomainName& domain);
  base::Result<void> AdminRemoveOrgAuthDomain(const names::OrganizationAuthDomainName& domain);
  // Filtered by the first of name, parent and name prefix that is given.
  base::Result<Page<admin::v1alpha::Secret>> AdminListSecrets(const std::string& name,
                                                              const std::string& parent,
                                                              const std::string& namePrefix,
                                                              const std::string& pageToken);
  base::Result<admin::v1alpha::SystemConfig> AdminGetSystemConfig();

  // --- Administration: checks that no container registry holds a repository
  // of `owner`. Each fails at the first repository found or check failed.

  // In the registries of the organization's regions.
  base::Result<void> AdminTCRIsEmptyForOrg(const names::OrganizationName& organization,
                                           const std::string& owner, HTTP& http);
  // In the registries of the trial regions, or of all the others.
  base::Result<void> AdminTCRIsEmptyInRegions(bool trial, const std::string& owner, HTTP& http);
  // In the registries of the regions named `regionName`.
  base::Result<void> AdminTCRIsEmptyInRegion(const std::string& owner,
                                             const std::string& regionName, HTTP& http);

 private:
  // The billing token that the caller holds for `organization` as one of its
  // administrators, from the first page of the organizations it administers.
  base::Result<std::string> billingAuthToken(const CallContext& ctx,
                                             const admin::v1alpha::Organization& organization);
  // The registry at `host` (none to check when empty) holds no repository of `owner`.
  base::Result<void> adminTCRIsEmptyInHost(const std::string& host, const std::string& owner,
                                           HTTP& http);

  Client& client_;
};

}  // namespace tovra::client
