// The back office of deployed or locally running services: the component back
// office, the older back office's discovery spec and view drop, and the
// discovery service, over services seeded from the fixture or built from the
// sample schema.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "echo.pb.h"
#include "sample_service.pb.h"
#include "tests/platform/dataplane.h"
#include "tovra/backoffice/backoffice.pb.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/protocol/discovery.pb.h"

namespace tests::platform {
namespace {

namespace pb = google::protobuf;
namespace bo = tovra::backoffice;
namespace cbo = tovra::backoffice::component;
namespace disc = tovra::protocol;
using namespace fake;

// Each value is matched exactly against the type text of a component. The type decides whether it
// has state to list (isStateful), whether its events can be read, and how discovery describes it.
// A type outside this list is still accepted from a fixture and counts as stateless.
const std::string kEventSourced = "tovra.component.eventsourcedentity.EventSourcedEntities";
const std::string kValueEntity = "tovra.component.valueentity.ValueEntities";
const std::string kReplicated = "tovra.component.replicatedentity.ReplicatedEntities";
const std::string kWorkflow = "tovra.component.workflow.WorkflowEntities";
const std::string kView = "tovra.component.view.Views";
const std::string kAction = "tovra.component.action.Actions";
// Used by page() when a request leaves its page size at 0. GetTimers does not go through page()
// and carries its own 100.
constexpr size_t kDefaultPageSize = 100;

// The state is a stored snapshot, not a replay: nothing recomputes it from the events, so whoever
// fills an Entity keeps the two in step, as cart() does.
struct Entity {
  cbo::GetStatefulComponentStateResponse state;
  std::vector<cbo::EventSourcedEntityEvent> events;
};

// What one service answers with. Handlers look things up by the component's full name, so the
// first half of the keys of `entities` and `workflows` must equal the name of an entry in
// `components`, or the calls that check the component first never reach the data.
struct FakeService {
  std::string name;
  bool echoSchema = false;  // reports the echo service's schema, not the sample's
  disc::ServiceInfo info;
  std::vector<cbo::Component> components;
  std::map<std::pair<std::string, std::string>, Entity> entities;  // (component, id)
  std::vector<cbo::RegisteredTimer> timers;
  std::map<std::pair<std::string, std::string>, cbo::WorkflowExecution> workflows;
  std::vector<cbo::View> views;
  // Kept apart from `views`: a view may be listed and have no description, and DropView has to
  // erase from both.
  std::map<std::string, cbo::ViewDescription> descriptions;  // by view name

  // The first match wins, and null means no such component. The pointer goes into the vector, so
  // it holds only while `components` is left unchanged.
  const cbo::Component* component(const std::string& componentName) const {
    for (const auto& c : components)
      if (c.name() == componentName) return &c;
    return nullptr;
  }
};

// One State is shared by the handlers of all three back-office interfaces, so a view dropped
// through the older one is gone from the component one too. `mu` guards the services; the
// descriptor sets are filled before the first handler is registered and only read afterwards.
struct State {
  std::mutex mu;
  std::vector<FakeService> services;
  std::string descriptorSet;
  std::string echoDescriptorSet;
};

// The sample schema and every file it imports, each after its imports, the
// way a running service reports its schema.
std::string sampleDescriptorSet() {
  pb::FileDescriptorSet set;
  // Names already visited. Two files may import the same third one, and the set must hold it once.
  std::set<std::string> added;
  // A std::function with a name, because the lambda calls itself for the imports.
  std::function<void(const pb::FileDescriptor*)> add = [&](const pb::FileDescriptor* f) {
    if (!added.insert(f->name()).second) return;
    // The imports go first and the file is appended after this loop. For a file A that imports B,
    // which imports C, the set reads C, B, A, so a reader can build each file from those before
    // it.
    for (int i = 0; i < f->dependency_count(); ++i) add(f->dependency(i));
    f->CopyTo(set.add_file());
  };
  add(sample::cart::AddItemRequest::descriptor()->file());
  return set.SerializeAsString();
}

// The echo service's schema, which the back-office proxy answers itself.
std::string echoDescriptorSet() {
  pb::FileDescriptorSet set;
  // Just the file that declares EchoRequest is copied; imports are not walked as they are for the
  // sample.
  sample::echo::EchoRequest::descriptor()->file()->CopyTo(set.add_file());
  return set.SerializeAsString();
}

// The result of the parse is not looked at, so `text` has to be a valid RFC 3339 time such as
// 2030-01-01T10:00:00Z.
pb::Timestamp at(const char* text) {
  pb::Timestamp t;
  pb::util::TimeUtil::FromString(text, &t);
  return t;
}

// A stored message as a back office shows it: decoded text and the Any.
template <class M>
void stored(const M& m, std::string* text, std::string* type, pb::Any* raw) {
  pb::util::JsonPrintOptions options;
  pb::util::MessageToJsonString(m, text, options);
  // Null where the target message has no field for the type, as with timer payloads and the inputs
  // and results of workflow steps. The name written here is the bare full name, while the Any
  // below carries it as a type URL.
  if (type) *type = m.GetDescriptor()->full_name();
  raw->PackFrom(m);
}

// Builds the event alone; cart() is what folds it into a state and gives it a sequence and a time.
sample::cart::ItemAdded added(const std::string& cart, const std::string& product, int quantity) {
  sample::cart::ItemAdded e;
  e.set_cart_id(cart);
  e.mutable_item()->set_product_id(product);
  e.mutable_item()->set_quantity(quantity);
  return e;
}

// One cart entity after `events`, each event with the state after it.
Entity cart(const std::string& id, const std::vector<sample::cart::ItemAdded>& events,
            const char* firstTime) {
  Entity entity;
  // Grows by one item per event. Quantities of the same product are not merged: adding it twice
  // gives two items.
  sample::cart::Cart state;
  pb::Timestamp when = at(firstTime);
  // Incremented before use, so the first event has sequence 1 and a cart without events reports 0.
  int64_t sequence = 0;
  for (const auto& e : events) {
    *state.add_items() = e.item();
    auto& out = entity.events.emplace_back();
    out.set_sequence(++sequence);
    // Offsets run beside the sequence but differ from it, 1001 for the first event and 1002 for
    // the second, so output that mixes up the two fields is easy to tell.
    out.set_offset(std::to_string(1000 + sequence));
    *out.mutable_timestamp() = when;
    // Events are a minute apart. In cart-1 the apple is stamped 10:00:00 and the pear 10:01:00.
    when.set_seconds(when.seconds() + 60);
    stored(e, out.mutable_event(), out.mutable_event_type(), out.mutable_raw_event());
    // The item was added to `state` at the top of the loop, so this is the state with the event
    // applied: cart-1's first event shows the apple alone, its second the apple and the pear.
    stored(state, out.mutable_state(), out.mutable_state_type(), out.mutable_raw_state());
  }
  auto& s = entity.state;
  // Must stay the full name of the schema's cart service, because sampleService files the entity
  // under this text and requests look it up by the component's name.
  s.set_component_name("sample.cart.ShoppingCartService");
  s.set_id(id);
  s.set_sequence(sequence);
  stored(state, s.mutable_state(), s.mutable_state_type(), s.mutable_raw_state());
  return entity;
}

// Endpoints, access rules, sources and destinations are left empty for the caller to add.
cbo::Component component(const std::string& type, const std::string& name,
                         const std::string& typeID) {
  cbo::Component c;
  c.set_type(type);
  c.set_name(name);
  c.set_type_id(typeID);
  return c;
}

// Appends an endpoint described by the schema's method and returns it, still owned by `c`, so that
// the caller can add to it. Of the streaming directions just the server's is reported.
cbo::GrpcEndpoint* grpcEndpoint(cbo::Component& c, const pb::MethodDescriptor* m) {
  auto* e = c.add_endpoint_definitions()->mutable_grpc();
  e->set_method(m->name());
  e->set_request_type(m->input_type()->full_name());
  e->set_response_type(m->output_type()->full_name());
  e->set_server_streaming(m->server_streaming());
  return e;
}

// The sample schema's components with a little data of each kind.
FakeService sampleService() {
  FakeService s;
  s.name = "shopping-cart";
  s.info.set_service_name(s.name);
  s.info.set_service_version("1.0.0");
  s.info.set_service_runtime("java 21");
  s.info.set_support_library_name("tovra-sdk-java");
  s.info.set_support_library_version("1.4.2");
  s.info.set_protocol_major_version(1);
  s.info.set_protocol_minor_version(2);
  s.info.set_service_incarnation_uuid("6f1c2e1a-4b1d-4a6e-9d27-2f1f0c0b9a11");

  const auto* file = sample::cart::AddItemRequest::descriptor()->file();
  const auto* carts = file->FindServiceByName("ShoppingCartService");
  auto entity = component(kEventSourced, carts->full_name(), "shopping-cart");
  // Every method of the cart service becomes an endpoint, in the order of the schema. The next
  // line needs at least one, since it takes the endpoint at index 0.
  for (int i = 0; i < carts->method_count(); ++i) grpcEndpoint(entity, carts->method(i));
  entity.mutable_endpoint_definitions(0)->mutable_acl()->add_allowed()->set_principal("all");
  entity.mutable_acl()->add_allowed()->set_service("*");
  entity.add_message_destinations()->mutable_stream()->set_stream_id("cart-events");
  // The vector takes a copy, so whatever the component should show has to be set before this line.
  s.components.push_back(entity);

  const auto* byUser = file->FindServiceByName("CartsByUser");
  auto view = component(kView, byUser->full_name(), "carts-by-user");
  auto* source = view.add_message_sources()->mutable_component();
  source->set_type(kEventSourced);
  source->set_name(carts->full_name());
  source->set_type_id("shopping-cart");
  // Methods are numbered from 0 in the order the schema declares them, so this is the second one;
  // reordering the service's methods would change the endpoint shown.
  grpcEndpoint(view, byUser->method(1));
  // Shared by the view's endpoint and the view descriptions further down, so both show the same
  // text.
  const std::string query = "SELECT * AS carts FROM carts WHERE user = :user";
  // Index 0 is the endpoint added just above, the view's only one.
  view.mutable_endpoint_definitions(0)->set_view_query(query);
  view.mutable_view_definition()->add_table_names("carts");
  s.components.push_back(view);

  const auto* notify = file->FindServiceByName("CartNotifications");
  auto action = component(kAction, notify->full_name(), "cart-notifications");
  auto* stream = action.add_message_sources()->mutable_stream();
  stream->set_service_name("inventory");
  stream->set_stream_id("stock");
  action.add_message_destinations()->mutable_topic()->set_name("cart-events");
  // Points into `action`, so the transcoding must be filled in before the action is copied into
  // the list.
  auto* forward = grpcEndpoint(action, notify->method(0));
  forward->mutable_transcoding()->set_method("POST");
  forward->mutable_transcoding()->set_path("/notifications/forward");
  s.components.push_back(action);

  const auto* checkout = file->FindServiceByName("CheckoutWorkflow");
  auto workflow = component(kWorkflow, checkout->full_name(), "checkout");
  grpcEndpoint(workflow, checkout->method(0));
  s.components.push_back(workflow);

  for (auto entity :
       {cart("cart-1", {added("cart-1", "apple", 2), added("cart-1", "pear", 1)},
             "2030-01-01T10:00:00Z"),
        cart("cart-2", {added("cart-2", "plum", 5)}, "2030-01-01T11:00:00Z"),
        cart("cart-3",
             {added("cart-3", "fig", 1), added("cart-3", "kiwi", 3), added("cart-3", "lime", 2)},
             "2030-01-01T12:00:00Z")}) {
    // The key is built from the entity before the assignment empties it: std::move by itself moves
    // nothing.
    s.entities[{entity.state.component_name(), entity.state.id()}] = std::move(entity);
  }

  struct Timer {
    const char* name;
    const char* component;
    const char* command;
    const char* when;
    // Above 0 marks the timer as failing for GetTimers, so one of the three below passes its
    // failing-only filter.
    uint32_t retries;
  } timers[] = {
      {"expire-cart-1", "sample.cart.ShoppingCartService", "Expire", "2030-01-02T10:00:00Z", 0},
      {"expire-cart-2", "sample.cart.ShoppingCartService", "Expire", "2030-01-02T11:00:00Z", 2},
      {"remind-checkout-1", "sample.cart.CheckoutWorkflow", "Remind", "2030-01-03T09:00:00Z", 0},
  };
  for (const Timer& t : timers) {
    auto& timer = s.timers.emplace_back();
    timer.set_name(t.name);
    timer.set_component_name(t.component);
    timer.set_command_name(t.command);
    sample::cart::GetCartRequest payload;
    // The id is what follows the first dash: "expire-cart-1" gives "cart-1" and
    // "remind-checkout-1" gives "checkout-1". A name without a dash would be used whole, as npos +
    // 1 wraps to 0.
    payload.set_cart_id(std::string(t.name).substr(std::string(t.name).find('-') + 1));
    stored(payload, timer.mutable_payload(), nullptr, timer.mutable_raw_payload());
    *timer.mutable_when_to_run() = at(t.when);
    timer.set_retries(t.retries);
    timer.set_max_retries(5);
  }

  // One run caught halfway: its first step is finished, its second has been tried twice and has
  // neither an end time nor a result. Output can thus be checked for both kinds of step.
  cbo::WorkflowExecution run;
  run.set_type_id("checkout");
  run.set_id("checkout-1");
  run.set_status("RUNNING");
  sample::cart::StartCheckout start;
  start.set_cart_id("cart-1");
  stored(start, run.mutable_user_state(), run.mutable_user_state_type(),
         run.mutable_raw_user_state());
  *run.mutable_started_at() = at("2030-01-01T13:00:00Z");
  run.mutable_timed_out_after()->set_seconds(600);
  auto* reserve = run.add_steps();
  reserve->set_name("reserve");
  reserve->set_status("COMPLETED");
  *reserve->mutable_started_at() = at("2030-01-01T13:00:00Z");
  *reserve->mutable_finished_at() = at("2030-01-01T13:00:02Z");
  stored(start, reserve->mutable_input(), nullptr, reserve->mutable_raw_input());
  stored(pb::Empty(), reserve->mutable_result(), nullptr, reserve->mutable_raw_result());
  reserve->set_attempts(1);
  reserve->set_triggered_by("start");
  // Adding a second step leaves `reserve` valid, as a repeated message field keeps its elements
  // where they are when it grows.
  auto* charge = run.add_steps();
  charge->set_name("charge");
  charge->set_status("STARTED");
  *charge->mutable_started_at() = at("2030-01-01T13:00:02Z");
  stored(start, charge->mutable_input(), nullptr, charge->mutable_raw_input());
  charge->set_attempts(2);
  charge->set_last_failure_message("payment provider unavailable");
  charge->set_triggered_by("reserve");
  // Filed under the component's full name, which requests carry, and not under the type id
  // "checkout".
  s.workflows[{checkout->full_name(), run.id()}] = run;

  // The two views cover both paths of DropView: this active one needs force, while the legacy one,
  // whose active flag stays false, can be dropped without it.
  cbo::View active;
  active.set_name("CartsByUser");
  *active.mutable_last_updated() = at("2030-01-01T12:02:00Z");
  active.set_active(true);
  s.views.push_back(active);
  cbo::View old;
  old.set_name("CartsByUserV1");
  *old.mutable_last_updated() = at("2029-12-01T08:00:00Z");
  old.set_legacy(true);
  s.views.push_back(old);
  for (const auto& v : s.views) {
    cbo::ViewDescription d;
    // The id is the view's name, the same text that keys `descriptions`, so the id a client reads
    // here can be sent back to DescribeView.
    d.set_view_id(v.name());
    d.set_service_name(s.name);
    d.add_sources(carts->full_name());
    auto* q = d.add_queries();
    q->set_method_name("GetCarts");
    q->set_query(query);
    auto* table = d.add_tables();
    table->set_table_name("carts");
    struct Column {
      const char* name;
      const char* type;
      const char* index;
      bool nullable;
    } columns[] = {{"user", "TEXT", "btree", false}, {"items", "JSONB", "", true}};
    for (const Column& c : columns) {
      auto* col = table->add_columns();
      col->set_column_name(c.name);
      col->set_column_type(c.type);
      col->set_index_type(c.index);
      col->set_nullable(c.nullable);
    }
    s.descriptions[v.name()] = d;
  }
  return s;
}

// Builds a service from one fixture entry. Apart from the name the keys are optional, and an
// absent list leaves that part of the service empty. Nothing checks that entities, timers or
// workflows name a component that is listed.
FakeService serviceFromFixture(const nlohmann::json& j) {
  FakeService s;
  s.name = j.value("name", std::string());
  if (s.name.empty()) badFixture("backoffice.services", "every service needs a name");
  // Any other value, or none, selects the sample schema.
  s.echoSchema = j.value("schema", std::string()) == "echo";
  // A serviceInfo is taken as written: the service's name is not copied into it, so a fixture that
  // gives one should repeat the name there.
  if (j.contains("serviceInfo"))
    s.info = fromJSON<disc::ServiceInfo>(j["serviceInfo"], "backoffice.services.serviceInfo");
  else
    s.info.set_service_name(s.name);
  for (const auto& c : j.value("components", nlohmann::json::array()))
    s.components.push_back(fromJSON<cbo::Component>(c, "backoffice.services.components"));
  for (const auto& e : j.value("entities", nlohmann::json::array())) {
    Entity entity;
    entity.state = fromJSON<cbo::GetStatefulComponentStateResponse>(
        e.value("state", nlohmann::json::object()), "backoffice.services.entities.state");
    for (const auto& ev : e.value("events", nlohmann::json::array()))
      entity.events.push_back(
          fromJSON<cbo::EventSourcedEntityEvent>(ev, "backoffice.services.entities.events"));
    // The key comes from the state itself, so the fixture names component and id once, inside
    // "state". Of two entries with the same pair the later one stays.
    s.entities[{entity.state.component_name(), entity.state.id()}] = std::move(entity);
  }
  for (const auto& t : j.value("timers", nlohmann::json::array()))
    s.timers.push_back(fromJSON<cbo::RegisteredTimer>(t, "backoffice.services.timers"));
  for (const auto& w : j.value("workflows", nlohmann::json::array())) {
    auto run = fromJSON<cbo::WorkflowExecution>(w.value("execution", nlohmann::json::object()),
                                                "backoffice.services.workflows.execution");
    // The component's name is read from beside the execution, and the id from inside it.
    s.workflows[{w.value("componentName", std::string()), run.id()}] = run;
  }
  for (const auto& v : j.value("views", nlohmann::json::array())) {
    s.views.push_back(fromJSON<cbo::View>(v.value("view", nlohmann::json::object()),
                                          "backoffice.services.views.view"));
    // Filed under the name of the view just added, whatever view id the description carries.
    if (v.contains("description"))
      s.descriptions[s.views.back().name()] =
          fromJSON<cbo::ViewDescription>(v["description"], "backoffice.services.views");
  }
  return s;
}

// The discovery form of a component: its kind and, for entities, its type.
disc::Component discoveryComponent(const cbo::Component& c) {
  disc::Component out;
  out.set_component_type(c.type());
  out.set_service_name(c.name());
  // The same four kinds as isStateful. For any other kind, calling the mutable accessor is enough
  // to mark the plain component field as present, though it stays empty.
  if (c.type() == kEventSourced || c.type() == kValueEntity || c.type() == kReplicated ||
      c.type() == kWorkflow)
    out.mutable_entity()->set_entity_type(c.type_id());
  else
    out.mutable_component();
  return out;
}

// `descriptorSet` is an already serialized FileDescriptorSet; the caller picks the sample's or the
// echo's by the service's echoSchema.
disc::Spec specOf(const FakeService& s, const std::string& descriptorSet) {
  disc::Spec spec;
  spec.set_proto(descriptorSet);
  for (const auto& c : s.components) *spec.add_components() = discoveryComponent(c);
  *spec.mutable_service_info() = s.info;
  return spec;
}

// The service a call is for: the proxy names it in its host metadata; a local
// runtime's back office is reached directly and serves one service.
FakeService* route(State& st, const CallInfo& call, Status& status) {
  std::string host = call.value("tovra-proxy-host");
  // No host means a direct call, which needs no authorization and gets the first service.
  if (host.empty()) {
    if (!st.services.empty()) return &st.services.front();
    status = {kNotFound, "no service is running"};
    return nullptr;
  }
  // Only the presence of the token is tested; its content is not compared with anything.
  if (call.value("tovra-proxy-authorization").empty()) {
    status = {kUnauthenticated, "missing tovra-proxy-authorization"};
    return nullptr;
  }
  // The first label of the host is the service: "cart.example.com" gives "cart". A host without a
  // dot is taken whole.
  std::string name = host.substr(0, host.find('.'));
  for (auto& s : st.services)
    if (s.name == name) return &s;
  status = {kNotFound, "service '" + name + "' not found"};
  return nullptr;
}

// A page of `items` after `token`: the items go to `add`, the next token is returned.
template <class T, class Add>
Status page(const std::vector<T>& items, int32_t pageSize, const std::string& token, Add add,
            std::string* next) {
  // Tested before the cast to size_t below, which would turn -1 into a huge page.
  if (pageSize < 0) return {kInvalidArgument, "page size must not be negative"};
  size_t offset = 0;
  if (!pageOffset(token, items.size(), offset)) return {kInvalidArgument, "invalid page token"};
  size_t size = pageSize == 0 ? kDefaultPageSize : static_cast<size_t>(pageSize);
  // Clamped to the end of the list. With 250 items and the default size, the pages are 0 to 99,
  // 100 to 199 and 200 to 249.
  size_t end = std::min(items.size(), offset + size);
  for (size_t i = offset; i < end; ++i) add(items[i]);
  *next = nextPageToken(offset, size, items.size());
  return {};
}

bool isStateful(const std::string& type) {
  return type == kEventSourced || type == kValueEntity || type == kReplicated || type == kWorkflow;
}

// Handlers over the state: `fn` runs under the lock on the service the call routes to.
template <class Req, class Resp>
void serve(Registry& registry, const std::string& method, std::shared_ptr<State> st,
           std::function<Status(FakeService&, const Req&, Resp&)> fn) {
  registry.unary<Req, Resp>(method, [st, fn](const Req& req, const CallInfo& call, Resp& out) {
    // Held until `fn` returns, because the routed service is a pointer into the shared vector.
    // `fn` must not lock `mu` again: a std::mutex is not recursive, and the call would hang.
    std::lock_guard lock(st->mu);
    Status status;
    FakeService* s = route(*st, call, status);
    if (!s) return status;
    return fn(*s, req, out);
  });
}

// `*out` is written only on success. Callers test the code of the returned Status, where 0 means
// that all went well.
Status findStateful(const FakeService& s, const std::string& name, const cbo::Component** out) {
  const cbo::Component* c = s.component(name);
  if (!c) return {kNotFound, "component '" + name + "' not found"};
  if (!isStateful(c->type())) return {kInvalidArgument, "component '" + name + "' has no state"};
  *out = c;
  return {};
}

void registerComponentBackoffice(Registry& r, std::shared_ptr<State> st) {
  const std::string p = "/tovra.backoffice.component.ComponentBackofficeService/";
  serve<cbo::GetComponentsRequest, cbo::GetComponentsResponse>(
      r, p + "GetComponents", st, [](FakeService& s, const auto& req, auto& out) {
        return page(
            s.components, req.page_size(), req.page_token(),
            [&](const cbo::Component& c) { *out.add_components() = c; },
            out.mutable_next_page_token());
      });
  serve<cbo::GetStatefulComponentIdsRequest, cbo::GetStatefulComponentIdsResponse>(
      r, p + "GetStatefulComponentIds", st, [](FakeService& s, const auto& req, auto& out) {
        const cbo::Component* c = nullptr;
        if (Status bad = findStateful(s, req.component_name(), &c); bad.code) return bad;
        std::vector<std::string> ids;
        // The map is ordered by component and then id, so ids come out in text order ("cart-10"
        // before "cart-2") and the pages of successive calls fit together.
        for (const auto& [key, entity] : s.entities)
          if (key.first == req.component_name()) ids.push_back(key.second);
        // Workflow instances live in a map of their own and are listed after the entities.
        for (const auto& [key, run] : s.workflows)
          if (key.first == req.component_name()) ids.push_back(key.second);
        return page(
            ids, req.page_size(), req.page_token(), [&](const std::string& id) { out.add_ids(id); },
            out.mutable_next_page_token());
      });
  serve<cbo::GetStatefulComponentStateRequest, cbo::GetStatefulComponentStateResponse>(
      r, p + "GetStatefulComponentState", st, [](FakeService& s, const auto& req, auto& out) {
        const cbo::Component* c = nullptr;
        if (Status bad = findStateful(s, req.component_name(), &c); bad.code) return bad;
        // Searches the entities alone. A workflow instance kept in `workflows` is read through
        // GetWorkflowExecution instead.
        auto it = s.entities.find({req.component_name(), req.id()});
        if (it == s.entities.end())
          return Status{kNotFound,
                        "'" + req.id() + "' of '" + req.component_name() + "' not found"};
        out = it->second.state;
        return Status{};
      });
  serve<cbo::GetEventSourcedEntityEventsRequest, cbo::GetEventSourcedEntityEventsResponse>(
      r, p + "GetEventSourcedEntityEvents", st, [](FakeService& s, const auto& req, auto& out) {
        const cbo::Component* c = s.component(req.component_name());
        if (!c) return Status{kNotFound, "component '" + req.component_name() + "' not found"};
        // Stricter than findStateful: the other stateful kinds keep no events, so asking for them
        // is an invalid argument rather than an empty list.
        if (c->type() != kEventSourced)
          return Status{kInvalidArgument,
                        "component '" + req.component_name() + "' is not an event-sourced entity"};
        auto it = s.entities.find({req.component_name(), req.id()});
        if (it == s.entities.end())
          return Status{kNotFound,
                        "'" + req.id() + "' of '" + req.component_name() + "' not found"};
        out.set_component_name(req.component_name());
        out.set_id(req.id());
        return page(
            it->second.events, req.page_size(), req.page_token(),
            [&](const cbo::EventSourcedEntityEvent& e) {
              auto* added = out.add_events();
              *added = e;
              // Strips the state from the copy in the response; the stored event keeps it for a
              // later request that asks for it.
              if (!req.include_state()) {
                added->clear_state();
                added->clear_state_type();
                added->clear_raw_state();
              }
            },
            out.mutable_next_page_token());
      });
  serve<cbo::GetTimersRequest, cbo::GetTimersResponse>(
      r, p + "GetTimers", st, [](FakeService& s, const auto& req, auto& out) {
        // Over the limit is an error here, whereas page() accepts any size that is not negative.
        if (req.page_size() < 0 || req.page_size() > 100)
          return Status{kInvalidArgument, "page size must be between 0 and 100"};
        // Sorted as a copy, so the stored order stays as seeded. Timers due at the same moment
        // keep that order, as the sort is stable.
        std::vector<cbo::RegisteredTimer> timers = s.timers;
        std::stable_sort(timers.begin(), timers.end(), [](const auto& a, const auto& b) {
          return a.when_to_run() < b.when_to_run();
        });
        size_t limit = req.page_size() == 0 ? 100 : static_cast<size_t>(req.page_size());
        for (const auto& t : timers) {
          // Counts the timers that passed the filters, not those looked at, so a limit of 1 still
          // finds a match that comes late. The result is the earliest matches.
          if (static_cast<size_t>(out.timers_size()) == limit) break;
          // A substring match: "cart" finds expire-cart-1 and expire-cart-2 but not
          // remind-checkout-1.
          if (!req.name().empty() && t.name().find(req.name()) == std::string::npos) continue;
          // Both ends of the time window are included: a timer due exactly at `from` or at `to` is
          // kept.
          if (req.has_from() && t.when_to_run() < req.from()) continue;
          if (req.has_to() && req.to() < t.when_to_run()) continue;
          if (req.failing_only() && t.retries() == 0) continue;
          *out.add_timers() = t;
        }
        return Status{};
      });
  serve<cbo::GetWorkflowExecutionRequest, cbo::WorkflowExecution>(
      r, p + "GetWorkflowExecution", st, [](FakeService& s, const auto& req, auto& out) {
        const cbo::Component* c = s.component(req.component_name());
        // An unknown component and one of another kind get the same answer, not found.
        if (!c || c->type() != kWorkflow)
          return Status{kNotFound, "workflow '" + req.component_name() + "' not found"};
        auto it = s.workflows.find({req.component_name(), req.id()});
        if (it == s.workflows.end())
          return Status{kNotFound, "workflow instance '" + req.id() + "' not found"};
        out = it->second;
        return Status{};
      });
  serve<cbo::GetViewsRequest, cbo::GetViewsResponse>(r, p + "GetViews", st,
                                                     [](FakeService& s, const auto&, auto& out) {
                                                       for (const auto& v : s.views)
                                                         *out.add_views() = v;
                                                       return Status{};
                                                     });
  serve<cbo::DescribeViewRequest, cbo::ViewDescription>(
      r, p + "DescribeView", st, [](FakeService& s, const auto& req, auto& out) {
        // A view that the fixture gives no description is listed by GetViews and yet not found
        // here.
        auto it = s.descriptions.find(req.view_id());
        if (it == s.descriptions.end())
          return Status{kNotFound, "view '" + req.view_id() + "' not found"};
        out = it->second;
        return Status{};
      });
}

void registerOlderBackoffice(Registry& r, std::shared_ptr<State> st) {
  const std::string p = "/tovra.backoffice.BackofficeService/";
  serve<pb::Empty, disc::Spec>(
      r, p + "GetDiscoverySpec", st, [st](FakeService& s, const auto&, auto& out) {
        // Reads the shared State directly, without locking, because serve() already holds the lock
        // around this handler.
        out = specOf(s, s.echoSchema ? st->echoDescriptorSet : st->descriptorSet);
        return Status{};
      });
  serve<bo::DropViewRequest, bo::DropViewResponse>(
      r, p + "DropView", st, [](FakeService& s, const auto& req, auto&) {
        auto it = std::find_if(s.views.begin(), s.views.end(),
                               [&](const cbo::View& v) { return v.name() == req.name(); });
        if (it == s.views.end()) return Status{kNotFound, "view '" + req.name() + "' not found"};
        // Checked after the lookup, so force on an unknown name still answers not found.
        if (it->active() && !req.force())
          return Status{kFailedPrecondition, "view '" + req.name() + "' is active"};
        s.views.erase(it);
        // Without this DescribeView would go on describing the dropped view. The matching entry in
        // `components` is not touched.
        s.descriptions.erase(req.name());
        return Status{};
      });
}

// The discovery service that a service offers its proxy; it answers for the
// first service.
void registerDiscovery(Registry& r, std::shared_ptr<State> st) {
  const std::string p = "/tovra.protocol.Discovery/";
  // Turns a function that only fills the response into a full handler: it takes the lock, answers
  // not found when there are no services, and otherwise succeeds. It does not use route(), so the
  // call's metadata plays no part.
  auto first = [st](auto fn) {
    return [st, fn](const auto& req, const CallInfo&, auto& out) {
      std::lock_guard lock(st->mu);
      if (st->services.empty()) return Status{kNotFound, "no service is running"};
      fn(st->services.front(), req, out);
      return Status{};
    };
  };
  r.unary<disc::ProxyInfo, disc::Spec>(
      p + "Discover", first([st](FakeService& s, const auto&, auto& out) {
        out = specOf(s, s.echoSchema ? st->echoDescriptorSet : st->descriptorSet);
      }));
  // The report is accepted and dropped; nothing is stored or printed.
  r.unary<disc::UserFunctionError, pb::Empty>(p + "ReportError",
                                              first([](FakeService&, const auto&, auto&) {}));
  r.unary<pb::Empty, pb::Empty>(p + "ProxyTerminated",
                                first([](FakeService&, const auto&, auto&) {}));
  r.unary<pb::Empty, disc::HealthCheckResponse>(
      p + "HealthCheck", first([](FakeService& s, const auto&, auto& out) {
        // The same id that the spec carries in its service info, so a client can tell whether the
        // service it discovered is still the one answering.
        out.set_service_incarnation_uuid(s.info.service_incarnation_uuid());
      }));
}

}  // namespace

// The section's services are built once, here, and changes made by calls last as long as the
// registered handlers. Those hold the State by shared pointer, which keeps it alive after this
// function returns.
void registerBackoffice(Registry& registry, const nlohmann::json& section) {
  auto st = std::make_shared<State>();
  st->descriptorSet = sampleDescriptorSet();
  st->echoDescriptorSet = echoDescriptorSet();
  // The presence of the key decides, not its length: an empty list gives a platform with no
  // services, where direct calls answer not found, while a section without the key gets the sample
  // service.
  if (section.contains("services")) {
    for (const auto& s : section["services"]) st->services.push_back(serviceFromFixture(s));
  } else {
    st->services.push_back(sampleService());
  }
  registerComponentBackoffice(registry, st);
  registerOlderBackoffice(registry, st);
  registerDiscovery(registry, st);
}

}  // namespace tests::platform
