// The management schemas are a contract with the platform: a wrong number, name, order or
// stream flag breaks calls silently. These tests read the schemas back from the generated
// descriptors and check the counts and the places where a transcription slips most easily.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/auth/v1alpha/auth.pb.h"
#include "tovra/billing/v1alpha/billing.pb.h"
#include "tovra/billing/v1alpha/trial.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::api {
namespace {

namespace pb = google::protobuf;
namespace admin = tovra::admin::v1alpha;
namespace auth = tovra::auth::v1alpha;
namespace billing = tovra::billing::v1alpha;
namespace orgs = tovra::organizations::v1alpha;
namespace projects = tovra::projects::v1alpha;
namespace users = tovra::users::v1alpha;

// The seven files in registration order; naming a message of each also links its code in.
std::vector<const pb::FileDescriptor*> managementFiles() {
  // The order matters: the first test compares this list with its table index by index, and the
  // walks below return messages and methods in the same order. trial.proto stands beside
  // billing.proto because they are two files of one package.
  return {
      auth::AccessToken::descriptor()->file(),
      billing::BillingAccount::descriptor()->file(),
      billing::TrialUsageResponse::descriptor()->file(),
      orgs::Organization::descriptor()->file(),
      projects::Region::descriptor()->file(),
      users::User::descriptor()->file(),
      admin::User::descriptor()->file(),
  };
}

// Builds the slash form that gRPC uses as a request path, such as
// /tovra.users.v1alpha.Users/Track. The descriptor's own full_name() joins service and method with
// a dot instead.
std::string fullMethodName(const pb::MethodDescriptor* m) {
  return "/" + m->service()->full_name() + "/" + m->name();
}

// Every message of the files, nested ones included, in declaration order.
std::vector<const pb::Descriptor*> allMessages() {
  std::vector<const pb::Descriptor*> out;
  // A lambda cannot name itself, so it is passed in as self to recurse. A message is pushed before
  // its nested ones, which gives the parent-first order that the expected lists in the tests
  // follow.
  auto add = [&out](const pb::Descriptor* d, auto&& self) -> void {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) self(d->nested_type(i), self);
  };
  for (const auto* f : managementFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) add(f->message_type(i), add);
  }
  return out;
}

// Walks files, then services, then methods by index. The stream and deprecation tests compare
// whole lists, so a change of this order would fail them even with unchanged schemas.
std::vector<const pb::MethodDescriptor*> allMethods() {
  std::vector<const pb::MethodDescriptor*> out;
  for (const auto* f : managementFiles()) {
    for (int s = 0; s < f->service_count(); ++s) {
      for (int i = 0; i < f->service(s)->method_count(); ++i)
        out.push_back(f->service(s)->method(i));
    }
  }
  return out;
}

// Uses the default print options: field names in lowerCamelCase, enum values by name, and unset
// fields left out. The check is EXPECT because the ASSERT macros return without a value and so
// cannot be used in a function that returns a string.
std::string toJSON(const pb::Message& m) {
  std::string out;
  auto status = pb::util::MessageToJsonString(m, &out);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return out;
}

// Pins the outline of each file. Message and enum counts cover the top level only; nested types
// are not in them, so the nested enum of the organizations file leaves its count at 0 here and is
// checked in a test of its own.
TEST(Schemas, FilesPackagesImportsAndCounts) {
  struct Want {
    const char* name;
    const char* package;
    std::vector<std::string> imports;
    int messages;
    int enums;
    int services;
  } want[] = {
      {"tovra/auth/v1alpha/auth.proto",
       "tovra.auth.v1alpha",
       {"google/protobuf/timestamp.proto"},
       6,
       2,
       1},
      {"tovra/billing/v1alpha/billing.proto", "tovra.billing.v1alpha", {}, 3, 1, 0},
      {"tovra/billing/v1alpha/trial.proto",
       "tovra.billing.v1alpha",
       {"google/protobuf/empty.proto"},
       3,
       0,
       1},
      {"tovra/organizations/v1alpha/organizations.proto",
       "tovra.organizations.v1alpha",
       {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto",
        "google/protobuf/field_mask.proto", "tovra/billing/v1alpha/billing.proto"},
       27,
       0,
       1},
      {"tovra/projects/v1alpha/projects.proto",
       "tovra.projects.v1alpha",
       {"google/protobuf/empty.proto", "google/protobuf/field_mask.proto",
        "google/protobuf/timestamp.proto", "tovra/auth/v1alpha/auth.proto"},
       64,
       1,
       1},
      {"tovra/users/v1alpha/users.proto",
       "tovra.users.v1alpha",
       {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto",
        "tovra/auth/v1alpha/auth.proto"},
       85,
       2,
       1},
      {"tovra/admin/v1alpha/admin.proto",
       "tovra.admin.v1alpha",
       {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto",
        "google/protobuf/field_mask.proto", "tovra/organizations/v1alpha/organizations.proto",
        "tovra/projects/v1alpha/projects.proto", "tovra/users/v1alpha/users.proto",
        "tovra/billing/v1alpha/billing.proto"},
       86,
       2,
       1},
  };
  auto files = managementFiles();
  // Fatal on a mismatch, because the loop uses one index for both lists and would run past the end
  // of want if a file were added to managementFiles() alone.
  ASSERT_EQ(files.size(), std::size(want));
  for (size_t i = 0; i < files.size(); ++i) {
    const auto* f = files[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(f->name(), w.name);
    EXPECT_EQ(f->package(), w.package);
    // Later tests rest on proto3 rules: enums accept numbers they do not list, and a plain scalar
    // field at its zero value is not written.
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int j = 0; j < f->dependency_count(); ++j) imports.push_back(f->dependency(j)->name());
    // Imports are compared in the order they are declared, so moving an import line fails this as
    // surely as adding or dropping one.
    EXPECT_EQ(imports, w.imports);
    EXPECT_EQ(f->message_type_count(), w.messages);
    EXPECT_EQ(f->enum_type_count(), w.enums);
    EXPECT_EQ(f->service_count(), w.services);
    // Compares pointers, not contents: looking the file up by its path in the generated pool must
    // lead to the very descriptor that the message classes use.
    EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName(w.name), f);
  }
}

// Fixes the positions of chosen messages within their files, then the number of oneofs and oneof
// members per file. An index counts top-level messages from zero in declaration order, so
// inserting a message shifts those declared after it.
TEST(Schemas, MessageOrderAndOneofs) {
  // Indexes that other code or older descriptor paths rely on.
  EXPECT_EQ(orgs::OIDCAuthenticationProvider::descriptor()->index(), 25);
  EXPECT_EQ(projects::Region::descriptor()->index(), 36);
  // Index 63 is the last of the 64 messages in the projects file, so a message inserted anywhere
  // before it shows up here.
  EXPECT_EQ(projects::SetPrimaryRegionRequest::descriptor()->index(), 63);
  EXPECT_EQ(users::ExternalAuthenticationChallenge::descriptor()->index(), 38);
  EXPECT_EQ(users::CreateCliLoginRequest::descriptor()->index(), 39);
  EXPECT_EQ(users::CompleteUserMigrationResponse::descriptor()->index(), 80);
  EXPECT_EQ(users::MigrateToManagedOrganization::descriptor()->index(), 84);
  EXPECT_EQ(admin::RejectProjectCreationRequest::descriptor()->index(), 37);
  // Likewise the last one: index 85 of the 86 messages in the admin file.
  EXPECT_EQ(admin::CachedOIDCDetails::descriptor()->index(), 85);

  struct Want {
    const pb::FileDescriptor* file;
    int oneofs;
    int members;
  } want[] = {
      {auth::AccessToken::descriptor()->file(), 0, 0},
      {orgs::Organization::descriptor()->file(), 1, 1},
      {projects::Region::descriptor()->file(), 4, 18},
      {users::User::descriptor()->file(), 13, 37},
      {admin::User::descriptor()->file(), 7, 20},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.file->name());
    int oneofs = 0, members = 0;
    for (int i = 0; i < w.file->message_type_count(); ++i) {
      const auto* d = w.file->message_type(i);
      // oneof_decl_count() also counts the one-member oneof that protoc makes up for a proto3
      // optional field. Marking a field optional would therefore raise both totals. Only top-level
      // messages are visited.
      oneofs += d->oneof_decl_count();
      for (int j = 0; j < d->oneof_decl_count(); ++j) members += d->oneof_decl(j)->field_count();
    }
    EXPECT_EQ(oneofs, w.oneofs);
    EXPECT_EQ(members, w.members);
  }
}

TEST(Schemas, ServicesAndOperations) {
  struct Want {
    const pb::ServiceDescriptor* service;
    const char* fullName;
    int operations;
  } want[] = {
      {auth::AccessToken::descriptor()->file()->service(0), "tovra.auth.v1alpha.Auth", 3},
      {billing::TrialUsageResponse::descriptor()->file()->service(0), "tovra.billing.v1alpha.Trial",
       2},
      {orgs::Organization::descriptor()->file()->service(0),
       "tovra.organizations.v1alpha.Organizations", 14},
      {projects::Region::descriptor()->file()->service(0), "tovra.projects.v1alpha.Projects", 34},
      {users::User::descriptor()->file()->service(0), "tovra.users.v1alpha.Users", 38},
      {admin::User::descriptor()->file()->service(0), "tovra.admin.v1alpha.Admin", 60},
  };
  int total = 0;
  for (const Want& w : want) {
    SCOPED_TRACE(w.fullName);
    EXPECT_EQ(w.service->full_name(), w.fullName);
    EXPECT_EQ(w.service->method_count(), w.operations);
    total += w.service->method_count();
  }
  // The sum of the rows above: 3 + 2 + 14 + 34 + 38 + 60 = 151. A service's count and this total
  // have to be changed together.
  EXPECT_EQ(total, 151);

  // A sample of operations at their places, with the types that are easy to get wrong.
  struct Op {
    // Taken from want by row, so the table order above matters here: 0 is Auth, 1 Trial, 2
    // Organizations, 3 Projects, 4 Users and 5 Admin.
    const pb::ServiceDescriptor* service;
    int index;
    const char* fullName;
    const char* input;
    const char* output;
  } ops[] = {
      {want[0].service, 0, "/tovra.auth.v1alpha.Auth/CreateContainerRegistryToken",
       "tovra.auth.v1alpha.CreateContainerRegistryTokenRequest",
       "tovra.auth.v1alpha.ContainerRegistryToken"},
      {want[1].service, 1, "/tovra.billing.v1alpha.Trial/ExtendTrial",
       "tovra.billing.v1alpha.ExtendTrialRequest", "google.protobuf.Empty"},
      {want[2].service, 12, "/tovra.organizations.v1alpha.Organizations/UpdateAuthenticationDomain",
       "tovra.organizations.v1alpha.UpdateAuthenticationDomainRequest",
       "tovra.organizations.v1alpha.AuthenticationDomain"},
      {want[3].service, 0, "/tovra.projects.v1alpha.Projects/CreateProject",
       "tovra.projects.v1alpha.CreateProjectRequest", "tovra.projects.v1alpha.Project"},
      {want[3].service, 3, "/tovra.projects.v1alpha.Projects/ListOrganizationBillingProjects",
       "tovra.projects.v1alpha.ListOrganizationBillingProjectsRequest",
       "tovra.projects.v1alpha.ListProjectsResponse"},
      {want[3].service, 10, "/tovra.projects.v1alpha.Projects/CreateHostname",
       "tovra.projects.v1alpha.CreateHostnameRequest",
       "tovra.projects.v1alpha.ListHostnamesResponse"},
      {want[3].service, 31, "/tovra.projects.v1alpha.Projects/UpdateFriendlyName",
       "tovra.projects.v1alpha.RenameProjectRequest", "google.protobuf.Empty"},
      {want[3].service, 33, "/tovra.projects.v1alpha.Projects/SetPrimaryRegion",
       "tovra.projects.v1alpha.SetPrimaryRegionRequest", "google.protobuf.Empty"},
      {want[4].service, 4, "/tovra.users.v1alpha.Users/GetAuthenticatedUser",
       "google.protobuf.Empty", "tovra.users.v1alpha.AuthenticatedUser"},
      {want[4].service, 25, "/tovra.users.v1alpha.Users/CreateBillingPlanApplication",
       "tovra.users.v1alpha.BillingPlanApplication", "tovra.users.v1alpha.BillingPlanApplication"},
      {want[4].service, 35, "/tovra.users.v1alpha.Users/BeginUserMigrationToUserOrganization",
       "tovra.users.v1alpha.BeginUserMigrationRequest",
       "tovra.users.v1alpha.BeginUserMigrationResponse"},
      {want[4].service, 36, "/tovra.users.v1alpha.Users/CompleteUserMigrationToManagedOrganization",
       "tovra.users.v1alpha.CompleteUserMigrationRequest",
       "tovra.users.v1alpha.CompleteUserMigrationResponse"},
      {want[4].service, 37, "/tovra.users.v1alpha.Users/Track", "google.protobuf.Empty",
       "google.protobuf.Empty"},
      {want[5].service, 11, "/tovra.admin.v1alpha.Admin/GetProjectRegion",
       "tovra.admin.v1alpha.GetProjectRegionRequest", "tovra.projects.v1alpha.Region"},
      {want[5].service, 36, "/tovra.admin.v1alpha.Admin/ListProjectRoleBindings",
       "tovra.projects.v1alpha.ListRoleBindingsRequest",
       "tovra.projects.v1alpha.ListRoleBindingsResponse"},
      {want[5].service, 42, "/tovra.admin.v1alpha.Admin/ListUserAuthenticationMethods",
       "tovra.admin.v1alpha.ListUserAuthenticationMethodsRequest",
       "tovra.users.v1alpha.ListAuthenticationMethodsResponse"},
      {want[5].service, 56, "/tovra.admin.v1alpha.Admin/FindAuthenticationDomains",
       "tovra.admin.v1alpha.FindAuthenticationDomainsRequest",
       "tovra.organizations.v1alpha.ListAuthenticationDomainsResponse"},
      {want[5].service, 59, "/tovra.admin.v1alpha.Admin/ListCachedExternalAuthDetails",
       "tovra.admin.v1alpha.ListCachedExternalAuthDetailsRequest",
       "tovra.admin.v1alpha.ListCachedExternalAuthDetailsResponse"},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.fullName);
    // The index is the method's zero-based place in its service: Projects/SetPrimaryRegion at 33
    // is the last of 34, and Admin/ListCachedExternalAuthDetails at 59 the last of 60.
    const auto* m = op.service->method(op.index);
    EXPECT_EQ(fullMethodName(m), op.fullName);
    // Types are compared by full name because the method name does not settle them:
    // UpdateFriendlyName takes a RenameProjectRequest, and Admin/ListProjectRoleBindings takes and
    // returns messages of the projects package.
    EXPECT_EQ(m->input_type()->full_name(), op.input);
    EXPECT_EQ(m->output_type()->full_name(), op.output);
  }
}

// Collects the server streams of all services and compares the list as a whole, so a missing,
// extra or moved stream fails, and so does a unary method that gains the stream flag.
TEST(Schemas, ServerStreamsAtTheirPositions) {
  struct Stream {
    std::string fullName;
    int index;
    std::string message;
    // The defaulted comparison covers all three members and is what lets EXPECT_EQ compare the two
    // vectors directly.
    bool operator==(const Stream&) const = default;
  };
  std::vector<Stream> got;
  for (const auto* m : allMethods()) {
    // No method may stream from the client, so a method that passes this and is server_streaming()
    // streams in one direction only.
    EXPECT_FALSE(m->client_streaming()) << m->full_name();
    if (m->server_streaming())
      got.push_back({fullMethodName(m), m->index(), m->output_type()->full_name()});
  }
  // Within a service the streams keep schema order: that order is their stream position.
  std::vector<Stream> want = {
      {"/tovra.projects.v1alpha.Projects/WatchProject", 5,
       "tovra.projects.v1alpha.WatchProjectEvent"},
      {"/tovra.users.v1alpha.Users/WatchUser", 5, "tovra.users.v1alpha.WatchUserEvent"},
      {"/tovra.users.v1alpha.Users/WatchCliLoginResult", 16, "tovra.users.v1alpha.CliLoginResult"},
      {"/tovra.admin.v1alpha.Admin/GetEntityAuditLog", 30,
       "tovra.admin.v1alpha.EntityAuditLogEvent"},
      {"/tovra.admin.v1alpha.Admin/ResyncAllProjects", 46, "tovra.admin.v1alpha.ResyncProgress"},
  };
  // The index is the place among all methods of the service, unary ones included. WatchUser at 5
  // and WatchCliLoginResult at 16 are thus the first and second streams of Users, with ten methods
  // between them that do not stream.
  EXPECT_EQ(got, want);
}

// Lists what is marked deprecated at three levels: methods, messages and fields. The lists are
// exact, so adding or removing a mark in a schema means changing them here.
TEST(Schemas, DeprecationMarks) {
  std::vector<std::string> methods;
  for (const auto* m : allMethods()) {
    // Uses the dotted full_name(), not fullMethodName(), so the expected names carry no slashes.
    if (m->options().deprecated()) methods.push_back(m->full_name());
  }
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "tovra.projects.v1alpha.Projects.SetLogAggregator",
                         "tovra.projects.v1alpha.Projects.DeleteLogAggregator",
                         "tovra.projects.v1alpha.Projects.GetLogAggregator",
                         "tovra.admin.v1alpha.Admin.GetProjectRegion",
                     }));

  std::vector<std::string> messages, fields;
  for (const auto* d : allMessages()) {
    if (d->options().deprecated()) messages.push_back(d->full_name());
    for (int i = 0; i < d->field_count(); ++i) {
      // A field counts only if it bears the mark itself. SetLogAggregatorRequest is deprecated as
      // a message, yet none of its fields appears in the field list.
      if (d->field(i)->options().deprecated()) fields.push_back(d->field(i)->full_name());
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "tovra.projects.v1alpha.LogAggregator",
                          "tovra.projects.v1alpha.SetLogAggregatorRequest",
                          "tovra.projects.v1alpha.DeleteLogAggregatorRequest",
                          "tovra.projects.v1alpha.GetLogAggregatorRequest",
                      }));
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "tovra.organizations.v1alpha.Organization.billing_type",
                        "tovra.organizations.v1alpha.RoleBinding.id",
                        "tovra.organizations.v1alpha.RoleBinding.user_id",
                        "tovra.organizations.v1alpha.RoleBinding.role",
                        "tovra.projects.v1alpha.CreateInvitationResponse.name",
                        "tovra.projects.v1alpha.CreateInvitationResponse.role_id",
                        "tovra.projects.v1alpha.CreateInvitationResponse.email",
                        "tovra.projects.v1alpha.CreateInvitationResponse.created",
                        "tovra.projects.v1alpha.SetBrokerConfigRequest.gcpProjectId",
                        "tovra.projects.v1alpha.SetBrokerConfigRequest.json_key_file",
                        "tovra.projects.v1alpha.DeleteBrokerConfigRequest.gcpProjectId",
                        "tovra.users.v1alpha.CreateTokenRequest.token_type",
                        "tovra.users.v1alpha.AuthenticationResponse.token",
                        "tovra.users.v1alpha.AuthenticationResponse.value",
                        "tovra.admin.v1alpha.GetOrganizationRegionsResponse.region",
                    }));

  // A deprecated field is still an ordinary field on the wire.
  // (Set through reflection: the generated setter of a deprecated field warns.)
  users::CreateTokenRequest req;
  req.GetReflection()->SetEnumValue(&req, req.GetDescriptor()->FindFieldByName("token_type"),
                                    users::ACCESS);
  // 0x10 is the tag of field 2 with wire type 0 (2 * 8 + 0), and 0x01 is the varint for ACCESS,
  // the second value of its enum.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x10\x01", 2));
  users::CreateTokenRequest refresh;
  refresh.set_description("ci");
  refresh.add_scopes(auth::PROJECTS);
  // token_type was left at REFRESH, which is 0, so proto3 does not write it. Searching for the
  // bare tag byte works because neither the text "ci" nor the scope number 1 contains 0x10.
  EXPECT_EQ(refresh.SerializeAsString().find('\x10'), std::string::npos);
}

// Gathers the messages that reserve a number or a name and compares them, in walk order, with the
// full list. Dropping a reservation would let a retired number or name be taken again, so that
// data written under the old meaning could be misread.
TEST(Schemas, ReservedNumbersAndNames) {
  struct Want {
    std::string message;
    std::vector<int> numbers;
    std::vector<std::string> names;
    bool operator==(const Want&) const = default;
  };
  std::vector<Want> got;
  for (const auto* d : allMessages()) {
    // Either kind is enough to be listed: CreateSystemRolesTokenResponse reserves a number but no
    // name.
    if (d->reserved_range_count() == 0 && d->reserved_name_count() == 0) continue;
    Want w{d->full_name(), {}, {}};
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      // The end of a message's reserved range is exclusive. A single reserved 7 is stored as start
      // 7 and end 8, and 1 to 4 as start 1 and end 5, which the loop unfolds to 1, 2, 3, 4.
      for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) {
        w.numbers.push_back(n);
      }
    }
    for (int i = 0; i < d->reserved_name_count(); ++i) w.names.push_back(d->reserved_name(i));
    got.push_back(w);
  }
  std::vector<Want> want = {
      {"tovra.projects.v1alpha.WatchProjectEvent",
       {6, 7, 12},
       {"broker_config_set", "log_aggregator_set", "log_aggregator_unset"}},
      {"tovra.projects.v1alpha.LogAggregator", {1, 2}, {"stackdriver"}},
      {"tovra.projects.v1alpha.SetLogAggregatorRequest", {2}, {"log_aggregator"}},
      {"tovra.users.v1alpha.ListAuthenticationMethodsRequest", {1}, {"elevated_auth_token"}},
      {"tovra.admin.v1alpha.UpdateOrganizationRequest",
       {1, 2, 3, 4},
       {"name", "friendly_name", "billing_account", "contract_number"}},
      {"tovra.admin.v1alpha.CreateSystemRolesTokenResponse", {3}, {}},
  };
  // Fatal, since the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].message);
    EXPECT_EQ(got[i], want[i]);
  }
  // Gaps that are only gaps: the number is unused, not reserved.
  EXPECT_EQ(projects::Project::descriptor()->FindFieldByNumber(7), nullptr);
  // Together with the null lookup above this tells a gap from a reservation: protoc would refuse a
  // new field on a reserved number but accepts one on a gap.
  EXPECT_FALSE(projects::Project::descriptor()->IsReservedNumber(7));
  EXPECT_FALSE(admin::User::descriptor()->IsReservedNumber(2));
}

// Pins the JSON spelling of fields whose schema names break the usual snake_case or whose type is
// easily mistaken. A wrong field name would leave the binary form intact and show only in names
// such as these.
TEST(Schemas, JSONNames) {
  projects::ListProjectsResponse list;
  list.set_next_page_token("p2");
  // Only the token appears: the response's other contents were never set, and the printer leaves
  // unset fields out.
  EXPECT_EQ(toJSON(list), R"({"nextPageToken":"p2"})");

  projects::SetBrokerConfigRequest broker;
  // The field is already in camel case in the schema, and the JSON name keeps it as it is. It is
  // set through reflection because it is deprecated.
  broker.GetReflection()->SetString(&broker,
                                    broker.GetDescriptor()->FindFieldByName("gcpProjectId"), "g");
  // C++ accessors are lower-cased, so set_secretname belongs to a field spelled secretName. The
  // JSON below shows the capital N, which the accessor name hides.
  broker.mutable_kafka_sasl_config()->mutable_password_secret()->set_secretname("s");
  EXPECT_EQ(toJSON(broker),
            R"({"gcpProjectId":"g","kafkaSaslConfig":{"passwordSecret":{"secretName":"s"}}})");

  users::User user;
  user.set_fullname("Ada");
  // mutable_trial_end_date() makes the timestamp present even though its seconds stay 0, so it is
  // printed as the start of 1970 and not left out.
  user.mutable_trial_end_date()->set_seconds(0);
  EXPECT_EQ(toJSON(user), R"({"fullName":"Ada","trialEndDate":"1970-01-01T00:00:00Z"})");

  admin::GetOrganizationRoleNamesResponse roles;
  roles.add_role_name("owner");
  // The field is repeated although its name is singular, hence a list under roleName.
  EXPECT_EQ(toJSON(roles), R"({"roleName":["owner"]})");

  admin::EntityAuditLogEvent event;
  // The explicit length keeps the trailing NUL, which a plain C string would lose. The three bytes
  // 7b 7d 00 print as base64 e30A, which shows that the field is of type bytes and not string.
  event.set_data_json(std::string("{}\0", 3));
  EXPECT_EQ(toJSON(event), R"({"dataJson":"e30A"})");

  // No field declares a JSON name of its own.
  for (const auto* d : allMessages()) {
    for (int i = 0; i < d->field_count(); ++i) {
      // has_json_name() is true only for a json_name written in the schema, so the names follow
      // from the field names by the default rule.
      EXPECT_FALSE(d->field(i)->has_json_name()) << d->field(i)->full_name();
    }
  }
}

// Checks that unlisted enum numbers are kept, in a repeated and in a single field, and then that
// each top-level enum has the expected names in order.
TEST(Schemas, EnumerationsAreOpen) {
  auth::AccessToken token;
  token.add_scopes(auth::CONTAINER_REGISTRY);
  // TokenScope lists 0 to 5, so 7 has no name and the JSON printer falls back to the bare number.
  token.add_scopes(static_cast<auth::TokenScope>(7));
  EXPECT_EQ(toJSON(token), R"({"scopes":["CONTAINER_REGISTRY",7]})");

  // A number the schema does not list survives decoding and encoding unchanged.
  auth::AccessToken decoded;
  ASSERT_TRUE(decoded.ParseFromString(token.SerializeAsString()));
  // Both entries must still be in the repeated field. With a closed enum the parser would move the
  // 7 to the unknown fields and the size would be 1. The check is fatal because scopes(1) is read
  // next.
  ASSERT_EQ(decoded.scopes_size(), 2);
  EXPECT_EQ(decoded.scopes(1), 7);
  EXPECT_EQ(decoded.SerializeAsString(), token.SerializeAsString());

  projects::Region region;
  // RegionType ends at 3, so 9 is printed as a number, while PRIVATE, which is 3, is printed by
  // name.
  region.set_region_type(static_cast<projects::RegionType>(9));
  EXPECT_EQ(toJSON(region), R"({"regionType":9})");
  region.set_region_type(projects::PRIVATE);
  EXPECT_EQ(toJSON(region), R"({"regionType":"PRIVATE"})");

  struct Want {
    const pb::EnumDescriptor* e;
    std::vector<std::string> names;
  } want[] = {
      {auth::TokenScope_descriptor(),
       {"ALL", "PROJECTS", "USER", "EXECUTION", "ORGANIZATIONS", "CONTAINER_REGISTRY"}},
      {auth::TokenType_descriptor(), {"REFRESH", "ACCESS", "SESSION", "SERVICE"}},
      {billing::BillingIdentifierType_descriptor(), {"NO_CHARGE", "TRIAL", "CHARGE", "FREEMIUM"}},
      {projects::RegionType_descriptor(), {"UNSPECIFIED", "TRIAL", "MULTI_TENANT", "PRIVATE"}},
      {users::UserTokenType_descriptor(), {"REFRESH", "ACCESS", "SESSION"}},
      {users::ContactUsType_descriptor(), {"CONTACT_SUPPORT", "REQUEST_TRIAL_EXTENSION"}},
      {admin::ProjectionRunState_descriptor(), {"STARTED", "FAILED", "STOPPED"}},
      {admin::BillingAlert_descriptor(), {"HALF_CREDITS_USED", "FULL_CREDITS_USED"}},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.e->full_name());
    // Guards the index into names below, and also fails when an enum gains a value that is not
    // listed here.
    ASSERT_EQ(w.e->value_count(), static_cast<int>(w.names.size()));
    for (int i = 0; i < w.e->value_count(); ++i) {
      EXPECT_EQ(w.e->value(i)->name(), w.names[i]);
      // Number equals position, so each enum starts at 0 and has no gaps: ContactUsType, for
      // example, is 0 and 1. A value inserted in the middle would renumber or break the run.
      EXPECT_EQ(w.e->value(i)->number(), i);
    }
  }
}

// Covers the one enum declared inside a message. Its values carry a long prefix, unlike those of
// the top-level enums, and both the prefix and the nesting are part of the contract.
TEST(Schemas, NestedEnumKeepsItsPrefixedNames) {
  using Provider = orgs::OIDCAuthenticationProvider;
  const auto* e = Provider::OIDCClientAuthenticationMethod_descriptor();
  EXPECT_EQ(
      e->full_name(),
      "tovra.organizations.v1alpha.OIDCAuthenticationProvider.OIDCClientAuthenticationMethod");
  // The enum belongs to the message and not to the file, so index 0 counts among the enums of
  // OIDCAuthenticationProvider.
  EXPECT_EQ(e->containing_type(), Provider::descriptor());
  EXPECT_EQ(e->index(), 0);
  const char* names[] = {
      "OIDC_CLIENT_AUTHENTICATION_METHOD_NONE",
      "OIDC_CLIENT_AUTHENTICATION_METHOD_BASIC",
      "OIDC_CLIENT_AUTHENTICATION_METHOD_POST",
      "OIDC_CLIENT_AUTHENTICATION_METHOD_JWT",
      "OIDC_CLIENT_AUTHENTICATION_METHOD_PRIVATE_KEY_JWT",
  };
  ASSERT_EQ(e->value_count(), 5);
  // Looks values up by number, not by position, so the list above fixes the numbers too: NONE is 0
  // and PRIVATE_KEY_JWT is 4.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e->FindValueByNumber(i)->name(), names[i]);
  EXPECT_EQ(Provider::OIDCClientAuthenticationMethod_Name(
                Provider::OIDC_CLIENT_AUTHENTICATION_METHOD_PRIVATE_KEY_JWT),
            "OIDC_CLIENT_AUTHENTICATION_METHOD_PRIVATE_KEY_JWT");

  Provider p;
  // 7 lies outside 0 to 4. The nested enum is open like the others, and the number comes out as it
  // went in.
  p.set_authentication_method(static_cast<Provider::OIDCClientAuthenticationMethod>(7));
  EXPECT_EQ(toJSON(p), R"({"authenticationMethod":7})");

  // It is the only nested enumeration of the seven files.
  int nested = 0;
  // enum_type_count() of a message counts the enums declared directly in it. Since allMessages()
  // includes nested messages, the sum covers every depth, and top-level enums do not enter into
  // it.
  for (const auto* d : allMessages()) nested += d->enum_type_count();
  EXPECT_EQ(nested, 1);
}

// Covers how oneofs behave when set, replaced, merged and written. Setting one member clears the
// other, and the case value tells which is set, even when that member holds its zero value.
TEST(Schemas, OneofHoldsOneMember) {
  projects::SetBrokerConfigRequest req;
  EXPECT_EQ(req.config_case(), projects::SetBrokerConfigRequest::CONFIG_NOT_SET);
  req.set_broker_config("raw");
  // Touching the Kafka member drops the raw one, so broker_config() afterwards returns its
  // default, the empty string.
  req.mutable_kafka_sasl_config()->set_servers("k:9092");
  EXPECT_EQ(req.config_case(), projects::SetBrokerConfigRequest::kKafkaSaslConfig);
  EXPECT_EQ(req.broker_config(), "");
  // The raw member is declared after fields 5 and 6 but keeps number 4.
  EXPECT_EQ(projects::SetBrokerConfigRequest::descriptor()->field(5)->name(), "broker_config");
  // field(5) takes a zero-based place in the declaration, not a field number: the sixth declared
  // field carries number 4.
  EXPECT_EQ(projects::SetBrokerConfigRequest::descriptor()->field(5)->number(), 4);

  // Two members on the wire: the later one wins.
  projects::SetBrokerConfigRequest a, b;
  a.set_broker_config("raw");
  b.mutable_azure_event_hubs_config()->set_checkpoint_store_endpoint("e");
  projects::SetBrokerConfigRequest decoded;
  // Parsing two encodings joined end to end gives the same result as merging the messages. The
  // parser meets the raw config first and then the Event Hubs one, which replaces it.
  ASSERT_TRUE(decoded.ParseFromString(a.SerializeAsString() + b.SerializeAsString()));
  EXPECT_EQ(decoded.config_case(), projects::SetBrokerConfigRequest::kAzureEventHubsConfig);

  // A member set to its zero value is still set, and says so on the wire.
  users::CliLoginResult denied;
  denied.set_denied_reason("");
  // 0x1a is the tag of field 3 with wire type 2 (3 * 8 + 2), followed by length 0. The length
  // argument is needed: without it the string would end at the NUL and hold one byte.
  EXPECT_EQ(denied.SerializeAsString(), std::string("\x1a\x00", 2));
  users::CliLoginResult back;
  ASSERT_TRUE(back.ParseFromString(denied.SerializeAsString()));
  // Presence comes from the tag alone, so the empty reason survives the round trip and a denied
  // login can be told from one with no result set.
  EXPECT_EQ(back.result_case(), users::CliLoginResult::kDeniedReason);
  EXPECT_FALSE(back.has_token());

  users::WatchUserEvent changed;
  // Calling the mutable accessor is enough to select the member; the returned pointer is not
  // needed. An empty message is then written as the tag of field 9 (0x4a is 9 * 8 + 2) and length
  // 0.
  changed.mutable_password_changed();
  EXPECT_EQ(changed.SerializeAsString(), std::string("\x4a\x00", 2));

  admin::ListProjectsRequest list;
  list.set_deleted(false);
  // As a oneof member, false is written: 0x18 is field 3 as a varint, then 0. A plain proto3 bool
  // would leave the encoding empty, and a filter for projects that are not deleted would look like
  // no filter.
  EXPECT_EQ(list.SerializeAsString(), std::string("\x18\x00", 2));
  list.set_owner("users/u1");
  EXPECT_EQ(list.criteria_case(), admin::ListProjectsRequest::kOwner);
  EXPECT_FALSE(list.deleted());

  admin::ResyncAllProjectsRequest resync;
  resync.set_skip(0);
  // The same holds for a number: field 1 as a varint (0x08) with value 0, so skipping none differs
  // from leaving skip unset.
  EXPECT_EQ(resync.SerializeAsString(), std::string("\x08\x00", 2));

  admin::BillingPlanApplication app;
  app.mutable_open();
  // 0x52 is the tag of field 10 with wire type 2 (10 * 8 + 2), and the open state has no content.
  EXPECT_EQ(app.SerializeAsString(), std::string("\x52\x00", 2));
  app.mutable_approved()->set_by_user("u");
  // Moving to approved replaces open, so an application is never in two states at once.
  EXPECT_EQ(app.state_case(), admin::BillingPlanApplication::kApproved);
  EXPECT_FALSE(app.has_open());
}

}  // namespace
}  // namespace tovra::api
