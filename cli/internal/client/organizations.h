// The organizations the signed-in user belongs to: their invitations,
// authentication domains and role bindings, over the connection and tokens of
// a management client:
//
//   client::Organizations(*TRY(app.managementClient())).ListOrganizations()
#pragma once

#include <string>
#include <vector>

#include "cli/internal/client/client.h"

namespace tovra::client {

// A thin view over a Client that owns nothing and keeps no results, so it is cheap to create for a
// single call. Methods report failure through base::Result, which has to be checked before the
// value is used.
class Organizations {
 public:
  // Stores a reference, so the client must outlive this object.
  explicit Organizations(Client& client) : client_(client) {}

  // --- Organizations.

  base::Result<void> CreateOrganizationInvitation(const names::OrganizationName& organization,
                                                  const std::string& email,
                                                  const std::string& role);
  base::Result<std::vector<organizations::v1alpha::OrganizationAndRoles>> ListOrganizations();
  // Takes the parsed name type rather than a string, so a bare ID can't be passed by mistake for
  // text of another kind.
  base::Result<organizations::v1alpha::Organization> GetOrganization(
      const names::OrganizationName& organization);
  // Returns one page and leaves the walk to the caller, who passes "" first and then the token of
  // the page before.
  base::Result<Page<organizations::v1alpha::Invitation>> ListPendingInvitations(
      const names::OrganizationName& organization, const std::string& pageToken);
  base::Result<void> CancelPendingInvitationByEmail(const names::OrganizationName& organization,
                                                    const std::string& email);
  base::Result<std::vector<organizations::v1alpha::AuthenticationDomain>>
  ListOrganizationAuthDomains(const names::OrganizationName& organization);
  base::Result<organizations::v1alpha::AuthenticationDomain> AddOrganizationAuthDomain(
      const names::OrganizationName& organization,
      const organizations::v1alpha::AuthenticationDomain& domain);
  // Fields set in `domain` but not named in `mask` are sent along without being marked for update.
  base::Result<organizations::v1alpha::AuthenticationDomain> UpdateOrganizationAuthDomain(
      const organizations::v1alpha::AuthenticationDomain& domain,
      const google::protobuf::FieldMask& mask);
  base::Result<void> RemoveOrganizationAuthDomain(const names::OrganizationAuthDomainName& domain);

  // --- Organization role bindings.

  base::Result<Page<organizations::v1alpha::RoleBinding>> ListOrganizationRoleBindings(
      const names::OrganizationName& organization, const std::string& pageToken);
  base::Result<organizations::v1alpha::RoleBinding> CreateOrganizationRoleBinding(
      const names::OrganizationRoleName& role, const std::string& principal);
  // Takes the short ID of the binding, not its full name, and fails when no listed binding has it.
  base::Result<void> DeleteOrganizationRoleBinding(const names::OrganizationName& organization,
                                                   const std::string& bindingID);

 private:
  // Shared with whoever made the client; settings and tokens live there, not here.
  Client& client_;
};

}  // namespace tovra::client
