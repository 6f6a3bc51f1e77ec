// The data-plane fakes over plain gRPC and gRPC-Web, server streams included,
// through the program's own connections. Each transport has a platform of its
// own, and each test changes only state that no other test reads (a dropped
// view, a cancelled task, a registration).
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/internal/client/grpchelper/connection.h"
#include "tests/platform/harness.h"
#include "tovra/annotations.pb.h"
#include "tovra/backoffice/backoffice.pb.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/backoffice/registry/registry.pb.h"
#include "tovra/backoffice/registry/runtime_registry.pb.h"
#include "tovra/consolegrafanasync/v1alpha/grafana_sync.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.pb.h"
#include "tovra/protocol/discovery.pb.h"

namespace tests::platform {
namespace {

namespace pb = google::protobuf;
namespace gh = tovra::client::grpchelper;
namespace bo = tovra::backoffice;
namespace cbo = tovra::backoffice::component;
namespace reg = tovra::backofficeproxy::registry;
namespace disc = tovra::protocol;
namespace dm = tovra::datamanagement::v1alpha;
namespace gs = tovra::consolegrafanasync::v1alpha;

// Starting state that several tests count on: inventory is one of the two services the registry
// test expects, task t0 is already running so that it can be cancelled, and p0 is a project the
// dashboard sync knows from the start. The back-office object is empty, so the carts, timers and
// views the tests look for are not set here.
const char* kFixture = R"({
  "backoffice": {},
  "console": {"services": [{"name": "inventory", "url": "localhost:9100"}]},
  "dataManagement": {
    "stepDelayMs": 20,
    "principal": "users/u1",
    "tasks": [{"name": "projects/p1/services/cart/data-tasks/t0",
               "progress": {"currentStatus": "TASK_STATUS_RUNNING", "totalTasks": 2,
                            "currentTaskNumber": 1}}]
  },
  "grafanaSync": {"authToken": "system-token", "knownProjects": ["projects/p0"]}
})";

// Each prefix ends in a slash, so adding a bare method name gives the full gRPC path; stream()
// cuts the path at that last slash.
const std::string kComponent = "/tovra.backoffice.component.ComponentBackofficeService/";
const std::string kOlder = "/tovra.backoffice.BackofficeService/";
const std::string kData = "/tovra.datamanagement.v1alpha.DataManagement/";
const std::string kGrafana = "/tovra.consolegrafanasync.v1alpha.GrafanaSync/";

// One way to reach the fakes. The pointer to member picks the port to dial, so the tests need no
// branch on the transport.
struct Transport {
  const char* name;
  bool grpcWeb;
  int Ports::*port;
};

class DataPlane : public testing::TestWithParam<Transport> {
 protected:
  // The static map keeps one platform per transport for the life of the process, so what one test
  // changes stays changed for the tests after it. A platform is started by the first test that
  // needs it; if the start fails, the entry stays null and the next test tries again.
  void SetUp() override {
    static std::map<std::string, std::unique_ptr<Harness>> platforms;
    auto& harness = platforms[GetParam().name];
    if (!harness) {
      auto h = Harness::start(kFixture);
      ASSERT_TRUE(h.has_value()) << h.error().text();
      harness = std::move(*h);
    }
    // The platform is shared but the connection is not: gtest builds a new fixture object for each
    // test, so each one dials again.
    auto conn = gh::Dial(Harness::address(harness->ports().*GetParam().port), true,
                         GetParam().grpcWeb, "tovra-test", false, err_);
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    conn_ = *conn;
  }

  // A call through the back-office proxy to `service` of project p1.
  static gh::CallContext proxied(const std::string& service = "shopping-cart",
                                 const std::string& token = "access-token") {
    // The service and project are carried in the host name: the default service gives
    // shopping-cart.p1.svc.cluster.local.
    gh::CallContext ctx;
    ctx.appendMetadata("tovra-proxy-host", service + ".p1.svc.cluster.local");
    // With an empty token the entry is left out altogether, not sent blank, which lets a test make
    // a proxied call that has no credentials.
    if (!token.empty()) ctx.appendMetadata("tovra-proxy-authorization", token);
    return ctx;
  }
  // Data-management calls carry the usual authorization entry, where the proxied ones use metadata
  // names of their own.
  static gh::CallContext bearer() {
    gh::CallContext ctx;
    ctx.appendMetadata("authorization", "Bearer access-token");
    return ctx;
  }

  // Makes a unary call. TRY hands a failed Invoke back as the error, so a reply is returned only
  // on success. Resp cannot be deduced from the arguments and has to be named at the call.
  template <class Resp>
  base::Result<Resp> call(const gh::CallContext& ctx, const std::string& method,
                          const pb::Message& req) {
    Resp reply;
    TRY(conn_->Invoke(ctx, method, req, reply));
    return reply;
  }

  // Every reply of a server stream, up to its clean end.
  template <class Resp>
  base::Result<std::vector<Resp>> stream(const gh::CallContext& ctx, const std::string& method,
                                         const pb::Message& req) {
    // The descriptor takes the bare method name, the part after the last slash: WatchTask for the
    // path of kData + "WatchTask".
    const gh::StreamDesc desc{std::string_view(method).substr(method.rfind('/') + 1), true, false};
    auto s = TRY(conn_->NewStream(ctx, desc, method));
    TRY(s->SendMsg(req));
    // One request is all a server stream takes, so the sending side is closed before the first
    // read.
    TRY(s->CloseSend());
    std::vector<Resp> out;
    // RecvMsg gives true for each message and false at the clean end. An error leaves through TRY
    // and drops the replies gathered so far, so a caller sees a whole stream or an error, never a
    // part of one. Clear keeps fields of one reply from showing up in the next.
    for (Resp r; TRY(s->RecvMsg(r)); r.Clear()) out.push_back(r);
    return out;
  }

  std::shared_ptr<gh::Connection> conn_;
  std::ostringstream err_;
};

// Both macros use a fatal assertion, which returns from the enclosing function, so they fit only
// functions that return void, such as test bodies.
#define ASSERT_OK(r) ASSERT_TRUE((r).has_value()) << (r).error().text()
// The call must have failed before its error can be read, hence the fatal check first; a wrong
// code is then reported without ending the test. This expands to two statements, so it needs
// braces under an if.
#define EXPECT_CODE(r, c)        \
  ASSERT_FALSE((r).has_value()); \
  EXPECT_EQ(gh::grpcCode((r).error()), gh::Code::c) << (r).error().text()

TEST_P(DataPlane, DiscoverySpecCarriesTheAnnotatedSchema) {
  auto spec = call<disc::Spec>(proxied(), kOlder + "GetDiscoverySpec", pb::Empty());
  ASSERT_OK(spec);
  EXPECT_EQ(spec->service_info().support_library_name(), "tovra-sdk-java");
  EXPECT_EQ(spec->service_info().support_library_version(), "1.4.2");
  ASSERT_EQ(spec->components_size(), 4);
  EXPECT_EQ(spec->components(0).entity().entity_type(), "shopping-cart");
  EXPECT_TRUE(spec->components(2).has_component());

  // The set holds the service's file after every file it imports, options typed.
  pb::FileDescriptorSet set;
  // The schema travels as serialized bytes inside the spec, so it has to be parsed before its
  // files can be looked at.
  ASSERT_TRUE(set.ParseFromString(spec->proto()));
  ASSERT_GT(set.file_size(), 2);
  // Custom options extend the messages of descriptor.proto, so that file has to come before the
  // ones that define or use them.
  EXPECT_EQ(set.file(0).name(), "google/protobuf/descriptor.proto");
  const auto& sample = set.file(set.file_size() - 1);
  EXPECT_EQ(sample.name(), "sample_service.proto");
  // The typed read works because the generated annotations header registers the extension; without
  // it the option would stay an unknown field.
  EXPECT_EQ(sample.options().GetExtension(tovra::file).event_sourced_entity().name(),
            "ShoppingCart");
  EXPECT_EQ(sample.service(0).options().GetExtension(tovra::service).type(),
            tovra::ServiceOptions::SERVICE_TYPE_ENTITY);
  pb::DescriptorPool pool;
  // BuildFile returns null when an import is not yet in the pool. The pool starts empty, so
  // building the files in their given order proves that each one follows its imports.
  for (const auto& f : set.file()) ASSERT_NE(pool.BuildFile(f), nullptr) << f.name();

  // A local runtime is reached without the proxy's metadata.
  ASSERT_OK(call<disc::Spec>(gh::CallContext(), kOlder + "GetDiscoverySpec", pb::Empty()));
  // The host entry is still sent here, which makes this a proxied call with no token, unlike the
  // direct call above that has neither and succeeds.
  auto noToken =
      call<disc::Spec>(proxied("shopping-cart", ""), kOlder + "GetDiscoverySpec", pb::Empty());
  EXPECT_CODE(noToken, Unauthenticated);
  // The token is present this time, so the refusal comes from the service name.
  auto unknown = call<disc::Spec>(proxied("billing"), kOlder + "GetDiscoverySpec", pb::Empty());
  EXPECT_CODE(unknown, NotFound);

  auto health = call<disc::HealthCheckResponse>(
      gh::CallContext(), "/tovra.protocol.Discovery/HealthCheck", pb::Empty());
  ASSERT_OK(health);
  // The same incarnation id from two different services shows that both answer for the same
  // running service instance.
  EXPECT_EQ(health->service_incarnation_uuid(), spec->service_info().service_incarnation_uuid());
}

TEST_P(DataPlane, ComponentsIDsStateAndEvents) {
  auto components = call<cbo::GetComponentsResponse>(proxied(), kComponent + "GetComponents",
                                                     cbo::GetComponentsRequest());
  ASSERT_OK(components);
  ASSERT_EQ(components->components_size(), 4);
  EXPECT_EQ(components->components(1).type(), "tovra.component.view.Views");
  EXPECT_EQ(components->components(2).message_sources(0).stream().stream_id(), "stock");
  EXPECT_EQ(components->next_page_token(), "");

  // Paging the ids two at a time.
  cbo::GetStatefulComponentIdsRequest ids;
  // Three carts at two a page: the first reply holds cart-1 and cart-2 with a token to go on from,
  // the second only cart-3.
  ids.set_component_name("sample.cart.ShoppingCartService");
  ids.set_page_size(2);
  auto first = call<cbo::GetStatefulComponentIdsResponse>(
      proxied(), kComponent + "GetStatefulComponentIds", ids);
  ASSERT_OK(first);
  EXPECT_EQ(std::vector<std::string>(first->ids().begin(), first->ids().end()),
            (std::vector<std::string>{"cart-1", "cart-2"}));
  ASSERT_NE(first->next_page_token(), "");
  // Only the token changes between the pages; the component name and page size are sent again as
  // they were.
  ids.set_page_token(first->next_page_token());
  auto second = call<cbo::GetStatefulComponentIdsResponse>(
      proxied(), kComponent + "GetStatefulComponentIds", ids);
  ASSERT_OK(second);
  EXPECT_EQ(std::vector<std::string>(second->ids().begin(), second->ids().end()),
            std::vector<std::string>{"cart-3"});
  EXPECT_EQ(second->next_page_token(), "");
  ids.set_component_name("sample.cart.CartsByUser");
  // The request is reused, so the old token is cleared to make sure that a leftover token is not
  // what gets refused. CartsByUser is a view and has no ids to list.
  ids.clear_page_token();
  auto stateless = call<cbo::GetStatefulComponentIdsResponse>(
      proxied(), kComponent + "GetStatefulComponentIds", ids);
  EXPECT_CODE(stateless, InvalidArgument);

  cbo::GetStatefulComponentStateRequest state;
  state.set_component_name("sample.cart.ShoppingCartService");
  state.set_id("cart-1");
  auto cart = call<cbo::GetStatefulComponentStateResponse>(
      proxied(), kComponent + "GetStatefulComponentState", state);
  ASSERT_OK(cart);
  EXPECT_EQ(cart->sequence(), 2);
  EXPECT_EQ(cart->state_type(), "sample.cart.Cart");
  // The type URL is the state type behind the type.googleapis.com/ prefix, so both fields must
  // name the same message.
  EXPECT_EQ(cart->raw_state().type_url(), "type.googleapis.com/sample.cart.Cart");
  // The component stays valid and only the id is unknown, which sets this NotFound apart from a
  // wrong component.
  state.set_id("cart-9");
  auto missing = call<cbo::GetStatefulComponentStateResponse>(
      proxied(), kComponent + "GetStatefulComponentState", state);
  EXPECT_CODE(missing, NotFound);

  cbo::GetEventSourcedEntityEventsRequest events;
  events.set_component_name("sample.cart.ShoppingCartService");
  events.set_id("cart-3");
  auto plain = call<cbo::GetEventSourcedEntityEventsResponse>(
      proxied(), kComponent + "GetEventSourcedEntityEvents", events);
  ASSERT_OK(plain);
  ASSERT_EQ(plain->events_size(), 3);
  // Sequence numbers start at 1 while the list index starts at 0, so index 2 holds event 3.
  EXPECT_EQ(plain->events(2).sequence(), 3);
  EXPECT_EQ(plain->events(0).event_type(), "sample.cart.ItemAdded");
  // State is left out unless the request asks for it; the next call turns it on.
  EXPECT_FALSE(plain->events(0).has_raw_state());
  events.set_include_state(true);
  events.set_page_size(1);
  auto withState = call<cbo::GetEventSourcedEntityEventsResponse>(
      proxied(), kComponent + "GetEventSourcedEntityEvents", events);
  ASSERT_OK(withState);
  ASSERT_EQ(withState->events_size(), 1);
  EXPECT_TRUE(withState->events(0).has_raw_state());
  // With one of three events returned, the token is the literal 1, so this pins the form of the
  // token as well as its presence.
  EXPECT_EQ(withState->next_page_token(), "1");
}

TEST_P(DataPlane, TimersWorkflowsAndViews) {
  cbo::GetTimersRequest timers;
  auto all = call<cbo::GetTimersResponse>(proxied(), kComponent + "GetTimers", timers);
  ASSERT_OK(all);
  EXPECT_EQ(all->timers_size(), 3);
  timers.set_failing_only(true);
  auto failing = call<cbo::GetTimersResponse>(proxied(), kComponent + "GetTimers", timers);
  ASSERT_OK(failing);
  ASSERT_EQ(failing->timers_size(), 1);
  EXPECT_EQ(failing->timers(0).name(), "expire-cart-2");
  timers.set_failing_only(false);
  // The upper bound is taken from a timer in the reply and not from a fixed date, so the check
  // does not depend on when the fakes set their timers. Two of the three timers fall within it.
  timers.mutable_to()->set_seconds(failing->timers(0).when_to_run().seconds());
  auto until = call<cbo::GetTimersResponse>(proxied(), kComponent + "GetTimers", timers);
  ASSERT_OK(until);
  EXPECT_EQ(until->timers_size(), 2);

  cbo::GetWorkflowExecutionRequest run;
  run.set_component_name("sample.cart.CheckoutWorkflow");
  run.set_id("checkout-1");
  auto workflow = call<cbo::WorkflowExecution>(proxied(), kComponent + "GetWorkflowExecution", run);
  ASSERT_OK(workflow);
  ASSERT_EQ(workflow->steps_size(), 2);
  EXPECT_TRUE(workflow->steps(0).has_finished_at());
  // The second step has no end time, so an unfinished step must be reported with the field unset,
  // not with a zero time.
  EXPECT_FALSE(workflow->steps(1).has_finished_at());
  EXPECT_EQ(workflow->timed_out_after().seconds(), 600);

  cbo::DescribeViewRequest describe;
  describe.set_view_id("CartsByUser");
  auto description = call<cbo::ViewDescription>(proxied(), kComponent + "DescribeView", describe);
  ASSERT_OK(description);
  EXPECT_EQ(description->tables(0).columns(0).index_type(), "btree");

  // Only a view that is no longer active can be dropped, through the older back office.
  bo::DropViewRequest drop;
  drop.set_name("CartsByUser");
  // The refusal has to leave the view in place; the listing at the end of the test relies on that.
  auto active = call<bo::DropViewResponse>(proxied(), kOlder + "DropView", drop);
  EXPECT_CODE(active, FailedPrecondition);
  drop.set_name("CartsByUserV1");
  ASSERT_OK(call<bo::DropViewResponse>(proxied(), kOlder + "DropView", drop));
  // A repeated drop is an error and not a silent success.
  auto again = call<bo::DropViewResponse>(proxied(), kOlder + "DropView", drop);
  EXPECT_CODE(again, NotFound);
  // The views are read back through the other service, so a drop made in the older back office
  // must show up there too. Of the two views, only the active one is left.
  auto views =
      call<cbo::GetViewsResponse>(proxied(), kComponent + "GetViews", cbo::GetViewsRequest());
  ASSERT_OK(views);
  ASSERT_EQ(views->views_size(), 1);
  EXPECT_EQ(views->views(0).name(), "CartsByUser");
}

TEST_P(DataPlane, LocalConsoleRegistry) {
  reg::RegistrationRequest cart;
  cart.set_name("cart");
  cart.set_port(9000);
  const std::string p = "/tovra.backofficeproxy.registry.";
  ASSERT_OK(call<pb::Empty>({}, p + "RuntimeRegistrationService/Register", cart));
  cart.set_port(9001);  // a second registration replaces the first
  ASSERT_OK(call<pb::Empty>({}, p + "RuntimeRegistrationService/Register", cart));
  // Port 0 is refused, and the refusal must not touch the entry already stored: the listing below
  // still shows 9001.
  cart.set_port(0);
  auto bad = call<pb::Empty>({}, p + "RuntimeRegistrationService/Register", cart);
  EXPECT_CODE(bad, InvalidArgument);

  auto services =
      call<reg::GetServicesResponse>({}, p + "RegistryService/GetServices", pb::Empty());
  ASSERT_OK(services);
  // Three calls to Register leave one cart entry, which with inventory from the fixture makes two.
  // The checks by index also pin the order, cart before inventory.
  ASSERT_EQ(services->services_size(), 2);
  EXPECT_EQ(services->services(0).name(), "cart");
  EXPECT_EQ(services->services(0).url(), "localhost:9001");
  EXPECT_EQ(services->services(1).url(), "localhost:9100");
}

TEST_P(DataPlane, ExportRunsToCompletionOnItsStream) {
  dm::ExportRequest req;
  req.set_parent("projects/p1/services/cart");
  req.mutable_store()->mutable_s3()->set_bucket("backups");
  req.mutable_store()->mutable_s3()->set_credentials_secret("s3-creds");
  // Two kinds of entity are included, and the finished task is expected to report a total of 2.
  req.mutable_event_source_entities()->set_include(true);
  req.mutable_value_entities()->set_include(true);
  auto started = call<dm::ExportResponse>(bearer(), kData + "Export", req);
  ASSERT_OK(started);
  EXPECT_TRUE(started->name().starts_with("projects/p1/services/cart/data-tasks/"));

  dm::WatchTaskRequest watch;
  watch.set_name(started->name());
  // stream() returns only once the server ends the stream, so this call also waits for the export.
  // The checks after it can expect a finished task without polling.
  auto progress = stream<dm::TaskProgress>(bearer(), kData + "WatchTask", watch);
  ASSERT_OK(progress);
  std::vector<dm::TaskStatus> seen;
  for (const auto& p : *progress) {
    // Runs of the same status are folded into one, so RUNNING, RUNNING, COMPLETE becomes RUNNING,
    // COMPLETE. How many progress messages arrive is left open.
    if (seen.empty() || seen.back() != p.current_status()) seen.push_back(p.current_status());
  }
  EXPECT_EQ(seen.back(), dm::TASK_STATUS_COMPLETE);
  // RUNNING may stand anywhere in the list, so a status reported before it does not fail the test.
  EXPECT_NE(std::find(seen.begin(), seen.end(), dm::TASK_STATUS_RUNNING), seen.end());
  EXPECT_EQ(progress->back().estimate_percent_complete(), 100);
  EXPECT_EQ(progress->back().total_tasks(), 2);

  dm::GetTaskRequest get;
  get.set_name(started->name());
  auto task = call<dm::Task>(bearer(), kData + "GetTask", get);
  ASSERT_OK(task);
  // The principal comes from the fixture, not from the request.
  EXPECT_EQ(task->principal(), "users/u1");
  EXPECT_EQ(task->progress().current_status(), dm::TASK_STATUS_COMPLETE);
  dm::CancelTaskRequest cancel;
  cancel.set_name(started->name());
  // The task has finished by now, so there is nothing left to cancel and the state of the task is
  // what refuses the call.
  auto late = call<pb::Empty>(bearer(), kData + "CancelTask", cancel);
  EXPECT_CODE(late, FailedPrecondition);

  dm::ListTasksRequest list;
  // The parent is the project alone, though the tasks sit under a service, so the listing has to
  // reach down into services. It holds t0 from the fixture and then the new export.
  list.set_parent("projects/p1");
  auto tasks = call<dm::ListTasksResponse>(bearer(), kData + "ListTasks", list);
  ASSERT_OK(tasks);
  ASSERT_EQ(tasks->items_size(), 2);
  EXPECT_EQ(tasks->items(1).name(), started->name());

  // The rest of the request is the one accepted above, so the missing store is the only reason
  // left for the refusal.
  req.clear_store();
  auto noStore = call<dm::ExportResponse>(bearer(), kData + "Export", req);
  EXPECT_CODE(noStore, InvalidArgument);
  // The task name is valid and was readable a moment ago; only the authorization entry is gone.
  auto anonymous = call<dm::Task>({}, kData + "GetTask", get);
  EXPECT_CODE(anonymous, Unauthenticated);
}

TEST_P(DataPlane, CancelledTaskEndsItsStream) {
  dm::CancelTaskRequest cancel;
  cancel.set_name("projects/p1/services/cart/data-tasks/t0");
  // The cancel has to come before the watch: stream() reads to the end, so a watch started first
  // would hold the test until the task ended by itself.
  ASSERT_OK(call<pb::Empty>(bearer(), kData + "CancelTask", cancel));
  dm::WatchTaskRequest watch;
  watch.set_name(cancel.name());
  auto progress = stream<dm::TaskProgress>(bearer(), kData + "WatchTask", watch);
  ASSERT_OK(progress);
  // For a task that has already ended, the stream gives its final status once and closes.
  ASSERT_EQ(progress->size(), 1u);
  EXPECT_EQ(progress->front().current_status(), dm::TASK_STATUS_CANCELLED);
  watch.set_name("projects/p1/services/cart/data-tasks/none");
  // An unknown task shows up as an error from stream(), not as an empty list of replies.
  auto missing = stream<dm::TaskProgress>(bearer(), kData + "WatchTask", watch);
  EXPECT_CODE(missing, NotFound);
}

TEST_P(DataPlane, DashboardSynchronisation) {
  // This service takes its token as a field of the request, so the calls below send no metadata.
  gs::SyncProjectsRequest sync;
  sync.set_auth_token("system-token");
  // The second name lacks the projects/ prefix on purpose, to give one failure between two good
  // names.
  for (const char* p : {"projects/p1", "p2", "projects/p3"}) sync.add_project_names(p);
  auto progress = stream<gs::SyncProjectsProgress>({}, kGrafana + "SyncProjects", sync);
  ASSERT_OK(progress);
  ASSERT_EQ(progress->size(), 3u);
  // A failed project still counts as completed: the stream goes on after p2 and ends at 3 of 3,
  // with the error only in the reply for p2.
  EXPECT_EQ((*progress)[2].completed(), 3);
  EXPECT_EQ((*progress)[2].total(), 3);
  EXPECT_EQ((*progress)[1].last_project_name(), "p2");
  EXPECT_NE((*progress)[1].error_message(), "");
  EXPECT_EQ((*progress)[2].error_message(), "");

  gs::SyncAllKnownProjectsRequest all;
  all.set_auth_token("system-token");
  // This call depends on the sync before it, which must have added p1 and p3 to the known projects
  // but not the failed p2.
  auto again = stream<gs::SyncProjectsProgress>({}, kGrafana + "SyncAllKnownProjects", all);
  ASSERT_OK(again);
  EXPECT_EQ(again->size(), 3u);  // p0 from the fixture, p1 and p3

  gs::DeleteProjectRequest del;
  del.set_auth_token("system-token");
  del.set_project_name("projects/p0");
  ASSERT_OK(call<pb::Empty>({}, kGrafana + "DeleteProject", del));
  // The first delete took p0 off the list, so the second finds nothing.
  auto gone = call<pb::Empty>({}, kGrafana + "DeleteProject", del);
  EXPECT_CODE(gone, NotFound);
  gs::ListAllKnownProjectsRequest known;
  known.set_auth_token("system-token");
  auto names = call<gs::ListAllKnownProjectsResponse>({}, kGrafana + "ListAllKnownProjects", known);
  ASSERT_OK(names);
  EXPECT_EQ(std::vector<std::string>(names->project_names().begin(), names->project_names().end()),
            (std::vector<std::string>{"projects/p1", "projects/p3"}));

  // The project names from the first sync are still in the request, so only the token differs from
  // a call that worked.
  sync.set_auth_token("wrong");
  auto refused = stream<gs::SyncProjectsProgress>({}, kGrafana + "SyncProjects", sync);
  EXPECT_CODE(refused, Unauthenticated);
}

// The name is both the key of the platform map and the suffix of the test name. It must therefore
// be unique, and gtest accepts only letters, digits and underscores there, hence grpcweb without a
// dash.
INSTANTIATE_TEST_SUITE_P(Transports, DataPlane,
                         testing::Values(Transport{"grpc", false, &Ports::grpc},
                                         Transport{"grpcweb", true, &Ports::grpcWeb}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tests::platform
