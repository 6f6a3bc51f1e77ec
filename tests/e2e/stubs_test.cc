// Every stub of the six management services sends its own full method name,
// and the streaming ones open the stream description at their position and
// follow the call sequence: open, send the one request, half-close.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cli/api/linked_schemas.h"
#include "cli/internal/client/grpchelper/recording_connection.h"
#include "tovra/admin/v1alpha/admin.tovra.pb.h"
#include "tovra/auth/v1alpha/auth.tovra.pb.h"
#include "tovra/billing/v1alpha/trial.tovra.pb.h"
#include "tovra/organizations/v1alpha/organizations.tovra.pb.h"
#include "tovra/projects/v1alpha/projects.tovra.pb.h"
#include "tovra/users/v1alpha/users.tovra.pb.h"

namespace tests::e2e {
namespace {

namespace gh = tovra::client::grpchelper;
namespace admin = tovra::admin::v1alpha;
namespace auth = tovra::auth::v1alpha;
namespace billing = tovra::billing::v1alpha;
namespace organizations = tovra::organizations::v1alpha;
namespace projects = tovra::projects::v1alpha;
namespace users = tovra::users::v1alpha;

using Recording = gh::RecordingConnection;

using Op = gh::StubOperation;

// Builds a unary row from three tokens. The package token is used twice, as text in the path and
// as a namespace alias from above, so the alias and the proto package must share a name:
// UNARY(users, Users, GetUser) gives "/tovra.users.v1alpha.Users/GetUser" and
// &users::UsersClient::GetUser. Service and position are left to their defaults, and the first
// test below reads a negative position as unary.
#define UNARY(pkg, Svc, Name)                                                                    \
  Op {                                                                                           \
    "/tovra." #pkg ".v1alpha." #Svc "/" #Name, gh::callWithEmptyRequest(&pkg::Svc##Client::Name) \
  }
// Adds the service description and the stream's index in its streams list, so WatchCliLoginResult
// with position 1 is expected to use Users_ServiceDesc.streams[1]. The index is written by hand,
// which makes the table an independent check on the one the stub uses.
#define STREAM(pkg, Svc, Name, Pos)                                                               \
  Op {                                                                                            \
    "/tovra." #pkg ".v1alpha." #Svc "/" #Name, gh::callWithEmptyRequest(&pkg::Svc##Client::Name), \
        &pkg::Svc##_ServiceDesc, Pos                                                              \
  }

// Built on the first call and kept for the rest of the run, so the tests can hold references to
// its rows. The list is kept by hand: a new schema operation needs a row here and a new total in
// TableCoversEverySchemaOperation. Some names recur across services, such as ListRegions in users,
// projects and admin; the full path keeps them apart.
const std::vector<Op>& allOps() {
  static const std::vector<Op> ops = {
      UNARY(users, Users, CreateUser),
      UNARY(users, Users, Authenticate),
      UNARY(users, Users, GetUser),
      UNARY(users, Users, CheckFriendlyNameExists),
      UNARY(users, Users, GetAuthenticatedUser),
      STREAM(users, Users, WatchUser, 0),
      UNARY(users, Users, VerifyEmail),
      UNARY(users, Users, ResendEmailVerification),
      UNARY(users, Users, ContactUs),
      UNARY(users, Users, CreateToken),
      UNARY(users, Users, ListTokens),
      UNARY(users, Users, DeleteToken),
      UNARY(users, Users, DeleteCurrentToken),
      UNARY(users, Users, CreateCliLogin),
      UNARY(users, Users, GetCliLogin),
      UNARY(users, Users, DeleteCliLogin),
      STREAM(users, Users, WatchCliLoginResult, 1),
      UNARY(users, Users, AuthorizeCliLogin),
      UNARY(users, Users, DenyCliLogin),
      UNARY(users, Users, CreatePasswordReset),
      UNARY(users, Users, GetPasswordReset),
      UNARY(users, Users, ResetPassword),
      UNARY(users, Users, ChangePassword),
      UNARY(users, Users, ListRegions),
      UNARY(users, Users, ListMultiTenantRegions),
      UNARY(users, Users, CreateBillingPlanApplication),
      UNARY(users, Users, UpdateBillingPlanApplication),
      UNARY(users, Users, GetBillingPlanApplication),
      UNARY(users, Users, CompleteOnboarding),
      UNARY(users, Users, CreateElevatedAuthToken),
      UNARY(users, Users, ListAuthenticationMethods),
      UNARY(users, Users, DeleteAuthenticationMethod),
      UNARY(users, Users, CreateAuthenticationMethod),
      UNARY(users, Users, InitiateTotpRegistration),
      UNARY(users, Users, InitiateWebAuthnRegistration),
      UNARY(users, Users, BeginUserMigrationToUserOrganization),
      UNARY(users, Users, CompleteUserMigrationToManagedOrganization),
      UNARY(users, Users, Track),
      UNARY(projects, Projects, CreateProject),
      UNARY(projects, Projects, DeleteProject),
      UNARY(projects, Projects, ListProjects),
      UNARY(projects, Projects, ListOrganizationBillingProjects),
      UNARY(projects, Projects, GetProject),
      STREAM(projects, Projects, WatchProject, 0),
      UNARY(projects, Projects, ListRoles),
      UNARY(projects, Projects, ListRoleBindings),
      UNARY(projects, Projects, CreateRoleBinding),
      UNARY(projects, Projects, DeleteRoleBinding),
      UNARY(projects, Projects, CreateHostname),
      UNARY(projects, Projects, DeleteHostname),
      UNARY(projects, Projects, ListHostnames),
      UNARY(projects, Projects, CreateInvitation),
      UNARY(projects, Projects, ListInvitations),
      UNARY(projects, Projects, DeleteInvitation),
      UNARY(projects, Projects, AcceptInvitation),
      UNARY(projects, Projects, GetInvitation),
      UNARY(projects, Projects, ListRegions),
      UNARY(projects, Projects, CreateDockerCredentials),
      UNARY(projects, Projects, ListDockerCredentials),
      UNARY(projects, Projects, DeleteDockerCredentials),
      UNARY(projects, Projects, SetLogAggregator),
      UNARY(projects, Projects, DeleteLogAggregator),
      UNARY(projects, Projects, GetLogAggregator),
      UNARY(projects, Projects, SetBrokerConfig),
      UNARY(projects, Projects, DeleteBrokerConfig),
      UNARY(projects, Projects, GetBrokerConfig),
      UNARY(projects, Projects, CreateToken),
      UNARY(projects, Projects, ListTokens),
      UNARY(projects, Projects, DeleteToken),
      UNARY(projects, Projects, UpdateFriendlyName),
      UNARY(projects, Projects, UpdateProject),
      UNARY(projects, Projects, SetPrimaryRegion),
      UNARY(admin, Admin, CreateOrganization),
      UNARY(admin, Admin, UpdateOrganization),
      UNARY(admin, Admin, ListOrganizations),
      UNARY(admin, Admin, ListProjects),
      UNARY(admin, Admin, ListProjectsForUser),
      UNARY(admin, Admin, GetProject),
      UNARY(admin, Admin, GetOrganization),
      UNARY(admin, Admin, GetOrganizationRoleNames),
      UNARY(admin, Admin, GetOrganizationRegions),
      UNARY(admin, Admin, AssignRegionToOrganization),
      UNARY(admin, Admin, RemoveRegionFromOrganization),
      UNARY(admin, Admin, GetProjectRegion),
      UNARY(admin, Admin, ListProjectRegions),
      UNARY(admin, Admin, ListRegions),
      UNARY(admin, Admin, ListUsers),
      UNARY(admin, Admin, GetUser),
      UNARY(admin, Admin, IsSuperuser),
      UNARY(admin, Admin, IsAdmin),
      UNARY(admin, Admin, DeleteUser),
      UNARY(admin, Admin, UpgradeUser),
      UNARY(admin, Admin, ListSystemRoleBindings),
      UNARY(admin, Admin, CreateSystemRoleBinding),
      UNARY(admin, Admin, DeleteSystemRoleBinding),
      UNARY(admin, Admin, CreateSystemRolesToken),
      UNARY(admin, Admin, ListProjections),
      UNARY(admin, Admin, GetProjection),
      UNARY(admin, Admin, SetProjectionOffset),
      UNARY(admin, Admin, PauseProjection),
      UNARY(admin, Admin, ResumeProjection),
      UNARY(admin, Admin, CreateProjectAndInviteUsers),
      STREAM(admin, Admin, GetEntityAuditLog, 0),
      UNARY(admin, Admin, DeleteProject),
      UNARY(admin, Admin, RestoreProject),
      UNARY(admin, Admin, DeleteTrialProjects),
      UNARY(admin, Admin, VerifyUserEmail),
      UNARY(admin, Admin, CompleteOnboarding),
      UNARY(admin, Admin, ListProjectRoleBindings),
      UNARY(admin, Admin, CreateProjectRoleBinding),
      UNARY(admin, Admin, DeleteProjectRoleBinding),
      UNARY(admin, Admin, ListOrganizationRoleBindings),
      UNARY(admin, Admin, CreateOrganizationRoleBinding),
      UNARY(admin, Admin, DeleteOrganizationRoleBinding),
      UNARY(admin, Admin, ListUserAuthenticationMethods),
      UNARY(admin, Admin, DeleteUserAuthenticationMethod),
      UNARY(admin, Admin, ListUsersOrganizations),
      UNARY(admin, Admin, GetSystemConfig),
      STREAM(admin, Admin, ResyncAllProjects, 1),
      UNARY(admin, Admin, ListBillingPlanApplications),
      UNARY(admin, Admin, GetBillingPlanApplication),
      UNARY(admin, Admin, EditBillingPlanApplication),
      UNARY(admin, Admin, ApproveBillingPlanApplication),
      UNARY(admin, Admin, RejectBillingPlanApplication),
      UNARY(admin, Admin, ListAuthenticationDomains),
      UNARY(admin, Admin, UpdateAuthenticationDomain),
      UNARY(admin, Admin, DeleteAuthenticationDomain),
      UNARY(admin, Admin, VerifyAuthenticationDomain),
      UNARY(admin, Admin, FindAuthenticationDomains),
      UNARY(admin, Admin, AddRegionToProject),
      UNARY(admin, Admin, ListSecrets),
      UNARY(admin, Admin, ListCachedExternalAuthDetails),
      UNARY(organizations, Organizations, CreateOrganizationInvitation),
      UNARY(organizations, Organizations, AcceptOrganizationInvitation),
      UNARY(organizations, Organizations, ListOrganizations),
      UNARY(organizations, Organizations, GetOrganization),
      UNARY(organizations, Organizations, ListAdministeredBillingOrganizations),
      UNARY(organizations, Organizations, ListRoleBindings),
      UNARY(organizations, Organizations, ListPendingInvitations),
      UNARY(organizations, Organizations, CancelOrganizationInvitationByEmail),
      UNARY(organizations, Organizations, CreateRoleBinding),
      UNARY(organizations, Organizations, DeleteRoleBinding),
      UNARY(organizations, Organizations, ListAuthenticationDomains),
      UNARY(organizations, Organizations, CreateAuthenticationDomain),
      UNARY(organizations, Organizations, UpdateAuthenticationDomain),
      UNARY(organizations, Organizations, DeleteAuthenticationDomain),
      UNARY(auth, Auth, CreateContainerRegistryToken),
      UNARY(auth, Auth, CreateAccessToken),
      UNARY(auth, Auth, GetCurrentToken),
      UNARY(billing, Trial, GetTrialUsage),
      UNARY(billing, Trial, ExtendTrial),
  };
  return ops;
}

// Runs each row's stub against a fresh recording connection, then compares what the connection saw
// with the row. A failed ASSERT ends the whole loop, while a failed EXPECT lets the remaining
// operations be checked.
TEST(Stubs, EveryOperationSendsItsFullMethodName) {
  for (const Op& op : allOps()) {
    SCOPED_TRACE(op.method);
    auto conn = std::make_shared<Recording>();
    ASSERT_TRUE(op.invoke(conn).has_value());
    EXPECT_EQ(conn->methods, std::vector<std::string>{op.method});
    // This branch must come before the indexing below, because a UNARY row names no service and
    // its position is not a valid index.
    if (op.position < 0) {
      EXPECT_EQ(conn->steps, std::vector<std::string>{"Invoke"});
      continue;
    }
    const gh::StreamDesc& want = op.service->streams[op.position];
    // Compares addresses, not contents: the stub has to pass the element of the service's own
    // streams list, so a copy or a neighbouring entry with the same flags fails.
    EXPECT_EQ(conn->desc, &want);
    // Ties the description back to the path, for example "/" + "tovra.users.v1alpha.Users" + "/" +
    // "WatchUser".
    EXPECT_EQ("/" + std::string(op.service->serviceName) + "/" + std::string(want.name), op.method);
    EXPECT_TRUE(want.serverStreams);
    EXPECT_FALSE(want.clientStreams);
    // Opening the stream makes the first three calls; RecvMsg comes from reading the returned
    // stream, as the failure test below shows.
    std::vector<std::string> seq = {"NewStream", "SendMsg", "CloseSend", "RecvMsg"};
    EXPECT_EQ(conn->steps, seq);
  }
}

// Compares the hand-kept table with the schemas in both directions. Set equality reports an
// operation without a row as well as a row whose operation is gone.
TEST(Stubs, TableCoversEverySchemaOperation) {
  std::set<std::string> inTable;
  for (const Op& op : allOps()) inTable.insert(op.method);
  std::set<std::string> inSchemas;
  for (const gh::ServiceDesc* svc :
       {&users::Users_ServiceDesc, &projects::Projects_ServiceDesc, &admin::Admin_ServiceDesc,
        &organizations::Organizations_ServiceDesc, &auth::Auth_ServiceDesc,
        &billing::Trial_ServiceDesc}) {
    SCOPED_TRACE(svc->serviceName);
    // Has to run before the lookup, which finds just the services whose schemas are in the
    // generated pool. It runs once per service, so it must tolerate repeated calls.
    tovra::api::RegisterLinkedSchemas();
    const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        std::string(svc->serviceName));
    // The descriptor is dereferenced below, so a service name absent from the pool ends the test
    // here.
    ASSERT_NE(desc, nullptr);
    // A service description splits its operations into unary methods and streams, while the schema
    // counts them together: for Users, 36 and 2 against 38.
    EXPECT_EQ(static_cast<int>(svc->methods.size() + svc->streams.size()), desc->method_count());
    for (int i = 0; i < desc->method_count(); ++i)
      inSchemas.insert("/" + desc->full_name() + "/" + desc->method(i)->name());
  }
  // The sum is 38 users, 34 projects, 60 admin, 14 organizations, 3 auth and 2 billing operations.
  // The set drops repeated rows, so a duplicate can't make up for a missing one. The fixed number
  // also catches an operation lost from table and schemas together.
  EXPECT_EQ(inTable.size(), 151u);
  EXPECT_EQ(inTable, inSchemas);
}

// Pins the order of the streams, since the table refers to them by index. Swapping WatchUser and
// WatchCliLoginResult in the description would leave the counts right but put each name at the
// other's position.
TEST(Stubs, StreamPositions) {
  struct Case {
    const gh::ServiceDesc& svc;
    std::vector<std::string_view> streams;
  } cases[] = {
      {users::Users_ServiceDesc, {"WatchUser", "WatchCliLoginResult"}},
      {projects::Projects_ServiceDesc, {"WatchProject"}},
      {admin::Admin_ServiceDesc, {"GetEntityAuditLog", "ResyncAllProjects"}},
      {organizations::Organizations_ServiceDesc, {}},
      {auth::Auth_ServiceDesc, {}},
      {billing::Trial_ServiceDesc, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.svc.serviceName);
    std::vector<std::string_view> got;
    for (const auto& s : c.svc.streams) got.push_back(s.name);
    // Vector equality checks length, order and names, so the empty lists assert that those
    // services have no streams.
    EXPECT_EQ(got, c.streams);
  }
}

// Makes the connection fail at one step per round, then checks where the error surfaces and that
// its text is unaltered.
TEST(Stubs, FailuresReachTheCallerUnchanged) {
  for (std::string failAt : {"NewStream", "SendMsg", "CloseSend", "RecvMsg"}) {
    SCOPED_TRACE(failAt);
    auto conn = std::make_shared<Recording>();
    // Set before the call, since the stub goes through three of the four steps while opening the
    // stream.
    conn->failAt = failAt;
    admin::AdminClient client(conn);
    auto stream = client.GetEntityAuditLog(gh::CallContext(), admin::GetEntityAuditLogRequest());
    base::Error err;
    // Opening covers NewStream, SendMsg and CloseSend, so a failure there comes back instead of a
    // stream. A RecvMsg failure shows up at the first Recv, after a successful open.
    if (failAt == "RecvMsg") {
      ASSERT_TRUE(stream.has_value());
      auto got = stream->Recv();
      ASSERT_FALSE(got.has_value());
      err = got.error();
    } else {
      ASSERT_FALSE(stream.has_value());
      err = stream.error();
      // The failing step is the last one recorded: after a failed SendMsg, for instance, the stub
      // doesn't go on to CloseSend.
      EXPECT_EQ(conn->steps.back(), failAt);
    }
    // The full text is compared, so a prefix added by the stub on the way up would fail.
    EXPECT_EQ(err.text(), "rpc error: code = Unavailable desc = down");
  }
  // A unary call has the single step Invoke, so it gets its own check outside the loop.
  auto conn = std::make_shared<Recording>();
  conn->failAt = "Invoke";
  auto reply = users::UsersClient(conn).Track(gh::CallContext(), google::protobuf::Empty());
  ASSERT_FALSE(reply.has_value());
  // The status code must still be readable from the error that the stub returns.
  EXPECT_EQ(gh::grpcCode(reply.error()), gh::Code::Unavailable);
}

}  // namespace
}  // namespace tests::e2e
