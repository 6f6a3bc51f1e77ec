// Administration of organizations, their regions and trial credit, billing plan applications
// and the platform's regions.
#include <google/protobuf/field_mask.pb.h>
#include <uuid/uuid.h>

#include "cli/internal/client/admin.h"
#include "cli/internal/client/calls.h"
#include "cli/internal/client/paging.h"
#include "tovra/admin/v1alpha/admin.tovra.pb.h"
#include "tovra/billing/v1alpha/trial.tovra.pb.h"
#include "tovra/organizations/v1alpha/organizations.tovra.pb.h"

namespace tovra::client {

namespace ad = admin::v1alpha;
namespace bl = billing::v1alpha;
namespace og = organizations::v1alpha;
namespace pj = projects::v1alpha;

namespace {

// A fresh time-based (version 1) UUID in its 36-character lower-case form.
base::Result<std::string> timeUUID() {
  uuid_t id;
  // The time-based generator is called by name because uuid_generate could return a random UUID
  // instead, and the check below accepts only version 1.
  uuid_generate_time(id);
  // The version is read back from the generated bytes, so an id of another version ends in an
  // error and never reaches a billing account.
  if (uuid_type(id) != UUID_TYPE_DCE_TIME)
    return base::failf("unable to create uuid: not a time-based UUID");
  // The text form has 32 hex digits and 4 hyphens, 8-4-4-4-12, so 36 characters; the 37th byte
  // holds the terminating null that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

}  // namespace

// The arguments go into one request as they come: nothing is checked here, so empty strings are
// left for the service to judge.
base::Result<names::OrganizationName> Admin::AdminCreateOrganization(
    const std::string& friendlyName, const std::string& superuserName,
    const std::string& contactName, const std::string& contactEmail,
    const std::string& contactPhone, const std::string& contactAddress,
    const std::string& contractNumber, bool enforceMFA, bool trial) {
  ad::CreateOrganizationRequest req;
  req.set_friendly_name(friendlyName);
  req.set_superuser_name(superuserName);
  // The mutable accessors create the billing account on first use and return the same one
  // afterwards. The trial branch below therefore adds its identifier to the account that already
  // holds this contact, and does not replace it.
  bl::BillingContact* contact = req.mutable_billing_account()->mutable_billing_contact();
  contact->set_name(contactName);
  contact->set_email(contactEmail);
  contact->set_phone(contactPhone);
  contact->set_address(contactAddress);
  // Without `trial` the request carries no billing identifier at all, as opposed to an empty one;
  // billingAuthToken tests for that presence on the organizations it is given.
  if (trial) {
    bl::BillingIdentifier* id = req.mutable_billing_account()->mutable_billing_identifier();
    id->set_type(bl::TRIAL);
    // A failed UUID leaves the method here, before the remote call, so no organization is created
    // without its trial identifier.
    id->set_payload(TRY(timeUUID()));
  }
  req.set_contract_number(contractNumber);
  req.mutable_security_settings()->set_enforce_mfa(enforceMFA);
  auto reply = TRY(
      client_.call(&ad::AdminClient::CreateOrganization, req, "unable to create organization: {}"));
  return names::OrganizationName(names::OrganizationResourceName.normalize(reply.name()));
}

// Every argument is copied into the request whether or not `mask` names its field. The mask goes
// along unchanged and is what tells the service which of the values to apply, so a caller must
// keep the two in step.
base::Result<void> Admin::AdminUpdateOrganization(const names::OrganizationName& organization,
                                                  const std::string& friendlyName,
                                                  const bl::BillingAccount& billingAccount,
                                                  const std::string& contractNumber,
                                                  const og::SecuritySettings& securitySettings,
                                                  const google::protobuf::FieldMask& mask) {
  ad::UpdateOrganizationRequest req;
  ad::Organization* o = req.mutable_organization();
  o->set_name(organization.String());
  o->set_friendly_name(friendlyName);
  *o->mutable_billing_account() = billingAccount;
  o->set_contract_number(contractNumber);
  *o->mutable_security_settings() = securitySettings;
  *req.mutable_update_mask() = mask;
  // The reply is dropped; TRY is here only to pass on a failure. The first placeholder takes the
  // organization's name and the last one the remote error.
  TRY(client_.call(&ad::AdminClient::UpdateOrganization, req,
                   "unable to update organization {}: {}", organization.String()));
  return {};
}

base::Result<ad::Organization> Admin::AdminGetOrganization(
    const names::OrganizationName& organization) {
  ad::GetOrganizationRequest req;
  req.set_name(organization.String());
  return client_.call(&ad::AdminClient::GetOrganization, req, "unable to get organization {}: {}",
                      organization.String());
}

// Fetches a single page of at most 30. To read on, the caller passes the returned nextPageToken
// back with the same wildcard.
base::Result<Page<og::Organization>> Admin::AdminListOrganizations(
    const std::string& pageToken, const std::string& friendlyNameWildcard) {
  ad::ListOrganizationsRequest req;
  req.set_page_size(30);
  req.set_page_token(pageToken);
  req.set_friendly_name_wildcard(friendlyNameWildcard);
  auto reply = TRY(
      client_.call(&ad::AdminClient::ListOrganizations, req, "unable to list organizations: {}"));
  // Moving the organizations out empties only that field of the reply, so the page token can still
  // be read after it.
  return Page<og::Organization>{toVector(std::move(*reply.mutable_organizations())),
                                reply.next_page_token()};
}

// The request has no page token, so the regions of this one reply are the whole result.
base::Result<std::vector<pj::Region>> Admin::AdminGetOrganizationRegions(
    const names::OrganizationName& organization) {
  ad::GetOrganizationRegionsRequest req;
  req.set_name(organization.String());
  auto reply =
      TRY(client_.call(&ad::AdminClient::GetOrganizationRegions, req,
                       "unable to get organization regions {}: {}", organization.String()));
  return toVector(std::move(*reply.mutable_regions()));
}

// The region goes out as given, without a check that it exists; the error text names the
// organization but not the region.
base::Result<void> Admin::AdminAssignRegionToOrganization(
    const names::OrganizationName& organization, const std::string& region) {
  ad::AssignRegionToOrganizationRequest req;
  req.set_name(organization.String());
  req.set_region(region);
  TRY(client_.call(&ad::AdminClient::AssignRegionToOrganization, req,
                   "unable to assign region to organization {}: {}", organization.String()));
  return {};
}

// Counterpart of AdminAssignRegionToOrganization, with the same two fields in its request.
base::Result<void> Admin::AdminRemoveRegionFromOrganization(
    const names::OrganizationName& organization, const std::string& region) {
  ad::RemoveRegionFromOrganizationRequest req;
  req.set_name(organization.String());
  req.set_region(region);
  TRY(client_.call(&ad::AdminClient::RemoveRegionFromOrganization, req,
                   "unable to remove region from organization {}: {}", organization.String()));
  return {};
}

// Both trial methods call this before their own request and pass their context in, so the listing
// and the trial call run under the same one.
base::Result<std::string> Admin::billingAuthToken(const CallContext& ctx,
                                                  const ad::Organization& organization) {
  // Without a billing identifier there is no trial to ask about.
  if (!organization.billing_account().has_billing_identifier())
    return base::failf("organization {} has no billing identifier", organization.name());
  // The empty request asks for no particular page, so an organization that is absent from this
  // reply ends in the error at the bottom.
  auto listed =
      TRY(client_.callIn(ctx, &og::OrganizationsClient::ListAdministeredBillingOrganizations, {},
                         "unable to get organization {}: {}", organization.name()));
  for (const og::OrganizationAndRoles& o : listed.organizations()) {
    // Names are compared as exact strings, both in the form the service reported them, so
    // `organization` should come from a reply and not be assembled by hand.
    if (o.organization().name() != organization.name()) continue;
    // The right entry has been found, so looking further is pointless; leaving the loop gives an
    // empty token the same error as a missing entry.
    if (o.billing_auth_token().empty()) break;
    return o.billing_auth_token();
  }
  return base::failf("unable to get assertion token for organization {}", organization.name());
}

base::Result<bl::TrialUsageResponse> Admin::AdminGetOrganizationTrialInfo(
    const ad::Organization& organization) {
  // The context is made first because two calls need it: the token lookup and then the trial
  // request.
  ScopedContext ctx = TRY(client_.authedContext());
  bl::GetTrialUsageRequest req;
  // This step must precede the next one: it fails when the organization has no billing identifier,
  // so the payload read below is known to belong to one that is present.
  req.set_token(TRY(billingAuthToken(ctx, organization)));
  req.set_billing_id(organization.billing_account().billing_identifier().payload());
  return client_.callIn(ctx, &bl::TrialClient::GetTrialUsage, req,
                        "unable to get trial data for organization '{}': {}", organization.name());
}

// Takes the same path as AdminGetOrganizationTrialInfo: context, token, billing id, then the call.
base::Result<void> Admin::AdminUpdateOrganizationTrialInfo(const ad::Organization& organization,
                                                           std::uint32_t additionalCreditsInCent) {
  ScopedContext ctx = TRY(client_.authedContext());
  bl::ExtendTrialRequest req;
  req.set_token(TRY(billingAuthToken(ctx, organization)));
  req.set_billing_id(organization.billing_account().billing_identifier().payload());
  // The amount is in cents, so 2500 asks for 25.00 more. Being unsigned it cannot lower the
  // credit, and zero is sent like any other value.
  req.set_additional_credits_in_cent(additionalCreditsInCent);
  TRY(client_.callIn(ctx, &bl::TrialClient::ExtendTrial, req,
                     "unable to extend trial data for organization '{}': {}", organization.name()));
  return {};
}

base::Result<std::vector<std::string>> Admin::AdminGetOrganizationRoleNames() {
  // A format of just the placeholder adds no words, which is how the remote error stays unchanged.
  auto reply = TRY(client_.call(&ad::AdminClient::GetOrganizationRoleNames, {}, "{}"));
  return toVector(std::move(*reply.mutable_role_name()));
}

// No page size is set, so the service decides how many organizations a page holds.
base::Result<Page<ad::Organization>> Admin::AdminPagedListUsersOrganizations(
    const names::UserName& user, const std::string& pageToken) {
  ad::ListUsersOrganizationsRequest req;
  req.set_parent(user.String());
  req.set_page_token(pageToken);
  auto reply = TRY(client_.call(&ad::AdminClient::ListUsersOrganizations, req, "{}"));
  return Page<ad::Organization>{toVector(std::move(*reply.mutable_organizations())),
                                reply.next_page_token()};
}

// Fails as a whole: if one page cannot be read, the organizations gathered so far are discarded
// with the error.
base::Result<std::vector<ad::Organization>> Admin::AdminListUsersOrganizations(
    const names::UserName& user) {
  std::vector<ad::Organization> all;
  PageWalk walk;
  // Declared outside the loop because the condition of a do-while cannot see variables from its
  // body. It starts empty, which asks for the first page.
  std::string pageToken;
  do {
    auto page = TRY(AdminPagedListUsersOrganizations(user, pageToken));
    // The items are moved, not copied, and appended at the end, so pages of 50 and 7 give 57
    // organizations in the service's order. The emptied page dies at the end of this pass.
    std::move(page.items.begin(), page.items.end(), std::back_inserter(all));
    pageToken = page.nextPageToken;
  } while (walk.next(pageToken));
  return all;
}

base::Result<ad::BillingPlanApplication> Admin::AdminGetBillingPlanApplication(
    const std::string& id) {
  ad::GetBillingPlanApplicationRequest req;
  req.set_id(id);
  return client_.call(&ad::AdminClient::GetBillingPlanApplication, req,
                      "unable to get billing plan application {}: {}", id);
}

base::Result<void> Admin::AdminApproveBillingPlanApplication(const std::string& id) {
  ad::ApproveBillingPlanApplicationRequest req;
  req.set_id(id);
  TRY(client_.call(&ad::AdminClient::ApproveBillingPlanApplication, req,
                   "unable to approve the billing plan application {}: {}", id));
  return {};
}

// Counterpart of AdminApproveBillingPlanApplication: it takes the same id and likewise reports
// only success or the error.
base::Result<void> Admin::RejectBillingPlanApplication(const std::string& id) {
  ad::RejectBillingPlanApplicationRequest req;
  req.set_id(id);
  TRY(client_.call(&ad::AdminClient::RejectBillingPlanApplication, req,
                   "unable to reject the billing plan application {}: {}", id));
  return {};
}

// Both filters are sent in every request, unlike AdminListProjects, which picks one. Keep them the
// same while paging, since the token continues the earlier listing.
base::Result<Page<ad::BillingPlanApplication>> Admin::AdminListBillingPlanApplications(
    const std::string& pageToken, const std::string& billingType, const std::string& status) {
  ad::ListBillingPlanApplicationsRequest req;
  req.set_page_size(30);
  req.set_page_token(pageToken);
  req.set_billing_type(billingType);
  req.set_status(status);
  auto reply = TRY(client_.call(&ad::AdminClient::ListBillingPlanApplications, req,
                                "unable to list billing plan applications: {}"));
  return Page<ad::BillingPlanApplication>{toVector(std::move(*reply.mutable_applications())),
                                          reply.next_page_token()};
}

// The reply's next page token is dropped here; a caller that needs the regions beyond the first
// page uses AdminListRegionsPaged.
base::Result<std::vector<pj::Region>> Admin::AdminListRegions() {
  auto reply = TRY(client_.call(&ad::AdminClient::ListRegions, {}, "unable to get regions: {}"));
  return toVector(std::move(*reply.mutable_regions()));
}

// Makes the same remote call as AdminListRegions, but with a token going in and the next one
// coming out.
base::Result<Page<pj::Region>> Admin::AdminListRegionsPaged(const std::string& pageToken) {
  ad::ListRegionsRequest req;
  req.set_page_token(pageToken);
  auto reply = TRY(client_.call(&ad::AdminClient::ListRegions, req, "unable to get regions: {}"));
  return Page<pj::Region>{toVector(std::move(*reply.mutable_regions())), reply.next_page_token()};
}

}  // namespace tovra::client
