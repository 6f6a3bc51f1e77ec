// The service and data-plane schemas are contracts with peers that this program does not
// build: back offices, the local console, the data-management API and the dashboards. A wrong
// number, name, order or stream flag breaks calls silently, so these tests read the schemas
// back from the generated descriptors and pin the wire forms where a transcription slips.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/api/linked_schemas.h"
#include "tovra/acl.pb.h"
#include "tovra/annotations.pb.h"
#include "tovra/backoffice/backoffice.pb.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/backoffice/registry/registry.pb.h"
#include "tovra/backoffice/registry/runtime_registry.pb.h"
#include "tovra/component.pb.h"
#include "tovra/consolegrafanasync/v1alpha/grafana_sync.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.pb.h"
#include "tovra/datamanagement/v1alpha/data_management_admin.pb.h"
#include "tovra/entity.pb.h"
#include "tovra/eventing.pb.h"
#include "tovra/json_schema.pb.h"
#include "tovra/jwt.pb.h"
#include "tovra/keygenerator.pb.h"
#include "tovra/protocol/discovery.pb.h"
#include "tovra/views.pb.h"

namespace tovra::api {
namespace {

namespace pb = google::protobuf;
namespace bo = tovra::backoffice;
namespace cbo = tovra::backoffice::component;
namespace reg = tovra::backofficeproxy::registry;
namespace disc = tovra::protocol;
namespace dm = tovra::datamanagement::v1alpha;
namespace gs = tovra::consolegrafanasync::v1alpha;

// The seventeen files in registration order.
std::vector<const pb::FileDescriptor*> dataPlaneFiles() {
  // One message stands for each file, and descriptor()->file() leads from it to the schema.
  // FilesPackagesImportsAndCounts matches its table to this list by position, and
  // EveryOperationWithItsMethodPath expects methods in the same file order, so a change of order
  // here needs the same change in both tables.
  return {
      tovra::Acl::descriptor()->file(),
      tovra::ActionDef::descriptor()->file(),
      tovra::Eventing::descriptor()->file(),
      tovra::JwtStaticClaim::descriptor()->file(),
      tovra::KeyGeneratorMethodOptions::descriptor()->file(),
      tovra::JsonSchema::descriptor()->file(),
      tovra::View::descriptor()->file(),
      tovra::FieldOptions::descriptor()->file(),
      tovra::EntityMethodOptions::descriptor()->file(),
      disc::Spec::descriptor()->file(),
      bo::DropViewRequest::descriptor()->file(),
      cbo::Component::descriptor()->file(),
      reg::Service::descriptor()->file(),
      reg::RegistrationRequest::descriptor()->file(),
      dm::Task::descriptor()->file(),
      dm::AdminGetTaskRequest::descriptor()->file(),
      gs::SyncProjectsProgress::descriptor()->file(),
  };
}

// Walks depth first, with the parent ahead of its nested types, so ServiceInfo is followed
// directly by ServiceInfo.EnvEntry. The entry type that protoc makes for a map field is a nested
// type too and is therefore listed.
void addMessages(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& out) {
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) addMessages(d->nested_type(i), out);
}

// Every message of a file, nested ones included, in declaration order.
std::vector<const pb::Descriptor*> messagesOf(const pb::FileDescriptor* f) {
  std::vector<const pb::Descriptor*> out;
  // Starts from the top-level messages only, since addMessages brings in the nested ones. Starting
  // it from a nested type as well would list that type twice and upset the counts.
  for (int i = 0; i < f->message_type_count(); ++i) addMessages(f->message_type(i), out);
  return out;
}

// Collects the enums at file level first and then those declared inside messages, which it finds
// through messagesOf. The result is thus not in source order, and the tests use only its size.
std::vector<const pb::EnumDescriptor*> enumsOf(const pb::FileDescriptor* f) {
  std::vector<const pb::EnumDescriptor*> out;
  for (int i = 0; i < f->enum_type_count(); ++i) out.push_back(f->enum_type(i));
  for (const auto* d : messagesOf(f)) {
    for (int i = 0; i < d->enum_type_count(); ++i) out.push_back(d->enum_type(i));
  }
  return out;
}

// Prints with the default options: lowerCamelCase names, enum values by name, and no fields that
// are unset or at an implicit zero. A conversion error is recorded as a test failure but does not
// stop the test, so the caller still gets whatever was written to out.
std::string toJSON(const pb::Message& m) {
  std::string out;
  auto status = pb::util::MessageToJsonString(m, &out);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return out;
}

// Takes the length explicitly because many wire forms hold zero bytes. A std::string made from the
// literal alone would end at the first one, so "\x08\x00" would come out one byte long instead of
// two.
std::string bytes(const char* data, size_t n) { return std::string(data, n); }

// The member of the message's first oneof that is set, or "" when none is.
std::string setMember(const pb::Message& m) {
  // Reads the oneof through reflection, so one helper serves unrelated message types. It looks at
  // oneof_decl(0) without a check, so the message must declare at least one oneof, and the one of
  // interest must come first.
  const auto* field =
      m.GetReflection()->GetOneofFieldDescriptor(m, m.GetDescriptor()->oneof_decl(0));
  return field ? field->name() : "";
}

// Row i of the table describes entry i of dataPlaneFiles(). The rows pin what a peer's own copy of
// the schema depends on: file name, package, imports, number of declarations and Java package.
TEST(DataPlaneSchemas, FilesPackagesImportsAndCounts) {
  const std::string descriptor = "google/protobuf/descriptor.proto";
  const std::string empty = "google/protobuf/empty.proto";
  struct Want {
    const char* name;
    const char* package;
    // Compared as a list, so the order of the import statements counts as well as their names.
    std::vector<std::string> imports;
    // For discovery.proto, 14 is made up of 12 top-level messages plus ServiceInfo.EnvEntry and
    // UserFunctionError.SourceLocation.
    int messages;  // nested ones included
    int enums;     // nested ones included
    int services;
    int extensions;
    // Empty where the file sets no java_package option. It has to be written out in each row
    // because it does not follow from the package: component_backoffice.proto has package
    // tovra.backoffice.component but Java package tovra.backoffice.
    const char* javaPackage;
  } want[] = {
      {"tovra/acl.proto", "tovra", {}, 2, 1, 0, 0, ""},
      {"tovra/component.proto", "tovra", {}, 25, 0, 0, 0, ""},
      {"tovra/eventing.proto", "tovra", {descriptor}, 7, 0, 0, 0, ""},
      {"tovra/jwt.proto", "tovra", {}, 5, 3, 0, 0, ""},
      {"tovra/keygenerator.proto", "tovra", {}, 1, 1, 0, 0, ""},
      {"tovra/json_schema.proto", "tovra", {}, 1, 0, 0, 0, ""},
      {"tovra/views.proto", "tovra", {descriptor, "tovra/json_schema.proto"}, 3, 0, 0, 0, ""},
      {"tovra/annotations.proto",
       "tovra",
       {descriptor, "tovra/acl.proto", "tovra/component.proto", "tovra/eventing.proto",
        "tovra/jwt.proto", "tovra/keygenerator.proto", "tovra/views.proto"},
       6,
       1,
       0,
       6,
       ""},
      {"tovra/entity.proto", "tovra", {}, 1, 1, 0, 0, ""},
      {"tovra/protocol/discovery.proto",
       "tovra.protocol",
       {descriptor, empty},
       14,
       2,
       1,
       0,
       "tovra.protocol"},
      {"tovra/backoffice/backoffice.proto",
       "tovra.backoffice",
       {"google/protobuf/any.proto", descriptor, "google/protobuf/duration.proto", empty,
        "google/protobuf/timestamp.proto", "tovra/protocol/discovery.proto"},
       36,
       0,
       1,
       0,
       "tovra.backoffice"},
      {"tovra/backoffice/component/component_backoffice.proto",
       "tovra.backoffice.component",
       {"google/protobuf/any.proto", descriptor, "google/protobuf/duration.proto",
        "google/protobuf/timestamp.proto"},
       35,
       0,
       1,
       0,
       "tovra.backoffice"},
      {"tovra/backoffice/registry/registry.proto",
       "tovra.backofficeproxy.registry",
       {empty},
       2,
       0,
       1,
       0,
       "tovra.backofficeproxy.registry"},
      {"tovra/backoffice/registry/runtime_registry.proto",
       "tovra.backofficeproxy.registry",
       {empty},
       1,
       0,
       1,
       0,
       "tovra.backofficeproxy.registry"},
      {"tovra/datamanagement/v1alpha/data_management.proto",
       "tovra.datamanagement.v1alpha",
       {empty, "google/protobuf/timestamp.proto"},
       18,
       3,
       1,
       0,
       ""},
      {"tovra/datamanagement/v1alpha/data_management_admin.proto",
       "tovra.datamanagement.v1alpha",
       {empty, "tovra/datamanagement/v1alpha/data_management.proto"},
       3,
       0,
       1,
       0,
       ""},
      {"tovra/consolegrafanasync/v1alpha/grafana_sync.proto",
       "tovra.consolegrafanasync.v1alpha",
       {empty},
       7,
       0,
       1,
       0,
       ""},
  };
  auto files = dataPlaneFiles();
  // Fatal on purpose: the loop below uses one index for both lists and would run past the end of
  // want if a file were added without its row.
  ASSERT_EQ(files.size(), std::size(want));
  for (size_t i = 0; i < files.size(); ++i) {
    const auto* f = files[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(f->name(), w.name);
    EXPECT_EQ(f->package(), w.package);
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // dependency(j) goes through the imports as declared, which is what makes the order of the
    // strings in the table significant.
    for (int j = 0; j < f->dependency_count(); ++j) imports.push_back(f->dependency(j)->name());
    EXPECT_EQ(imports, w.imports);
    EXPECT_EQ(static_cast<int>(messagesOf(f).size()), w.messages);
    EXPECT_EQ(static_cast<int>(enumsOf(f).size()), w.enums);
    EXPECT_EQ(f->service_count(), w.services);
    // Counts extensions declared at file level. One declared inside a message would belong to that
    // message's descriptor and would not show up here.
    EXPECT_EQ(f->extension_count(), w.extensions);
    EXPECT_EQ(f->options().java_package(), w.javaPackage);
    // Compares pointers, not contents: looking the path up in the generated pool must lead to the
    // same descriptor that the message type gave, so name and linked schema cannot be two
    // different things.
    EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindFileByName(w.name), f);
  }
}

// Covers six of the files. An index path such as {4, 15} in source info means field message_type
// (4) of the file descriptor and its entry 15, which in the component back office is Component.
// Inserting a message in the middle would shift the paths of those after it.
TEST(DataPlaneSchemas, MessagesInDeclarationOrder) {
  // The order gives each message its index path in the file, which descriptors refer to.
  struct Want {
    const pb::FileDescriptor* file;
    std::vector<std::string> names;
  } want[] = {
      {cbo::Component::descriptor()->file(),
       {"GetStatefulComponentIdsRequest",
        "GetStatefulComponentIdsResponse",
        "GetWorkflowExecutionRequest",
        "WorkflowExecutionStep",
        "WorkflowExecution",
        "GetTimersRequest",
        "GetTimersResponse",
        "RegisteredTimer",
        "GetEventSourcedEntityEventsRequest",
        "GetEventSourcedEntityEventsResponse",
        "EventSourcedEntityEvent",
        "GetStatefulComponentStateRequest",
        "GetStatefulComponentStateResponse",
        "GetComponentsRequest",
        "GetComponentsResponse",
        "Component",
        "ViewDefinition",
        "EndpointDefinition",
        "HttpEndpoint",
        "GrpcEndpoint",
        "Acl",
        "PrincipalMatcher",
        "MessageSource",
        "ComponentSource",
        "Topic",
        "Stream",
        "MessageDestination",
        "GetViewsRequest",
        "GetViewsResponse",
        "View",
        "DescribeViewRequest",
        "ViewDescription",
        "ViewDescriptionQuery",
        "ViewDescriptionTable",
        "ViewDescriptionColumn"}},
      {bo::DropViewRequest::descriptor()->file(),
       {"GetConfigRequest",
        "Config",
        "MessageBrokerConfig",
        "GetWorkflowExecutionRequest",
        "WorkflowExecutionStep",
        "WorkflowExecution",
        "ListTimersRequest",
        "GetTimers",
        "ListTimersResponse",
        "RegisteredTimer",
        "View",
        "ListViewsRequest",
        "ListViewsResponse",
        "DescribeViewRequest",
        "ViewDescription",
        "ViewDescriptionQuery",
        "ViewDescriptionTable",
        "ViewDescriptionColumn",
        "DropViewRequest",
        "DropViewResponse",
        "ListComponentsRequest",
        "ListComponentsResponse",
        "ListEntityIdsRequest",
        "ListStatefulComponentIdsRequest",
        "ListEntityIdsResponse",
        "ListStatefulComponentIdsResponse",
        "ListEventSourcedEntityEventsRequest",
        "ListEventSourcedEntityEventsResponse",
        "EventSourcedEntityEvent",
        "GetEntityStateRequest",
        "GetStatefulComponentStateRequest",
        "EntityState",
        "StatefulComponentState",
        "ProjectionStatus",
        "ProjectionId",
        "UpdateProjectionOffsetReq"}},
      {tovra::ActionDef::descriptor()->file(),
       {"ActionDef",
        "WorkflowDef",
        "ViewDef",
        "EventSourcedEntityDef",
        "ValueEntityDef",
        "ReplicatedEntityDef",
        "ReplicatedCounterDef",
        "ReplicatedRegisterDef",
        "ReplicatedSetDef",
        "ReplicatedMapDef",
        "ReplicatedCounterMapDef",
        "ReplicatedRegisterMapDef",
        "ReplicatedMultiMapDef",
        "ReplicatedVoteDef",
        "EventSourcedEntity",
        "ValueEntity",
        "ReplicatedEntity",
        "ReplicatedCounter",
        "ReplicatedRegister",
        "ReplicatedSet",
        "ReplicatedMap",
        "ReplicatedCounterMap",
        "ReplicatedRegisterMap",
        "ReplicatedMultiMap",
        "ReplicatedVote"}},
      {tovra::Eventing::descriptor()->file(),
       {"Eventing", "EventSource", "DirectSource", "EventDestination", "ServiceEventing",
        "ServiceEventingOut", "DirectDestination"}},
      {tovra::JwtStaticClaim::descriptor()->file(),
       {"JwtFieldOptions", "JwtMessageOptions", "JwtMethodOptions", "JwtServiceOptions",
        "JwtStaticClaim"}},
      {disc::Spec::descriptor()->file(),
       {"Spec", "ServiceInfo", "ServiceInfo.EnvEntry", "Component", "GenericComponentSettings",
        "EntitySettings", "PassivationStrategy", "TimeoutPassivationStrategy",
        "ReplicatedEntitySettings", "UserFunctionError", "UserFunctionError.SourceLocation",
        "ProxyInfo", "IdentificationInfo", "HealthCheckResponse"}},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.file->name());
    std::vector<std::string> names;
    // Cutting off the package and its dot leaves the local name with its outer messages. For
    // "tovra.protocol.ServiceInfo.EnvEntry" the prefix is 15 characters long and
    // "ServiceInfo.EnvEntry" remains, so nested types stay distinguishable from top-level ones.
    const std::string prefix = w.file->package() + ".";
    for (const auto* d : messagesOf(w.file)) names.push_back(d->full_name().substr(prefix.size()));
    EXPECT_EQ(names, w.names);
  }
  // A map field is sent as a repeated entry message, and only this option marks the entry type as
  // belonging to a map. Without it, env would be a plain list of records to generated code and to
  // JSON, though the bytes would look the same.
  EXPECT_TRUE(disc::ServiceInfo::descriptor()->nested_type(0)->options().map_entry());
}

// The path "/package.Service/Method" is what a gRPC client sends to name the call, so a different
// package, service or method name makes the call fail as unimplemented at the peer. Input, output
// and stream flags are not negotiated at all, which is why they are pinned here too.
TEST(DataPlaneSchemas, EveryOperationWithItsMethodPath) {
  struct Op {
    std::string path;
    std::string input;
    std::string output;
    // Defaults to false so that only the streaming calls state it. Those are WatchTask,
    // SyncProjects and SyncAllKnownProjects.
    bool serverStreaming = false;
  };
  const std::string cb = "tovra.backoffice.component.";
  const std::string b = "tovra.backoffice.";
  const std::string r = "tovra.backofficeproxy.registry.";
  const std::string d = "tovra.datamanagement.v1alpha.";
  const std::string g = "tovra.consolegrafanasync.v1alpha.";
  const std::string empty = "google.protobuf.Empty";
  const std::string cbs = "/" + cb + "ComponentBackofficeService/";
  const std::string bs = "/" + b + "BackofficeService/";
  const std::string ds = "/tovra.protocol.Discovery/";
  const std::string dms = "/" + d + "DataManagement/";
  const std::string dma = "/" + d + "DataManagementAdmin/";
  const std::string gss = "/" + g + "GrafanaSync/";
  // Rows follow the files in dataPlaneFiles(), then the services and methods as declared. The
  // comparison is by position, so a new method needs its row at the matching place, not at the
  // end.
  std::vector<Op> want = {
      {ds + "Discover", "tovra.protocol.ProxyInfo", "tovra.protocol.Spec"},
      {ds + "ReportError", "tovra.protocol.UserFunctionError", empty},
      {ds + "ProxyTerminated", empty, empty},
      {ds + "HealthCheck", empty, "tovra.protocol.HealthCheckResponse"},
      {bs + "GetDiscoverySpec", empty, "tovra.protocol.Spec"},
      {bs + "ListComponents", b + "ListComponentsRequest", b + "ListComponentsResponse"},
      {bs + "ListEntityIds", b + "ListEntityIdsRequest", b + "ListEntityIdsResponse"},
      {bs + "ListStatefulComponentIds", b + "ListStatefulComponentIdsRequest",
       b + "ListStatefulComponentIdsResponse"},
      {bs + "ListEventSourcedEntityEvents", b + "ListEventSourcedEntityEventsRequest",
       b + "ListEventSourcedEntityEventsResponse"},
      {bs + "GetEntityState", b + "GetEntityStateRequest", b + "EntityState"},
      {bs + "GetStatefulComponentState", b + "GetStatefulComponentStateRequest",
       b + "StatefulComponentState"},
      {bs + "PauseProjection", b + "ProjectionId", empty},
      {bs + "ResumeProjection", b + "ProjectionId", empty},
      {bs + "GetProjectionStatus", b + "ProjectionId", b + "ProjectionStatus"},
      {bs + "UpdateProjectionOffset", b + "UpdateProjectionOffsetReq", empty},
      {bs + "ClearProjectionOffset", b + "ProjectionId", empty},
      {bs + "ListViews", b + "ListViewsRequest", b + "ListViewsResponse"},
      {bs + "DescribeView", b + "DescribeViewRequest", b + "ViewDescription"},
      {bs + "DropView", b + "DropViewRequest", b + "DropViewResponse"},
      {bs + "ListTimers", b + "ListTimersRequest", b + "ListTimersResponse"},
      {bs + "GetWorkflowExecution", b + "GetWorkflowExecutionRequest", b + "WorkflowExecution"},
      {bs + "GetConfig", b + "GetConfigRequest", b + "Config"},
      {cbs + "GetComponents", cb + "GetComponentsRequest", cb + "GetComponentsResponse"},
      {cbs + "GetStatefulComponentIds", cb + "GetStatefulComponentIdsRequest",
       cb + "GetStatefulComponentIdsResponse"},
      {cbs + "GetStatefulComponentState", cb + "GetStatefulComponentStateRequest",
       cb + "GetStatefulComponentStateResponse"},
      {cbs + "GetEventSourcedEntityEvents", cb + "GetEventSourcedEntityEventsRequest",
       cb + "GetEventSourcedEntityEventsResponse"},
      {cbs + "GetTimers", cb + "GetTimersRequest", cb + "GetTimersResponse"},
      {cbs + "GetWorkflowExecution", cb + "GetWorkflowExecutionRequest", cb + "WorkflowExecution"},
      {cbs + "GetViews", cb + "GetViewsRequest", cb + "GetViewsResponse"},
      {cbs + "DescribeView", cb + "DescribeViewRequest", cb + "ViewDescription"},
      {"/" + r + "RegistryService/GetServices", empty, r + "GetServicesResponse"},
      {"/" + r + "RuntimeRegistrationService/Register", r + "RegistrationRequest", empty},
      {dms + "Export", d + "ExportRequest", d + "ExportResponse"},
      {dms + "Import", d + "ImportRequest", d + "ImportResponse"},
      {dms + "GetTask", d + "GetTaskRequest", d + "Task"},
      {dms + "WatchTask", d + "WatchTaskRequest", d + "TaskProgress", true},
      {dms + "CancelTask", d + "CancelTaskRequest", empty},
      {dms + "ListTasks", d + "ListTasksRequest", d + "ListTasksResponse"},
      {dma + "GetTask", d + "AdminGetTaskRequest", d + "Task"},
      {dma + "CancelTask", d + "AdminCancelTaskRequest", empty},
      {dma + "ListTasks", d + "AdminListTasksRequest", d + "ListTasksResponse"},
      {gss + "SyncProjects", g + "SyncProjectsRequest", g + "SyncProjectsProgress", true},
      {gss + "SyncAllKnownProjects", g + "SyncAllKnownProjectsRequest", g + "SyncProjectsProgress",
       true},
      {gss + "ListAllKnownProjects", g + "ListAllKnownProjectsRequest",
       g + "ListAllKnownProjectsResponse"},
      {gss + "DeleteProject", g + "DeleteProjectRequest", empty},
      {gss + "GrantAdmin", g + "GrantAdminRequest", empty},
  };
  // Flattens the services of the seventeen files into one list, so that a method present in a
  // schema but absent from the table is noticed by the size check.
  std::vector<const pb::MethodDescriptor*> got;
  for (const auto* f : dataPlaneFiles()) {
    for (int s = 0; s < f->service_count(); ++s) {
      for (int i = 0; i < f->service(s)->method_count(); ++i)
        got.push_back(f->service(s)->method(i));
    }
  }
  // Fatal because got[i] below is read for each index of want. A missing or extra method is
  // reported here as a difference in size, before the rows shift against each other.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    const auto* m = got[i];
    EXPECT_EQ("/" + m->service()->full_name() + "/" + m->name(), want[i].path);
    EXPECT_EQ(m->input_type()->full_name(), want[i].input);
    EXPECT_EQ(m->output_type()->full_name(), want[i].output);
    EXPECT_EQ(m->server_streaming(), want[i].serverStreaming);
    // Checked for each method without a column in the table, since no operation here takes a
    // stream from the client. One that did would need a flag in Op.
    EXPECT_FALSE(m->client_streaming());
  }
}

// (name, number, type) of each field in declaration order.
std::vector<std::string> shape(const pb::Descriptor* d) {
  // Turns a message into comparable strings, such as "name=1:string" for the first field of
  // DropViewRequest or "validate=1:enum[]" for JwtMethodOptions. Number, name, type and repetition
  // therefore all take part in the comparison, as does the order of the fields.
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Message fields show the full name of their type, so that equally named types of different
    // packages differ. Other fields show the kind of type, which for an enum is just "enum": two
    // fields with different enums at the same number look alike here.
    std::string type = f->message_type() ? f->message_type()->full_name() : f->type_name();
    out.push_back(f->name() + "=" + std::to_string(f->number()) + ":" + type +
                  (f->is_repeated() ? "[]" : ""));
  }
  return out;
}

TEST(DataPlaneSchemas, SharedNamesAreDistinctTypes) {
  // Field types that are messages of the own package are compared by their local names.
  auto local = [](std::vector<std::string> v) {
    for (auto& s : v) {
      // The longer prefix has to be tried first. Taking "tovra.backoffice." off
      // "tovra.backoffice.component.View" would leave "component.View", which the longer prefix no
      // longer matches and which would then differ from the older package's "View".
      for (const char* pkg : {"tovra.backoffice.component.", "tovra.backoffice."}) {
        // Searches the whole string because the type stands behind the field name and number.
        // Removing one occurrence is enough, as each string names a single type.
        if (auto at = s.find(pkg); at != std::string::npos) s.erase(at, std::string(pkg).size());
      }
    }
    return v;
  };
  // Lists message names that both back office packages declare. sameFields says whether the two
  // shapes agree once the package is taken off the type names. Equal shapes still do not make the
  // types interchangeable in C++.
  struct Shared {
    const char* name;
    bool sameFields;
  } shared[] = {
      {"DescribeViewRequest", true},
      {"EventSourcedEntityEvent", false},
      {"GetStatefulComponentStateRequest", true},
      {"GetWorkflowExecutionRequest", true},
      {"RegisteredTimer", false},
      {"View", true},
      {"ViewDescription", true},
      {"ViewDescriptionColumn", true},
      {"ViewDescriptionQuery", true},
      {"ViewDescriptionTable", true},
      {"WorkflowExecution", false},
      {"WorkflowExecutionStep", false},
  };
  RegisterLinkedSchemas();  // lookups by name
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const Shared& s : shared) {
    SCOPED_TRACE(s.name);
    const auto* older = pool->FindMessageTypeByName(std::string("tovra.backoffice.") + s.name);
    const auto* newer =
        pool->FindMessageTypeByName(std::string("tovra.backoffice.component.") + s.name);
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);
    // Two descriptors at different addresses are two types, even when their fields agree. Code
    // that handles both back offices has to convert between them.
    EXPECT_NE(older, newer);
    // Checks in both directions: a pair marked true fails when its fields drift apart, and a pair
    // marked false fails when they become equal. Either change means that code converting between
    // the two has to be looked at again.
    EXPECT_EQ(local(shape(older)) == local(shape(newer)), s.sameFields);
  }
  // Where they differ, the older version holds only the stored payload.
  EXPECT_EQ(bo::RegisteredTimer::descriptor()->FindFieldByName("payload")->message_type(),
            pb::Any::descriptor());
  // The two payload fields share a name but not a type: a message in the older schema, a string in
  // the newer. Copying by field name would therefore not work.
  EXPECT_EQ(cbo::RegisteredTimer::descriptor()->FindFieldByName("payload")->type(),
            pb::FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(cbo::RegisteredTimer::descriptor()->FindFieldByName("raw_payload")->number(), 5);

  // The component back office's own access control and component records.
  EXPECT_NE(cbo::Acl::descriptor(), tovra::Acl::descriptor());
  // The same field name has a string here and an enum in tovra.PrincipalMatcher. On the wire that
  // is a length-delimited value against a varint, so one message cannot be read as the other.
  EXPECT_EQ(cbo::PrincipalMatcher::descriptor()->FindFieldByName("principal")->type(),
            pb::FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(tovra::PrincipalMatcher::descriptor()->FindFieldByName("principal")->type(),
            pb::FieldDescriptor::TYPE_ENUM);
  EXPECT_NE(cbo::Component::descriptor(), disc::Component::descriptor());
}

// Proto3 leaves a scalar field without presence out of the encoding when it holds its zero value.
// A peer thus cannot tell "set to zero" from "not set" for these fields, and the zero values have
// to be usable as defaults.
TEST(DataPlaneSchemas, ZeroValuesEncodeToNothing) {
  cbo::GetTimersRequest noWindow;
  noWindow.set_page_size(0);
  noWindow.set_name("");
  tovra::Acl acl;
  acl.set_deny_code(0);
  dm::ExportStore defaults;
  // PROTOBUF and GZIP are number 0 of their enums, so choosing them explicitly sends the same
  // bytes as choosing nothing. Putting another name at 0 would change the meaning of requests that
  // leave the fields out.
  defaults.set_format(dm::EXPORT_FORMAT_PROTOBUF);
  defaults.set_compression(dm::EXPORT_COMPRESSION_GZIP);
  reg::RegistrationRequest unnamed;
  // Only port is set. The host is left alone because it has presence: setting it to "" would
  // produce the bytes 1a 00, as OneofMembersAndPresence shows.
  unnamed.set_port(0);
  struct Row {
    const char* what;
    // A reference, so that messages of different types fit in one table without being copied. The
    // messages are either default instances, which live as long as the program, or locals declared
    // above rows.
    const pb::Message& message;
  } rows[] = {
      {"component GetViewsRequest", cbo::GetViewsRequest::default_instance()},
      {"component GetComponentsRequest", cbo::GetComponentsRequest::default_instance()},
      {"GetTimersRequest without a window", noWindow},
      {"DropViewResponse", bo::DropViewResponse::default_instance()},
      {"GetConfigRequest", bo::GetConfigRequest::default_instance()},
      {"ListViewsRequest", bo::ListViewsRequest::default_instance()},
      {"Empty", pb::Empty::default_instance()},
      {"SyncProjectsProgress", gs::SyncProjectsProgress::default_instance()},
      {"Acl with deny code 0", acl},
      {"ExportStore with protobuf and gzip", defaults},
      {"RegistrationRequest with no host", unnamed},
      {"ReplicatedEntityDef with no kind", tovra::ReplicatedEntityDef::default_instance()},
      {"View with no update or query", tovra::View::default_instance()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.message.SerializeAsString(), "");
  }

  // Decoding nothing gives the defaults back.
  dm::ExportStore store;
  // An empty byte string is a valid encoding of a message without required fields, so this must
  // succeed rather than report missing data.
  ASSERT_TRUE(store.ParseFromString(""));
  EXPECT_EQ(store.format(), dm::EXPORT_FORMAT_PROTOBUF);
  EXPECT_EQ(store.compression(), dm::EXPORT_COMPRESSION_GZIP);
  EXPECT_EQ(store.store_case(), dm::ExportStore::STORE_NOT_SET);

  bo::DropViewRequest drop;
  drop.set_name("v");
  drop.set_force(false);
  // The bytes are tag 0a (field 1, length-delimited), length 1 and "v". The force flag leaves
  // nothing behind because false is its zero value.
  EXPECT_EQ(drop.SerializeAsString(), "\x0a\x01v");

  dm::ExportRequest exportAll;
  exportAll.set_parent("p");
  exportAll.mutable_store()->mutable_google();
  // Reads as 0a 01 "p" for the parent, 12 02 for a store of two bytes, and 1a 00 inside it for an
  // empty google record. The empty record is still written, so the chosen kind of store arrives
  // even though format and compression, both at zero, do not.
  EXPECT_EQ(exportAll.SerializeAsString(), bytes("\x0a\x01p\x12\x02\x1a\x00", 7));
}

// Contrast to ZeroValuesEncodeToNothing: members of a oneof and fields declared optional keep
// track of whether they were set. Each row names the field and the exact bytes it must produce at
// its zero or empty value.
TEST(DataPlaneSchemas, OneofMembersAndPresence) {
  // A member set to its zero value, or an empty record, is still set and says so on the wire.
  tovra::PrincipalMatcher unspecified;
  unspecified.set_principal(tovra::PrincipalMatcher::UNSPECIFIED);
  tovra::EventDestination emptyTopic;
  emptyTopic.set_topic("");
  tovra::ReplicatedEntityDef counter;
  counter.mutable_replicated_counter();
  tovra::ReplicatedEntity vote;
  vote.mutable_replicated_vote();
  tovra::EventSource ignoreUnknown;
  ignoreUnknown.set_ignore_unknown(false);
  tovra::EventSource handleDeletes;
  handleDeletes.set_handle_deletes(false);
  reg::RegistrationRequest emptyHost;
  emptyHost.set_host("");
  disc::Component entity;
  entity.mutable_entity();
  cbo::PrincipalMatcher service;
  service.set_service("");
  struct Row {
    const pb::Message& message;
    const char* field;
    // The first byte is the field number times 8 plus the wire type: 52 is 10 * 8 + 2, a
    // length-delimited field 10, and 30 is 6 * 8 + 0, a varint field 6. The second byte is the
    // zero length or the zero value.
    std::string wire;
  } rows[] = {
      {unspecified, "principal", bytes("\x08\x00", 2)},
      {emptyTopic, "topic", bytes("\x0a\x00", 2)},
      {counter, "replicated_counter", bytes("\x1a\x00", 2)},
      {vote, "replicated_vote", bytes("\x52\x00", 2)},
      {ignoreUnknown, "ignore_unknown", bytes("\x30\x00", 2)},
      {handleDeletes, "handle_deletes", bytes("\x40\x00", 2)},
      {emptyHost, "host", bytes("\x1a\x00", 2)},
      {entity, "entity", bytes("\x1a\x00", 2)},
      {service, "service", bytes("\x12\x00", 2)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message.GetTypeName() + "." + r.field);
    EXPECT_EQ(r.message.SerializeAsString(), r.wire);
    // New() gives an empty message of the same concrete type as the row, which is what lets one
    // loop parse different types through the base class. The caller owns the result, hence the
    // unique_ptr.
    std::unique_ptr<pb::Message> back(r.message.New());
    ASSERT_TRUE(back->ParseFromString(r.wire));
    const auto* field = back->GetDescriptor()->FindFieldByName(r.field);
    ASSERT_NE(field, nullptr);
    // Asked of the parsed copy and not of the original, so it proves that presence reaches the
    // receiver through the bytes.
    EXPECT_TRUE(back->GetReflection()->HasField(*back, field));
    // The same message without the member has no bytes and no presence.
    std::unique_ptr<pb::Message> none(r.message.New());
    EXPECT_FALSE(none->GetReflection()->HasField(*none, field));
  }
  // An absent optional flag and one set to false read alike.
  tovra::EventSource absent;
  // The getter returns false in both cases, so code that must tell "not given" from "given as
  // false" has to ask has_ignore_unknown().
  EXPECT_FALSE(absent.has_ignore_unknown());
  EXPECT_FALSE(absent.ignore_unknown());
  // Comparing the host strings has the same limit: a host set to "" and a host never set both read
  // as "". The difference shows only in presence and in the encoding.
  EXPECT_EQ(emptyHost.host(), reg::RegistrationRequest().host());

  // Setting one member clears the others.
  dm::ExportStore store;
  // Choosing s3 on the next line discards the google record together with its bucket. Filling in
  // several kinds of store and picking one later is therefore not possible with one message.
  store.mutable_google()->set_bucket("b");
  store.mutable_s3()->set_bucket("b");
  EXPECT_FALSE(store.has_google());
  EXPECT_EQ(store.store_case(), dm::ExportStore::kS3);
  cbo::PrincipalMatcher matcher;
  matcher.set_principal("p");
  matcher.set_service("s");
  EXPECT_EQ(matcher.principal(), "");
  cbo::MessageSource source;
  source.mutable_topic()->set_name("t");
  EXPECT_FALSE(source.has_component());
  EXPECT_FALSE(source.has_stream());
  // Reading a member that is not set returns the default instance of its type and leaves the oneof
  // as it was. Only the mutable accessors switch the member.
  EXPECT_EQ(source.stream().stream_id(), "");

  // Two members on the wire: the one read last wins.
  tovra::EventSource topic, direct;
  // Each message below sets a single member, so its encoding is that of one field and can be put
  // before or after another's.
  topic.set_topic("t");
  direct.mutable_direct()->set_service("s");
  tovra::CodegenOptions action, view;
  action.mutable_action()->set_name("a");
  view.mutable_view()->set_name("v");
  tovra::ReplicatedEntityDef set, map;
  set.mutable_replicated_set()->set_element("e");
  map.mutable_replicated_map()->set_key("k");
  disc::Component settings, generic;
  settings.mutable_entity()->set_entity_type("t");
  generic.mutable_component()->add_forward_headers("h");
  // The references point to the locals above. The same pair appears in both orders for topic and
  // direct, and for set and map, which shows that position decides and not the field number.
  struct Twice {
    const pb::Message& first;
    const pb::Message& second;
    const char* winner;
  } twice[] = {
      {topic, direct, "direct"},    {direct, topic, "topic"},     {action, view, "view"},
      {set, map, "replicated_map"}, {map, set, "replicated_set"}, {settings, generic, "component"},
  };
  for (const Twice& t : twice) {
    SCOPED_TRACE(t.first.GetTypeName() + " then " + t.winner);
    std::unique_ptr<pb::Message> back(t.first.New());
    // Joining two encodings of the same type is equivalent to merging the second message into the
    // first. With topic followed by direct, the parser sets topic, then meets direct in the same
    // oneof and drops the topic.
    ASSERT_TRUE(back->ParseFromString(t.first.SerializeAsString() + t.second.SerializeAsString()));
    EXPECT_EQ(setMember(*back), t.winner);
  }
}

// Fields whose number cannot be guessed from their place in the message. Numbering by position in
// a hand-written copy of the schema would get them wrong without an error when decoding.
TEST(DataPlaneSchemas, NumbersThatDifferFromTheirPlace) {
  // Declared last, numbered 8.
  disc::ProxyInfo proxy;
  proxy.mutable_identification_info();
  // 42 is 8 * 8 + 2, so the record is length-delimited field 8, although the next check finds it
  // at index 9, the tenth field declared.
  EXPECT_EQ(proxy.SerializeAsString(), bytes("\x42\x00", 2));
  EXPECT_EQ(disc::ProxyInfo::descriptor()->field(9)->name(), "identification_info");

  disc::UserFunctionError error;
  error.set_severity(disc::UserFunctionError::WARNING);
  // 38 is 7 * 8 + 0, which makes severity field 7 as a varint, and 02 is the number of WARNING.
  EXPECT_EQ(error.SerializeAsString(), bytes("\x38\x02", 2));

  EXPECT_EQ(disc::EntitySettings::descriptor()->field(0)->number(), 3);
  EXPECT_EQ(tovra::View::Query::descriptor()->field(0)->number(), 3);
  // index_in_oneof counts from zero, so direct is the fourth member of its oneof.
  EXPECT_EQ(tovra::EventSource::descriptor()->FindFieldByName("direct")->index_in_oneof(), 3);
  // Number 2 is unassigned in this message. UnknownFieldsAndNumbersSurvive relies on that when it
  // sends a field 2 and expects it among the unknown fields.
  EXPECT_EQ(tovra::JwtServiceOptions::descriptor()->FindFieldByNumber(2), nullptr);

  // Topic and stream sit at other numbers in a destination than in a source: read as the
  // other, a destination's topic becomes a source's component.
  cbo::MessageDestination destination;
  destination.mutable_topic()->set_name("orders");
  // The outer 0a 08 is the topic, field 1 with 8 bytes. These are 0a 06 for the name, field 1 with
  // 6 bytes, and then "orders".
  EXPECT_EQ(destination.SerializeAsString(), "\x0a\x08\x0a\x06orders");
  cbo::MessageSource misread;
  // Parsing succeeds because the bytes are well formed for both types. In MessageSource, field 1
  // is the component, and field 1 of that is the string type, so "orders" lands there without an
  // error.
  ASSERT_TRUE(misread.ParseFromString(destination.SerializeAsString()));
  EXPECT_EQ(misread.source_case(), cbo::MessageSource::kComponent);
  EXPECT_EQ(misread.component().type(), "orders");
}

TEST(DataPlaneSchemas, AbsentMessagesReadAsZero) {
  const cbo::Component& none = cbo::Component::default_instance();
  EXPECT_EQ(none.name(), "");
  EXPECT_FALSE(none.has_acl());
  // The getter for an unset message hands out its default instance instead of a null reference, so
  // chains like this can be read without checking each step. has_acl() remains the only way to see
  // that the record is absent.
  EXPECT_EQ(none.acl().allowed_size(), 0);
  EXPECT_EQ(none.message_sources_size(), 0);
  EXPECT_EQ(none.view_definition().table_names_size(), 0);

  disc::Spec spec;
  ASSERT_TRUE(spec.ParseFromString(""));
  EXPECT_FALSE(spec.has_service_info());
  EXPECT_EQ(spec.service_info().support_library_name(), "");
  EXPECT_EQ(spec.components_size(), 0);
  pb::FileDescriptorSet set;
  // A spec without a descriptor set has empty proto bytes, and these parse as a set with no files.
  // A reader does not need a special case before parsing, but has to cope with an empty set.
  ASSERT_TRUE(set.ParseFromString(spec.proto()));
  EXPECT_EQ(set.file_size(), 0);

  disc::Component component;
  EXPECT_EQ(component.component_settings_case(), disc::Component::COMPONENT_SETTINGS_NOT_SET);
  EXPECT_FALSE(component.has_entity());
  EXPECT_FALSE(component.has_component());
  // Setting the entity settings must not make the other member appear set. Reading component()
  // afterwards yields an empty record and, as the checks around it show, leaves the choice alone.
  component.mutable_entity()->set_entity_type("cart");
  EXPECT_FALSE(component.has_component());
  EXPECT_EQ(component.component().forward_headers_size(), 0);

  // An execution still in progress, with a start time but no finish time for itself or its step.
  // The round trip shows that the missing times stay missing rather than turning into a timestamp
  // of zero, so has_finished_at() can be used to tell the two states apart.
  cbo::WorkflowExecution running;
  running.mutable_started_at()->set_seconds(1);
  running.add_steps()->set_name("reserve");
  cbo::WorkflowExecution back;
  ASSERT_TRUE(back.ParseFromString(running.SerializeAsString()));
  EXPECT_FALSE(back.has_finished_at());
  EXPECT_FALSE(back.steps(0).has_finished_at());

  cbo::GetEventSourcedEntityEventsResponse noEvents;
  // The literal is split because c is a hexadecimal digit: written as one piece, "\x01c" would be
  // the single character 1c. The intended bytes are tag 0a, length 1 and "c".
  ASSERT_TRUE(
      noEvents.ParseFromString("\x0a\x01"
                               "c"));
  EXPECT_EQ(noEvents.events_size(), 0);
}

TEST(DataPlaneSchemas, UnknownFieldsAndNumbersSurvive) {
  // A field that a newer peer sends stays with the message and goes out again.
  const std::string newer = bytes("\x0a\x00\x48\x05", 4);  // views[0] {}, field 9 = 5
  cbo::GetViewsResponse views;
  ASSERT_TRUE(views.ParseFromString(newer));
  EXPECT_EQ(views.views_size(), 1);
  // The bytes can match exactly because the unknown field is written after the known one, and here
  // it already came last in the input. With the unknown field in front, the content would survive
  // but the order could change.
  EXPECT_EQ(views.SerializeAsString(), newer);

  tovra::JwtServiceOptions service;
  // 08 01 is the known validate field with value 1, BEARER_TOKEN. 10 01 is field 2, which this
  // message does not define, so it has to end up in the unknown field set checked next.
  ASSERT_TRUE(service.ParseFromString(bytes("\x08\x01\x10\x01", 4)));
  EXPECT_EQ(service.validate(), tovra::JwtServiceOptions::BEARER_TOKEN);
  ASSERT_EQ(service.GetReflection()->GetUnknownFields(service).field_count(), 1);
  EXPECT_EQ(service.GetReflection()->GetUnknownFields(service).field(0).number(), 2);
  EXPECT_EQ(service.SerializeAsString(), bytes("\x08\x01\x10\x01", 4));

  // Repeated enums come packed or unpacked; numbers outside the enumeration are kept.
  for (const std::string& wire :
       {bytes("\x0a\x03\x01\x02\x09", 5), bytes("\x08\x01\x08\x02\x08\x09", 6)}) {
    tovra::JwtMethodOptions method;
    // The packed form is tag 0a, length 3 and the values 1, 2, 9. The unpacked form repeats tag 08
    // before each value. A parser has to accept both, because the sender chooses.
    ASSERT_TRUE(method.ParseFromString(wire));
    ASSERT_EQ(method.validate_size(), 3);
    EXPECT_EQ(method.validate(0), tovra::JwtMethodOptions::BEARER_TOKEN);
    EXPECT_EQ(method.validate(1), tovra::JwtMethodOptions::MESSAGE);
    // Proto3 enums are open, so 9 stays in the list at its place. A switch over the named modes
    // must therefore have a branch for other numbers.
    EXPECT_EQ(method.validate(2), 9);
    // Both inputs leave in the packed form, as that is how proto3 writes repeated enums by
    // default. The meaning is preserved here, not the input bytes.
    EXPECT_EQ(method.SerializeAsString(), bytes("\x0a\x03\x01\x02\x09", 5));
  }

  // An unnamed number prints as its number.
  dm::TaskProgress progress;
  // The cast is needed as 9 is not a named status. TaskStatus_IsValid(9) returns false in
  // EnumerationTables, yet the field holds the number.
  progress.set_current_status(static_cast<dm::TaskStatus>(9));
  EXPECT_EQ(toJSON(progress), R"({"currentStatus":9})");
  progress.set_current_status(dm::TASK_STATUS_RUNNING);
  EXPECT_EQ(toJSON(progress), R"({"currentStatus":"TASK_STATUS_RUNNING"})");
  tovra::ServiceOptions options;
  // 08 07 sets field 1, the service type, to 7, while the named types end at 3. A consumer of the
  // JSON has to accept a number where it normally finds a name.
  ASSERT_TRUE(options.ParseFromString(bytes("\x08\x07", 2)));
  EXPECT_EQ(options.type(), 7);
  EXPECT_EQ(toJSON(options), R"({"type":7})");
  disc::UserFunctionError error;
  ASSERT_TRUE(error.ParseFromString(bytes("\x38\x0c", 2)));
  EXPECT_EQ(error.severity(), 12);

  // A map key repeated on the wire keeps its later value.
  disc::ServiceInfo first, second;
  (*first.mutable_env())["MODE"] = "a";
  (*second.mutable_env())["MODE"] = "b";
  disc::ServiceInfo info;
  // The joined encodings carry two env entries with the key MODE. The parser puts entries into the
  // map in wire order, so "b" replaces "a".
  ASSERT_TRUE(info.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  EXPECT_EQ(info.env().at("MODE"), "b");

  // Order and repeats of a list are kept.
  tovra::EventSourcedEntityDef entity;
  // The repeated "b" is intentional: it would reveal a container that sorts or drops duplicates.
  for (const char* e : {"b", "a", "b"}) entity.add_events(e);
  tovra::EventSourcedEntityDef entityBack;
  ASSERT_TRUE(entityBack.ParseFromString(entity.SerializeAsString()));
  EXPECT_EQ(std::vector<std::string>(entityBack.events().begin(), entityBack.events().end()),
            (std::vector<std::string>{"b", "a", "b"}));
}

// Pins both the names and the numbers, since the binary form carries the number and the JSON form
// carries the name. Swapping two values would keep the schema valid and silently change what peers
// understand.
TEST(DataPlaneSchemas, EnumerationTables) {
  struct Want {
    const pb::EnumDescriptor* e;
    // The position in the list is the expected number, so each list starts with the name that an
    // unset field shows.
    std::vector<std::string> names;
  } want[] = {
      {disc::ReplicatedWriteConsistency_descriptor(),
       {"REPLICATED_WRITE_CONSISTENCY_LOCAL_UNSPECIFIED", "REPLICATED_WRITE_CONSISTENCY_MAJORITY",
        "REPLICATED_WRITE_CONSISTENCY_ALL"}},
      {disc::UserFunctionError::Severity_descriptor(), {"UNSPECIFIED", "ERROR", "WARNING", "INFO"}},
      {dm::ExportFormat_descriptor(), {"EXPORT_FORMAT_PROTOBUF", "EXPORT_FORMAT_JSON"}},
      {dm::ExportCompression_descriptor(), {"EXPORT_COMPRESSION_GZIP", "EXPORT_COMPRESSION_NONE"}},
      {dm::TaskStatus_descriptor(),
       {"TASK_STATUS_UNSPECIFIED", "TASK_STATUS_PENDING", "TASK_STATUS_RUNNING",
        "TASK_STATUS_COMPLETE", "TASK_STATUS_BACKOFF", "TASK_STATUS_ERROR",
        "TASK_STATUS_CANCELLED"}},
      {tovra::PrincipalMatcher::Principal_descriptor(), {"UNSPECIFIED", "ALL", "INTERNET"}},
      {tovra::JwtFieldOptions::JwtClaimInclude_descriptor(),
       {"UNSPECIFIED", "INCLUDE", "EXTRACT", "DESCEND", "NEST", "RAW"}},
      {tovra::JwtMethodOptions::JwtMethodMode_descriptor(),
       {"UNSPECIFIED", "BEARER_TOKEN", "MESSAGE"}},
      {tovra::JwtServiceOptions::JwtServiceMode_descriptor(), {"UNSPECIFIED", "BEARER_TOKEN"}},
      {tovra::KeyGeneratorMethodOptions::Generator_descriptor(), {"UNSPECIFIED", "VERSION_4_UUID"}},
      {tovra::EntityMethodOptions::Generator_descriptor(), {"UNSPECIFIED", "VERSION_4_UUID"}},
      {tovra::ServiceOptions::ServiceType_descriptor(),
       {"SERVICE_TYPE_UNSPECIFIED", "SERVICE_TYPE_ACTION", "SERVICE_TYPE_ENTITY",
        "SERVICE_TYPE_VIEW"}},
  };
  // Ties the table to the schemas: the files together hold twelve enums and the table has twelve
  // rows. An enum added to a schema without a row changes only one side and fails here.
  size_t total = 0;
  for (const auto* f : dataPlaneFiles()) total += enumsOf(f).size();
  EXPECT_EQ(total, std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.e->full_name());
    // Fatal, so that the loop does not index past w.names when a value has been added to the enum
    // but not to the table.
    ASSERT_EQ(w.e->value_count(), static_cast<int>(w.names.size()));
    for (int i = 0; i < w.e->value_count(); ++i) {
      EXPECT_EQ(w.e->value(i)->name(), w.names[i]);
      // Requires numbers without gaps from 0 upwards. An enum that skips a number would need the
      // numbers written out in the table.
      EXPECT_EQ(w.e->value(i)->number(), i);
    }
  }
  // The two Generator enums have the same value names and numbers, but they are separate types.
  // Their C++ constants cannot be used for one another without a conversion.
  EXPECT_NE(tovra::KeyGeneratorMethodOptions::Generator_descriptor(),
            tovra::EntityMethodOptions::Generator_descriptor());

  // Lookups both ways.
  dm::TaskStatus status;
  ASSERT_TRUE(dm::TaskStatus_Parse("TASK_STATUS_BACKOFF", &status));
  EXPECT_EQ(status, dm::TASK_STATUS_BACKOFF);
  EXPECT_EQ(dm::TaskStatus_Name(dm::TASK_STATUS_CANCELLED), "TASK_STATUS_CANCELLED");
  EXPECT_EQ(tovra::ServiceOptions::ServiceType_Name(tovra::ServiceOptions::SERVICE_TYPE_VIEW),
            "SERVICE_TYPE_VIEW");
  EXPECT_FALSE(dm::TaskStatus_IsValid(9));
}

TEST(DataPlaneSchemas, JSONNames) {
  for (const auto* f : dataPlaneFiles()) {
    for (const auto* d : messagesOf(f)) {
      for (int i = 0; i < d->field_count(); ++i) {
        // has_json_name() is true only for a field that states its own JSON name. With none doing
        // so, each name is derived from the field name, as type_id gives typeId, and renaming a
        // field would therefore change the JSON form even though the binary form stays the same.
        EXPECT_FALSE(d->field(i)->has_json_name()) << d->field(i)->full_name();
      }
    }
  }

  dm::ExportRequest exportReq;
  // The export request has event_source_entities and the import request below has
  // event_sourced_entities. The difference reaches the JSON as eventSourceEntities and
  // eventSourcedEntities, so sharing one spelling between the two would break the contract.
  exportReq.mutable_event_source_entities()->set_exclude_snapshots(true);
  exportReq.mutable_store()->mutable_s3()->set_secret_access_key_key("k");
  // The store comes first although it was set second, because the printer follows field numbers
  // and not the order of the calls.
  EXPECT_EQ(toJSON(exportReq),
            R"({"store":{"s3":{"secretAccessKeyKey":"k"}},"eventSourceEntities":)"
            R"({"excludeSnapshots":true}})");
  dm::ImportRequest importReq;
  importReq.mutable_event_sourced_entities()->add_events_files("e");
  EXPECT_EQ(toJSON(importReq), R"({"eventSourcedEntities":{"eventsFiles":["e"]}})");

  cbo::Component component;
  component.set_type_id("cart");
  component.add_endpoint_definitions()->mutable_grpc()->set_server_streaming(true);
  EXPECT_EQ(toJSON(component),
            R"({"typeId":"cart","endpointDefinitions":[{"grpc":{"serverStreaming":true}}]})");

  disc::Spec spec;
  spec.set_proto("\x01");
  (*spec.mutable_service_info()->mutable_env())["A"] = "b";
  // Bytes fields appear in base64, so the single byte 01 becomes "AQ==". The map becomes an object
  // with its keys as member names instead of a list of entries.
  EXPECT_EQ(toJSON(spec), R"({"proto":"AQ==","serviceInfo":{"env":{"A":"b"}}})");

  reg::RegistrationRequest registration;
  registration.set_name("cart");
  registration.set_port(9000);
  registration.set_host("");
  // The empty host is printed because the field has presence and was set. An empty name, which has
  // none, would be left out. The port appears without quotes, as only 64-bit integers are written
  // as strings in protobuf's JSON form.
  EXPECT_EQ(toJSON(registration), R"({"name":"cart","port":9000,"host":""})");

  gs::SyncProjectsRequest sync;
  sync.set_auth_token("t");
  sync.add_project_names("projects/p");
  EXPECT_EQ(toJSON(sync), R"({"authToken":"t","projectNames":["projects/p"]})");
}

// The component back office has a Component message of its own, while the older list reuses the
// one from discovery. The round trip goes three records deep to show that the nested settings
// travel inside the list unchanged.
TEST(DataPlaneSchemas, OlderComponentListCarriesDiscoveryComponents) {
  bo::ListComponentsResponse list;
  auto* c = list.add_components();
  c->set_component_type("tovra.component.eventsourcedentity.EventSourcedEntities");
  c->mutable_entity()->mutable_passivation_strategy()->mutable_timeout()->set_timeout(30);
  list.set_next_page_token("n");
  bo::ListComponentsResponse back;
  ASSERT_TRUE(back.ParseFromString(list.SerializeAsString()));
  ASSERT_EQ(back.components_size(), 1);
  // Compares descriptors, so a separate message with the same fields in the back office package
  // would not pass.
  EXPECT_EQ(back.components(0).GetDescriptor(), disc::Component::descriptor());
  EXPECT_EQ(back.components(0).component_settings_case(), disc::Component::kEntity);
  EXPECT_EQ(back.components(0).entity().passivation_strategy().timeout().timeout(), 30);
}

// Extension numbers are counted separately for each extended message, so 1080 can be used on five
// kinds of options at once. Service options carry two extensions and need 1081 for the second.
TEST(Annotations, SixExtensionsOfTheOptionMessages) {
  RegisterLinkedSchemas();  // lookups by name
  const auto* pool = pb::DescriptorPool::generated_pool();
  struct Want {
    const pb::Descriptor* extendee;
    int number;
    const char* fullName;
    const pb::Descriptor* value;
  } want[] = {
      {pb::FieldOptions::descriptor(), 1080, "tovra.field", tovra::FieldOptions::descriptor()},
      {pb::FileOptions::descriptor(), 1080, "tovra.file", tovra::FileOptions::descriptor()},
      {pb::MethodOptions::descriptor(), 1080, "tovra.method", tovra::MethodOptions::descriptor()},
      {pb::MessageOptions::descriptor(), 1080, "tovra.message",
       tovra::MessageOptions::descriptor()},
      {pb::ServiceOptions::descriptor(), 1080, "tovra.service",
       tovra::ServiceOptions::descriptor()},
      {pb::ServiceOptions::descriptor(), 1081, "tovra.codegen",
       tovra::CodegenOptions::descriptor()},
  };
  const auto* file = tovra::FieldOptions::descriptor()->file();
  ASSERT_EQ(file->extension_count(), static_cast<int>(std::size(want)));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Want& w = want[i];
    SCOPED_TRACE(w.fullName);
    // Looks the extension up the way a parser would, by extended message and field number, and the
    // check after the null test then ties it to its position in annotations.proto.
    const auto* ext = pool->FindExtensionByNumber(w.extendee, w.number);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext, file->extension(static_cast<int>(i)));
    EXPECT_EQ(ext->full_name(), w.fullName);
    EXPECT_EQ(ext->message_type(), w.value);
    // A repeated extension would collect several values and would be read through different
    // accessors than the GetExtension calls used by the tests below.
    EXPECT_FALSE(ext->is_repeated());
    EXPECT_EQ(pool->FindExtensionByName(w.fullName), ext);
  }
  for (const auto* d : {pb::EnumOptions::descriptor(), pb::EnumValueOptions::descriptor(),
                        pb::OneofOptions::descriptor()}) {
    // These three kinds of options have no extension at 1080.
    // NothingIsLostOrDecodedWhereNoExtensionIsRegistered depends on this for enum options, where
    // it expects the number to stay undecoded.
    EXPECT_EQ(pool->FindExtensionByNumber(d, 1080), nullptr) << d->full_name();
  }
}

// A descriptor set made by protoc from a small annotated service, as a running service
// reports it in its discovery spec.
class SampleDescriptorSet : public testing::Test {
 protected:
  // Runs once for the suite, as the tests only read the set. The file's bytes are kept next to the
  // parsed form so that one test can compare against what was read.
  static void SetUpTestSuite() {
    // Binary mode keeps the bytes as they are on platforms that translate line ends in text files.
    // If the file cannot be opened, the buffer is empty and parses as a set without files, and the
    // failure then shows up in sample().
    std::ifstream in(SAMPLE_DESCRIPTOR_SET, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    wire_ = new std::string(buf.str());
    set_ = new pb::FileDescriptorSet;
    // Parsing turns the annotations into typed extensions right here, because the generated code
    // for annotations.proto is linked into the program. Without it, the same bytes would be kept
    // as unknown fields.
    ASSERT_TRUE(set_->ParseFromString(*wire_));
  }
  static void TearDownTestSuite() {
    delete set_;
    delete wire_;
  }

  static const pb::FileDescriptorProto& sample() {
    // The set also holds the imported files, so the sample is found by name and not by position.
    for (const auto& f : set_->file()) {
      if (f.name() == "sample_service.proto") return f;
    }
    ADD_FAILURE() << "no sample_service.proto in the set";
    // The function has to return a reference, so after the recorded failure it falls back to the
    // default instance, which lives as long as the program. The failure is not fatal, and the
    // calling test goes on with an empty file.
    return pb::FileDescriptorProto::default_instance();
  }
  static const pb::ServiceDescriptorProto& service(const std::string& name) {
    for (const auto& s : sample().service()) {
      if (s.name() == name) return s;
    }
    ADD_FAILURE() << "no service " << name;
    return pb::ServiceDescriptorProto::default_instance();
  }
  // Returns the options and not the method. For a method without options this is the default
  // instance, on which HasExtension answers false, so a caller cannot tell an empty set of options
  // from a missing one.
  static const pb::MethodOptions& method(const std::string& serviceName, const std::string& name) {
    for (const auto& m : service(serviceName).method()) {
      if (m.name() == name) return m.options();
    }
    ADD_FAILURE() << "no method " << name;
    return pb::MethodOptions::default_instance();
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and valid only
  // between the two. References returned by the helpers point into set_ and share its lifetime.
  static std::string* wire_;
  static pb::FileDescriptorSet* set_;
};
// Static storage starts out null, so deleting the pointers would do no harm even if they had never
// been assigned.
std::string* SampleDescriptorSet::wire_;
pb::FileDescriptorSet* SampleDescriptorSet::set_;

TEST_F(SampleDescriptorSet, FileMessageAndFieldOptionsDecodeTyped) {
  const auto& options = sample().options();
  ASSERT_TRUE(options.HasExtension(tovra::file));
  const tovra::FileOptions& file = options.GetExtension(tovra::file);
  EXPECT_EQ(file.event_sourced_entity().entity_type(), "shopping-cart");
  // ItemAdded is listed twice to show that repeated entries and their order come through the
  // options unchanged.
  EXPECT_EQ(std::vector<std::string>(file.event_sourced_entity().events().begin(),
                                     file.event_sourced_entity().events().end()),
            (std::vector<std::string>{"sample.cart.ItemAdded", "sample.cart.ItemRemoved",
                                      "sample.cart.ItemAdded"}));
  EXPECT_EQ(file.value_entity().name(), "Counter");
  EXPECT_EQ(file.replicated_entity().replicated_data_case(),
            tovra::ReplicatedEntity::kReplicatedVote);
  ASSERT_EQ(file.acl().allow_size(), 1);
  EXPECT_EQ(file.acl().allow(0).principal(), tovra::PrincipalMatcher::INTERNET);
  // With no unknown fields left, the whole of the file's options was understood, including the
  // parts that the checks above do not read one by one.
  EXPECT_EQ(options.GetReflection()->GetUnknownFields(options).field_count(), 0);

  const auto& add = sample().message_type(0);
  // The message and its fields are addressed by position from here on, so this guards against a
  // reordered sample, where the checks would look at the wrong message.
  ASSERT_EQ(add.name(), "AddItemRequest");
  EXPECT_TRUE(add.options().GetExtension(tovra::message).jwt().validate_bearer_token());
  EXPECT_TRUE(add.field(0).options().GetExtension(tovra::field).entity_key());
  // The second field carries no annotation, which shows that HasExtension tells an absent option
  // from one that is present with default values.
  EXPECT_FALSE(add.field(1).options().HasExtension(tovra::field));
  const auto& claim = add.field(3).options().GetExtension(tovra::field).jwt();
  EXPECT_EQ(claim.claim(), tovra::JwtFieldOptions::EXTRACT);
  EXPECT_EQ(claim.name(), "sub");
  for (const auto& m : sample().message_type()) {
    if (m.name() == "StartCheckout") {
      EXPECT_TRUE(m.field(0).options().GetExtension(tovra::field).workflow_key());
    }
  }
}

TEST_F(SampleDescriptorSet, ServiceAndMethodOptionsDecodeTyped) {
  // Both service options, 1080 and 1081, side by side.
  const auto& cart = service("ShoppingCartService").options();
  // Reading extension 1080 must not disturb 1081 on the same options. The codegen checks further
  // down read the second from the same cart object.
  const tovra::ServiceOptions& svc = cart.GetExtension(tovra::service);
  EXPECT_EQ(svc.type(), tovra::ServiceOptions::SERVICE_TYPE_ENTITY);
  EXPECT_EQ(svc.component(), "sample.cart.ShoppingCart");
  EXPECT_EQ(svc.acl().allow(0).service(), "*");
  EXPECT_EQ(svc.acl().deny_code(), 7u);
  EXPECT_EQ(svc.jwt().validate(), tovra::JwtServiceOptions::BEARER_TOKEN);
  const tovra::CodegenOptions& codegen = cart.GetExtension(tovra::codegen);
  EXPECT_EQ(codegen.codegen_case(), tovra::CodegenOptions::kEventSourcedEntity);
  EXPECT_EQ(codegen.event_sourced_entity().events(0), "sample.cart.ItemAdded");

  // Typed beside the standard option and another extension, which stays as it came.
  const auto& add = method("ShoppingCartService", "AddItem");
  EXPECT_TRUE(add.deprecated());
  const tovra::MethodOptions& jwt = add.GetExtension(tovra::method);
  ASSERT_EQ(jwt.jwt().validate_size(), 2);
  EXPECT_EQ(jwt.jwt().validate(1), tovra::JwtMethodOptions::MESSAGE);
  EXPECT_EQ(jwt.jwt().sign(0), tovra::JwtMethodOptions::MESSAGE);
  EXPECT_EQ(jwt.acl().allow(0).principal(), tovra::PrincipalMatcher::ALL);
  const auto& unknown = add.GetReflection()->GetUnknownFields(add);
  // The jwt and acl annotations and the deprecated flag were decoded, so the only field left is
  // 50001, for which this program has no extension. Keeping it raw means it is still there when
  // the options are written out again.
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 50001);
  EXPECT_EQ(unknown.field(0).length_delimited(), "beside");

  EXPECT_EQ(method("ShoppingCartService", "CreateCart")
                .GetExtension(tovra::method)
                .entity()
                .key_generator(),
            tovra::KeyGeneratorMethodOptions::VERSION_4_UUID);
  // A method without annotations must report the extension as absent, not as an empty
  // MethodOptions.
  EXPECT_FALSE(method("ShoppingCartService", "GetCart").HasExtension(tovra::method));
  EXPECT_EQ(
      method("CheckoutWorkflow", "Start").GetExtension(tovra::method).workflow().key_generator(),
      tovra::KeyGeneratorMethodOptions::VERSION_4_UUID);
  EXPECT_EQ(service("CheckoutWorkflow").options().GetExtension(tovra::codegen).codegen_case(),
            tovra::CodegenOptions::kWorkflow);

  const auto& update = method("CartsByUser", "UpdateCart").GetExtension(tovra::method);
  EXPECT_EQ(update.eventing().in().source_case(), tovra::EventSource::kEventSourcedEntity);
  // Presence also survives inside an annotation: ignore_unknown was written in the sample and
  // handle_deletes was not, and the decoded options keep the two cases apart.
  EXPECT_TRUE(update.eventing().in().has_ignore_unknown());
  EXPECT_FALSE(update.eventing().in().has_handle_deletes());
  EXPECT_EQ(update.view().update().table(), "carts");
  const auto& query = method("CartsByUser", "GetCarts").GetExtension(tovra::method).view();
  // Update and query share a oneof, so a view method is one or the other. UpdateCart above has the
  // update with its table, and this one has the query.
  EXPECT_EQ(query.update_or_query_case(), tovra::View::kQuery);
  EXPECT_TRUE(query.query().stream_updates());
  EXPECT_EQ(query.json_schema().output(), "Cart");
  EXPECT_EQ(service("CartsByUser").options().GetExtension(tovra::codegen).view().name(),
            "CartsByUser");

  const auto& notifications = service("CartNotifications").options().GetExtension(tovra::service);
  EXPECT_EQ(notifications.eventing().out().direct().event_stream_id(), "cart-events");
  const auto& forward = method("CartNotifications", "Forward").GetExtension(tovra::method);
  // The incoming side of this method is a direct stream and the outgoing side a topic. The two sit
  // in different messages, EventSource and EventDestination, so one method can carry both.
  EXPECT_EQ(forward.eventing().in().direct().event_stream_id(), "stock");
  EXPECT_EQ(forward.eventing().out().destination_case(), tovra::EventDestination::kTopic);
}

TEST_F(SampleDescriptorSet, NothingIsLostOrDecodedWhereNoExtensionIsRegistered) {
  // 1080 on an enum's options is not one of ours: it stays as it came.
  const auto& status = sample().enum_type(0).options();
  // The number 1080 alone does not make something an annotation, since extensions belong to the
  // message they extend. On enum options none is registered, so the payload is kept as raw bytes.
  const auto& unknown = status.GetReflection()->GetUnknownFields(status);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1080);
  EXPECT_EQ(unknown.field(0).length_delimited(), "kept");

  // Files that use no annotations decode exactly as without them, down to the byte.
  pb::UnknownFieldSet raw;
  // Parsing the set as bare unknown fields splits it into one length-delimited entry per file
  // without interpreting the contents. Entry i is therefore the original encoding of
  // set_->file(i), and the next check makes sure the two lists have the same length.
  ASSERT_TRUE(raw.ParseFromString(*wire_));
  ASSERT_EQ(raw.field_count(), set_->file_size());
  int plain = 0;
  for (int i = 0; i < set_->file_size(); ++i) {
    const auto& f = set_->file(i);
    // Protobuf's own files use none of the annotations, so decoding and encoding them has to give
    // back the original bytes. The sample itself is left out of this comparison.
    if (!f.name().starts_with("google/protobuf/")) continue;
    SCOPED_TRACE(f.name());
    ++plain;
    EXPECT_EQ(f.SerializeAsString(), raw.field(i).length_delimited());
  }
  // Makes sure the loop compared something: if the set were built without its imports, there would
  // be nothing to check and the test would pass unnoticed.
  EXPECT_EQ(plain, 2);
}

TEST_F(SampleDescriptorSet, DescriptorsBuiltFromTheSetCarryTypedOptions) {
  // Each file after its imports, as protoc writes a set with its imports included.
  pb::DescriptorPool pool;
  // BuildFile returns null when an import is not in the pool yet, so the set's order matters and
  // the first failure stops the test. The pool is local and separate from the generated one, and
  // it owns the descriptors looked up below.
  for (const auto& f : set_->file()) ASSERT_NE(pool.BuildFile(f), nullptr) << f.name();
  const auto* add = pool.FindMethodByName("sample.cart.ShoppingCartService.AddItem");
  ASSERT_NE(add, nullptr);
  // The descriptor comes from a pool filled at run time, yet options() returns the compiled
  // MethodOptions type. The same typed access therefore works for schemas that a service reports
  // about itself.
  EXPECT_EQ(add->options().GetExtension(tovra::method).jwt().sign(0),
            tovra::JwtMethodOptions::MESSAGE);
  const auto* svc = pool.FindServiceByName("sample.cart.CartsByUser");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->options().GetExtension(tovra::service).type(),
            tovra::ServiceOptions::SERVICE_TYPE_VIEW);
  // The stream flag is read from the built descriptor, at index 1, the second method declared in
  // CartsByUser. Reordering the sample's methods would point this at another one.
  EXPECT_TRUE(svc->method(1)->server_streaming());
  const auto* key = pool.FindFieldByName("sample.cart.GetCartRequest.cart_id");
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->options().GetExtension(tovra::field).entity_key());
}

}  // namespace
}  // namespace tovra::api
