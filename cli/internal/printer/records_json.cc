// The JSON form of the printer's records and of the resources and plain types
// it prints, through the object model's compact writer.
#include <unordered_map>

#include "cli/internal/config/config.h"
#include "cli/internal/printer/current.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/records.h"
#include "lib/k8s/base64.h"
#include "lib/k8s/codec.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/route_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/service_fields.h"

namespace tovra::printer {

TimePoint TimePoint::from(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t n = ns % 1'000'000'000;
  if (n < 0) s -= 1, n += 1'000'000'000;
  return {s, static_cast<std::int32_t>(n)};
}

std::chrono::system_clock::time_point TimePoint::timePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

std::string componentType(std::string_view serviceName) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"tovra.component.action.Actions", "Action"},
      {"tovra.component.eventsourcedentity.EventSourcedEntities", "EventSourcedEntity"},
      {"tovra.component.replicatedentity.ReplicatedEntities", "ReplicatedEntity"},
      {"tovra.component.valueentity.ValueEntities", "ValueEntity"},
      {"tovra.component.view.Views", "View"},
      {"tovra.component.workflow.WorkflowEntities", "Workflow"},
  };
  for (const auto& [name, kind] : kKinds)
    if (name == serviceName) return std::string(kind);
  return std::string(serviceName);
}

namespace internal {
namespace {

namespace json = k8s::json;

// One JSON object, its members written in the order of the calls.
class Obj {
 public:
  explicit Obj(json::Writer& w) : w_(w) { w_.beginObject(); }
  ~Obj() { w_.endObject(); }

  template <class T>
  Obj& f(std::string_view key, const T& v) {
    w_.key(key);
    json::Codec<T>::write(w_, v);
    return *this;
  }
  template <class T>
  Obj& omit(std::string_view key, const T& v) {
    if (!json::Codec<T>::empty(v)) f(key, v);
    return *this;
  }
  // A time point is written also where the record would leave empty values out.
  Obj& time(std::string_view key, const TimePoint& t) {
    w_.key(key);
    w_.string(rfc3339Nano({t.seconds, t.nanos}));
    return *this;
  }
  Obj& payload(std::string_view key, const Payload& p) {
    if (const auto* text = std::get_if<std::string>(&p.value)) {
      w_.key(key);
      w_.string(*text);
    } else if (const auto* raw = std::get_if<k8s::Bytes>(&p.value)) {
      w_.key(key);
      w_.string(k8s::base64::encode(raw->str()));
    }
    return *this;
  }
  // A list that was never filled is null, as the records' lists are.
  template <class T, class Fn>
  Obj& list(std::string_view key, const std::vector<T>& l, Fn each) {
    w_.key(key);
    if (l.empty()) {
      w_.null();
      return *this;
    }
    w_.beginArray();
    for (const T& item : l) each(w_, item);
    w_.endArray();
    return *this;
  }
  Obj& strings(std::string_view key, const std::vector<std::string>& l) {
    return list(key, l, [](json::Writer& w, const std::string& s) { w.string(s); });
  }
  Obj& plain(std::string_view key, const google::protobuf::Message* m) {
    w_.key(key);
    if (m)
      writePlainMessage(w_, *m);
    else
      w_.null();
    return *this;
  }
  json::Writer& writer() { return w_; }

 private:
  json::Writer& w_;
};

template <class T>
void codec(json::Writer& w, const void* v) {
  json::Codec<T>::write(w, *static_cast<const T*>(v));
}

// Secret values never reach the output, whoever asks for them.
v1::TovraSecret withoutData(const v1::TovraSecret& s) {
  v1::TovraSecret copy = s;
  copy.spec.data.clear();
  copy.objectMeta.managedFields.clear();
  return copy;
}

template <class R>
void resource(json::Writer& w, const void* v) {
  R copy = *static_cast<const R*>(v);
  copy.objectMeta.managedFields.clear();
  json::Codec<R>::write(w, copy);
}

template <class L>
void resourceList(json::Writer& w, const void* v) {
  L copy = *static_cast<const L*>(v);
  if (copy.items)
    for (auto& item : *copy.items) item.objectMeta.managedFields.clear();
  json::Codec<L>::write(w, copy);
}

void secret(json::Writer& w, const void* v) {
  json::Codec<v1::TovraSecret>::write(w, withoutData(*static_cast<const v1::TovraSecret*>(v)));
}

void secretList(json::Writer& w, const void* v) {
  v1::TovraSecretList copy = *static_cast<const v1::TovraSecretList*>(v);
  if (copy.items)
    for (auto& item : *copy.items) item = withoutData(item);
  json::Codec<v1::TovraSecretList>::write(w, copy);
}

template <class T>
const T& as(const void* v) {
  return *static_cast<const T*>(v);
}

void containerState(json::Writer& w, const ContainerState& s) {
  Obj o(w);
  if (s.waiting) {
    w.key("waiting");
    Obj(w).omit("reason", s.waiting->reason).omit("message", s.waiting->message);
  }
  if (s.running) {
    w.key("running");
    Obj(w).f("startedAt", s.running->startedAt);
  }
  if (s.terminated) {
    const ContainerStateTerminated& t = *s.terminated;
    w.key("terminated");
    Obj(w)
        .f("exitCode", t.exitCode)
        .omit("signal", t.signal)
        .omit("reason", t.reason)
        .omit("message", t.message)
        .f("startedAt", t.startedAt)
        .f("finishedAt", t.finishedAt)
        .omit("containerID", t.containerID);
  }
}

void serviceInfoMembers(Obj& o, const ServiceInfo& s) {
  o.f("name", s.Name)
      .f("created", s.Created)
      .f("generation", s.Generation)
      .f("spec", s.Spec)
      .f("status", s.Status)
      .omit("runtimeName", s.RuntimeName)
      .omit("runtimeVersion", s.RuntimeVersion);
}

void routeInfo(json::Writer& w, const RouteInfo& r) {
  Obj(w).f("name", r.Name).f("spec", r.Spec).f("status", r.Status);
}

void serviceState(json::Writer& w, const ServiceState& s) {
  Obj o(w);
  o.f("deployedAt", s.Deployed);
  if (s.ContainerState) {
    w.key("containerStates");
    containerState(w, *s.ContainerState);
  }
  o.omit("instanceID", s.InstanceID);
}

void workflowStep(json::Writer& w, const WorkflowExecutionStep& s) {
  Obj(w)
      .f("name", s.Name)
      .f("status", s.Status)
      .time("startedAt", s.StartedAt)
      .time("finishedAt", s.FinishedAt)
      .payload("input", s.Input)
      .payload("result", s.Result)
      .f("attempts", s.Attempts)
      .omit("lastFailureMessage", s.LastFailureMessage)
      .omit("triggeredBy", s.TriggeredBy);
}

const std::unordered_map<std::type_index, RecordWriter>& writers() {
  static const auto* table = new std::unordered_map<std::type_index, RecordWriter>{
      {typeid(AuditLogEvent),
       [](json::Writer& w, const void* v) {
         const auto& e = as<AuditLogEvent>(v);
         Obj o(w);
         o.f("EntityID", e.EntityID)
             .f("SequenceNr", e.SequenceNr)
             .f("Offset", e.Offset)
             .f("Type", e.Type)
             .f("RequesterID", e.RequesterID);
         if (e.Timestamp)
           o.time("Timestamp", *e.Timestamp);
         else
           o.writer().key("Timestamp"), o.writer().null();
         o.f("Data", e.Data);
       }},
      {typeid(ComponentState),
       [](json::Writer& w, const void* v) {
         const auto& s = as<ComponentState>(v);
         Obj(w)
             .f("componentName", s.ComponentName)
             .f("id", s.ID)
             .f("sequence", s.Sequence)
             .payload("state", s.State)
             .f("stateType", s.StateType)
             .omit("stateDetail", s.StateDetail);
       }},
      {typeid(ConfigContexts),
       [](json::Writer& w, const void* v) {
         json::Codec<std::vector<std::string>>::write(w, as<ConfigContexts>(v).Contexts);
       }},
      {typeid(ConfigValues),
       [](json::Writer& w, const void* v) {
         json::Codec<std::map<std::string, std::string>>::write(w, as<ConfigValues>(v).Values);
       }},
      {typeid(CurrentConfig),
       [](json::Writer& w, const void* v) {
         const auto& c = as<CurrentConfig>(v);
         Obj(w).f("Name", c.Name).f("Values", c.Values);
       }},
      {typeid(DeleteImageResp),
       [](json::Writer& w, const void* v) { Obj(w).f("image", as<DeleteImageResp>(v).Image); }},
      {typeid(DockerCredential),
       [](json::Writer& w, const void* v) {
         const auto& c = as<DockerCredential>(v);
         Obj o(w);
         o.f("secretName", c.SecretName);
         if (c.Secret) o.f("secret", withoutData(*c.Secret));
         o.f("secretStatus", c.SecretStatus)
             .omit("server", c.Server)
             .omit("username", c.Username)
             .omit("email", c.Email);
       }},
      {typeid(EntityID), [](json::Writer& w, const void* v) { w.string(as<EntityID>(v).ID); }},
      {typeid(EventSourcedEvent),
       [](json::Writer& w, const void* v) {
         const auto& e = as<EventSourcedEvent>(v);
         Obj(w)
             .f("componentName", e.ComponentName)
             .f("entityId", e.EntityID)
             .f("sequence", e.Sequence)
             .time("timestamp", e.Timestamp)
             .payload("event", e.Event)
             .f("eventType", e.EventType)
             .omit("eventDetail", e.EventDetail)
             .payload("state", e.State)
             .omit("stateType", e.StateType)
             .omit("stateDetail", e.StateDetail);
       }},
      {typeid(ListImagesResp),
       [](json::Writer& w, const void* v) {
         Obj(w).strings("images", as<ListImagesResp>(v).Images);
       }},
      {typeid(ListTagsResp),
       [](json::Writer& w, const void* v) {
         const auto& t = as<ListTagsResp>(v);
         Obj(w).f("name", t.Name).strings("tags", t.Tags);
       }},
      {typeid(PrintableHostname),
       [](json::Writer& w, const void* v) {
         const auto& h = as<PrintableHostname>(v);
         Obj(w)
             .f("Hostname", h.Hostname)
             .f("IsGenerated", h.IsGenerated)
             .f("Region", h.Region)
             .f("IngressCnameAddress", h.IngressCnameAddress);
       }},
      {typeid(RegionInfo),
       [](json::Writer& w, const void* v) {
         const auto& r = as<RegionInfo>(v);
         Obj(w)
             .f("Provider", r.Provider)
             .f("DataCenter", r.DataCenter)
             .f("Name", r.Name)
             .f("OrgID", r.OrgID)
             .f("OrgName", r.OrgName)
             .f("ContainerRegistryHost", r.ContainerRegistryHost);
       }},
      {typeid(RegisteredTimer),
       [](json::Writer& w, const void* v) {
         const auto& t = as<RegisteredTimer>(v);
         Obj(w)
             .f("name", t.Name)
             .f("componentName", t.ComponentName)
             .f("commandName", t.CommandName)
             .f("whenToRun", t.WhenToRun)
             .payload("payload", t.Payload)
             .omit("payloadDetail", t.PayloadDetail)
             .f("retries", t.Retries)
             .f("maxRetries", t.MaxRetries);
       }},
      {typeid(RepoExistsResp),
       [](json::Writer& w, const void* v) { Obj(w).f("exist", as<RepoExistsResp>(v).Exist); }},
      {typeid(RouteInfo), [](json::Writer& w, const void* v) { routeInfo(w, as<RouteInfo>(v)); }},
      {typeid(ServiceInfo),
       [](json::Writer& w, const void* v) {
         Obj o(w);
         serviceInfoMembers(o, as<ServiceInfo>(v));
       }},
      {typeid(ServiceState),
       [](json::Writer& w, const void* v) { serviceState(w, as<ServiceState>(v)); }},
      {typeid(ServiceAndRouteList),
       [](json::Writer& w, const void* v) {
         const auto& s = as<ServiceAndRouteList>(v);
         Obj o(w);
         serviceInfoMembers(o, s.ServiceInfo);
         o.list("routes", s.Routes, routeInfo);
         if (!s.State.empty()) o.list("state", s.State, serviceState);
       }},
      {typeid(SystemRole),
       [](json::Writer& w, const void* v) { w.string(as<SystemRole>(v).Name); }},
      {typeid(UserSystemRoles),
       [](json::Writer& w, const void* v) {
         const auto& u = as<UserSystemRoles>(v);
         Obj(w)
             .f("UserName", u.UserName)
             .f("FriendlyName", u.FriendlyName)
             .f("Email", u.Email)
             .f("MfaEnabled", u.MfaEnabled)
             .strings("RoleBindings", u.RoleBindings);
       }},
      {typeid(WorkflowExecutionStep),
       [](json::Writer& w, const void* v) { workflowStep(w, as<WorkflowExecutionStep>(v)); }},
      {typeid(WorkflowExecution),
       [](json::Writer& w, const void* v) {
         const auto& e = as<WorkflowExecution>(v);
         Obj o(w);
         o.f("typeId", e.TypeID)
             .f("workflowId", e.WorkflowID)
             .f("status", e.Status)
             .payload("userState", e.UserState)
             .time("startedAt", e.StartedAt)
             .time("finishedAt", e.FinishedAt)
             .omit("timedOutAfter", static_cast<std::int64_t>(e.TimedOutAfter.count()));
         o.list("steps", e.Steps, workflowStep);
       }},
      {typeid(CurrentUser),
       [](json::Writer& w, const void* v) {
         const auto& c = as<CurrentUser>(v);
         Obj(w)
             .plain("user", c.User ? &*c.User : nullptr)
             .plain("token", c.Token ? &*c.Token : nullptr);
       }},
      {typeid(CurrentProject),
       [](json::Writer& w, const void* v) {
         const auto& c = as<CurrentProject>(v);
         Obj(w)
             .plain("project", c.Project ? &*c.Project : nullptr)
             .plain("token", c.Token ? &*c.Token : nullptr);
       }},
      {typeid(config::CachedProject),
       [](json::Writer& w, const void* v) {
         const auto& p = as<config::CachedProject>(v);
         Obj(w)
             .f("ID", p.ID)
             .f("OwnerID", p.OwnerID)
             .f("FriendlyName", p.FriendlyName)
             .f("OwnerFriendlyName", p.OwnerFriendlyName)
             .f("OwnerType", p.OwnerType)
             .f("ExpireDate", config::formatTimestamp(p.ExpireDate));
       }},
      {typeid(config::CachedOrganization),
       [](json::Writer& w, const void* v) {
         const auto& o = as<config::CachedOrganization>(v);
         Obj(w)
             .f("ID", o.ID)
             .f("FriendlyName", o.FriendlyName)
             .f("ExpireDate", config::formatTimestamp(o.ExpireDate));
       }},
      {typeid(std::string), codec<std::string>},
      {typeid(std::map<std::string, std::string>), codec<std::map<std::string, std::string>>},
      {typeid(v1::TovraSecret), secret},
      {typeid(v1::TovraSecretList), secretList},
      {typeid(v1::TovraService), resource<v1::TovraService>},
      {typeid(v1::TovraServiceList), resourceList<v1::TovraServiceList>},
      {typeid(v1::TovraRoute), resource<v1::TovraRoute>},
      {typeid(v1::TovraRouteList), resourceList<v1::TovraRouteList>},
      {typeid(v1::TovraStore), resource<v1::TovraStore>},
      {typeid(v1::TovraStoreList), resourceList<v1::TovraStoreList>},
      {typeid(v1::TovraObservability), resource<v1::TovraObservability>},
      {typeid(v1::TovraObservabilityList), resourceList<v1::TovraObservabilityList>},
      {typeid(v1::ContainerRegistryConfig), resource<v1::ContainerRegistryConfig>},
      {typeid(v1::ContainerRegistryConfigList), resourceList<v1::ContainerRegistryConfigList>},
      {typeid(v1::TovraServiceJwtConfig), codec<v1::TovraServiceJwtConfig>},
      {typeid(v1::TovraObservabilitySpec), codec<v1::TovraObservabilitySpec>},
      {typeid(v1::TovraServiceSpec), codec<v1::TovraServiceSpec>},
      {typeid(v1::TovraRouteSpec), codec<v1::TovraRouteSpec>},
  };
  return *table;
}

}  // namespace

RecordWriter recordWriter(std::type_index type) {
  const auto& table = writers();
  auto it = table.find(type);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace internal
}  // namespace tovra::printer
