// The data-plane stubs over a connection that records what they ask of it: every operation
// sends its own full method name with the request and reply types of its schema, unary
// replies come back filled or not at all, and server streams are opened at their position,
// sent the one request, half-closed and read to their end.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "cli/api/linked_schemas.h"
#include "cli/internal/client/grpchelper/recording_connection.h"
#include "cli/internal/client/grpchelper/status.h"
#include "tovra/backoffice/backoffice.tovra.pb.h"
#include "tovra/backoffice/component/component_backoffice.tovra.pb.h"
#include "tovra/backoffice/registry/registry.tovra.pb.h"
#include "tovra/backoffice/registry/runtime_registry.tovra.pb.h"
#include "tovra/consolegrafanasync/v1alpha/grafana_sync.tovra.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.tovra.pb.h"
#include "tovra/datamanagement/v1alpha/data_management_admin.tovra.pb.h"
#include "tovra/protocol/discovery.tovra.pb.h"

namespace tovra::api {
namespace {

namespace pb = google::protobuf;
namespace gh = tovra::client::grpchelper;
namespace bo = tovra::backoffice;
namespace cbo = tovra::backoffice::component;
namespace reg = tovra::backofficeproxy::registry;
namespace disc = tovra::protocol;
namespace dm = tovra::datamanagement::v1alpha;
namespace gs = tovra::consolegrafanasync::v1alpha;

using Recording = gh::RecordingConnection;

using Op = gh::StubOperation;

// Joins string literals into the gRPC path and pairs it with the client method of the same name:
// UNARY(DM, dm, DataManagement, GetTask) yields
// "/tovra.datamanagement.v1alpha.DataManagement/GetTask" and dm::DataManagementClient::GetTask.
// The service pointer is not given, which is how the first test tells a unary operation from a
// stream.
#define UNARY(pkg, ns, Svc, Name) \
  Op { "/" pkg "." #Svc "/" #Name, gh::callWithEmptyRequest(&ns::Svc##Client::Name) }
// Adds the generated service description and the index of the call in its streams table. That
// table counts streams, not methods: WatchTask is listed after three unary calls and still has
// position 0.
#define STREAM(pkg, ns, Svc, Name, Pos)                                           \
  Op {                                                                            \
    "/" pkg "." #Svc "/" #Name, gh::callWithEmptyRequest(&ns::Svc##Client::Name), \
        &ns::Svc##_ServiceDesc, Pos                                               \
  }
// Macros rather than constants, because adjacent string literals are joined at compile time and a
// variable between them would not compile.
#define CBO "tovra.backoffice.component"
#define BO "tovra.backoffice"
#define REG "tovra.backofficeproxy.registry"
#define DISC "tovra.protocol"
#define DM "tovra.datamanagement.v1alpha"
#define GS "tovra.consolegrafanasync.v1alpha"

// Written by hand and built on the first call; both loops of the first test walk this same vector.
// A method added to a schema service listed here needs a line too, or the count at the end of that
// test no longer matches.
const std::vector<Op>& allOps() {
  static const std::vector<Op> ops = {
      UNARY(CBO, cbo, ComponentBackofficeService, GetComponents),
      UNARY(CBO, cbo, ComponentBackofficeService, GetStatefulComponentIds),
      UNARY(CBO, cbo, ComponentBackofficeService, GetStatefulComponentState),
      UNARY(CBO, cbo, ComponentBackofficeService, GetEventSourcedEntityEvents),
      UNARY(CBO, cbo, ComponentBackofficeService, GetTimers),
      UNARY(CBO, cbo, ComponentBackofficeService, GetWorkflowExecution),
      UNARY(CBO, cbo, ComponentBackofficeService, GetViews),
      UNARY(CBO, cbo, ComponentBackofficeService, DescribeView),
      UNARY(BO, bo, BackofficeService, GetDiscoverySpec),
      UNARY(BO, bo, BackofficeService, ListComponents),
      UNARY(BO, bo, BackofficeService, ListEntityIds),
      UNARY(BO, bo, BackofficeService, ListStatefulComponentIds),
      UNARY(BO, bo, BackofficeService, ListEventSourcedEntityEvents),
      UNARY(BO, bo, BackofficeService, GetEntityState),
      UNARY(BO, bo, BackofficeService, GetStatefulComponentState),
      UNARY(BO, bo, BackofficeService, PauseProjection),
      UNARY(BO, bo, BackofficeService, ResumeProjection),
      UNARY(BO, bo, BackofficeService, GetProjectionStatus),
      UNARY(BO, bo, BackofficeService, UpdateProjectionOffset),
      UNARY(BO, bo, BackofficeService, ClearProjectionOffset),
      UNARY(BO, bo, BackofficeService, ListViews),
      UNARY(BO, bo, BackofficeService, DescribeView),
      UNARY(BO, bo, BackofficeService, DropView),
      UNARY(BO, bo, BackofficeService, ListTimers),
      UNARY(BO, bo, BackofficeService, GetWorkflowExecution),
      UNARY(BO, bo, BackofficeService, GetConfig),
      UNARY(REG, reg, RegistryService, GetServices),
      UNARY(REG, reg, RuntimeRegistrationService, Register),
      UNARY(DISC, disc, Discovery, Discover),
      UNARY(DISC, disc, Discovery, ReportError),
      UNARY(DISC, disc, Discovery, ProxyTerminated),
      UNARY(DISC, disc, Discovery, HealthCheck),
      UNARY(DM, dm, DataManagement, Export),
      UNARY(DM, dm, DataManagement, Import),
      UNARY(DM, dm, DataManagement, GetTask),
      STREAM(DM, dm, DataManagement, WatchTask, 0),
      UNARY(DM, dm, DataManagement, CancelTask),
      UNARY(DM, dm, DataManagement, ListTasks),
      UNARY(DM, dm, DataManagementAdmin, GetTask),
      UNARY(DM, dm, DataManagementAdmin, CancelTask),
      UNARY(DM, dm, DataManagementAdmin, ListTasks),
      STREAM(GS, gs, GrafanaSync, SyncProjects, 0),
      STREAM(GS, gs, GrafanaSync, SyncAllKnownProjects, 1),
      UNARY(GS, gs, GrafanaSync, ListAllKnownProjects),
      UNARY(GS, gs, GrafanaSync, DeleteProject),
      UNARY(GS, gs, GrafanaSync, GrantAdmin),
  };
  return ops;
}

// "/pkg.Service/Method" to its descriptor in the schemas.
const pb::MethodDescriptor* methodOf(const std::string& path) {
  // The pool wants dots throughout: "/tovra.protocol.Discovery/Discover" loses its first slash and
  // the other becomes a dot, giving "tovra.protocol.Discovery.Discover". The path must hold that
  // second slash, since its position is used directly as an index.
  std::string name = path.substr(1);
  name[name.find('/')] = '.';
  // A lookup by name finds only files that are already in the pool, so this has to come first;
  // repeating it for each path is cheap.
  RegisterLinkedSchemas();
  // Null for a name that no schema has; the first test asserts against that before its second loop
  // follows the pointer.
  return pb::DescriptorPool::generated_pool()->FindMethodByName(name);
}

TEST(DataPlaneStubs, EveryOperationSendsItsFullMethodName) {
  std::set<std::string> seen;
  for (const Op& op : allOps()) {
    SCOPED_TRACE(op.method);
    const auto* schema = methodOf(op.method);
    ASSERT_NE(schema, nullptr);
    // A fresh recorder for each operation, so that steps holds this call's steps alone.
    auto rec = std::make_shared<Recording>();
    ASSERT_TRUE(op.invoke(rec).has_value());
    EXPECT_EQ(rec->method, op.method);
    EXPECT_EQ(rec->request, schema->input_type()->full_name());
    EXPECT_EQ(rec->reply, schema->output_type()->full_name());
    // A streaming method entered with UNARY, or a unary one entered with STREAM, fails here.
    EXPECT_EQ(schema->server_streaming(), op.service != nullptr);
    if (op.service) {
      // Compares addresses, not contents: the client must have opened the very entry at the listed
      // position, so a wrong index shows even if two entries look alike.
      ASSERT_EQ(rec->desc, &op.service->streams[op.position]);
      EXPECT_EQ(rec->desc->name, schema->name());
      EXPECT_TRUE(rec->desc->serverStreams);
      EXPECT_FALSE(rec->desc->clientStreams);
      EXPECT_EQ(op.service->serviceName, schema->service()->full_name());
      EXPECT_EQ(op.service->metadata, schema->file()->name());
      // The order matters: the single request goes out and the sending side closes before the
      // first read.
      EXPECT_EQ(rec->steps,
                (std::vector<std::string>{"NewStream", "SendMsg", "CloseSend", "RecvMsg"}));
    } else {
      EXPECT_EQ(rec->steps, std::vector<std::string>{"Invoke"});
    }
    seen.insert(op.method);
  }
  // No operation of the schemas is left out, none is listed twice.
  size_t methods = 0;
  for (const auto& op : allOps()) {
    const auto* svc = methodOf(op.method)->service();
    // Each service's method count is added once, when the loop meets the method that stands first
    // in its schema. For a service with six methods the other five entries add nothing. The slash
    // in the suffix makes the whole method name match, not just its tail.
    if (op.method.ends_with("/" + svc->method(0)->name())) methods += svc->method_count();
  }
  // The set folds repeated paths, so equal sizes mean that there are no duplicates.
  EXPECT_EQ(seen.size(), allOps().size());
  EXPECT_EQ(methods, allOps().size());
}

TEST(DataPlaneStubs, UnaryReplyIsFilledOrOnlyTheErrorReturns) {
  auto rec = std::make_shared<Recording>();
  cbo::GetViewsResponse canned;
  canned.add_views()->set_name("carts");
  rec->filled = canned.SerializeAsString();
  cbo::ComponentBackofficeServiceClient client(rec);
  auto views = client.GetViews(gh::CallContext(), {});
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->views_size(), 1);
  EXPECT_EQ(views->views(0).name(), "carts");

  // The canned reply set above is not cleared, so this also shows that a failed call hands back no
  // message.
  rec->failAt = "Invoke";
  bo::BackofficeServiceClient older(rec);
  bo::DropViewRequest drop;
  drop.set_name("carts");
  auto dropped = older.DropView(gh::CallContext(), drop);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().text(), "rpc error: code = Unavailable desc = down");
  // The status code must survive as data, not only inside the text.
  EXPECT_EQ(gh::grpcCode(dropped.error()), gh::Code::Unavailable);
}

TEST(DataPlaneStubs, WatchTaskReadsEveryProgressThenTheEnd) {
  auto rec = std::make_shared<Recording>();
  for (auto status : {dm::TASK_STATUS_RUNNING, dm::TASK_STATUS_COMPLETE}) {
    dm::TaskProgress p;
    p.set_current_status(status);
    rec->replies.push_back(p.SerializeAsString());
  }
  dm::DataManagementClient client(rec);
  dm::WatchTaskRequest req;
  req.set_name("projects/p/services/s/data-tasks/t");
  auto stream = client.WatchTask(gh::CallContext(), req);
  ASSERT_TRUE(stream.has_value());
  // The request has gone out by the time WatchTask returns, before any Recv.
  EXPECT_EQ(rec->sent, req.SerializeAsString());
  std::vector<dm::TaskStatus> got;
  // Recv answers on two levels: the outer result fails when reading fails, the inner one is empty
  // at the end of the stream. With two queued replies the third pass leaves the loop.
  while (true) {
    auto next = stream->Recv();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    got.push_back((*next)->current_status());
  }
  EXPECT_EQ(got, (std::vector<dm::TaskStatus>{dm::TASK_STATUS_RUNNING, dm::TASK_STATUS_COMPLETE}));
  // The end stays the end.
  auto after = stream->Recv();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(DataPlaneStubs, StreamFailuresReturnUnchanged) {
  // Opening, sending and half-closing fail the call at once; a failure while reading is
  // the reader's.
  for (const char* step : {"NewStream", "SendMsg", "CloseSend", "RecvMsg"}) {
    SCOPED_TRACE(step);
    auto rec = std::make_shared<Recording>();
    rec->failAt = step;
    gs::GrafanaSyncClient client(rec);
    auto stream = client.SyncProjects(gh::CallContext(), {});
    if (std::string(step) != "RecvMsg") {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(gh::grpcCode(stream.error()), gh::Code::Unavailable);
      // The failing step is the last one recorded, so nothing was attempted after it.
      EXPECT_EQ(rec->steps.back(), step);
      continue;
    }
    ASSERT_TRUE(stream.has_value());
    // Opening succeeded, so the failure has to surface at the first Recv.
    auto next = stream->Recv();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text(), "rpc error: code = Unavailable desc = down");
  }
}

}  // namespace
}  // namespace tovra::api
