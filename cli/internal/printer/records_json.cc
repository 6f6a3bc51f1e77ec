// The JSON form of the printer's records and of the resources and plain types
// it prints, through the object model's compact writer.
#include <unordered_map>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/records_fields.h"
#include "lib/base64/base64.h"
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

// Secret values never reach the output, whoever asks for them.
v1::TovraSecret withoutData(const v1::TovraSecret& s) {
  v1::TovraSecret copy = s;
  copy.spec.data.clear();
  copy.objectMeta.managedFields.clear();
  return copy;
}

void writePayload(k8s::json::Writer& w, const Payload& p) {
  if (const auto* text = std::get_if<std::string>(&p.value))
    w.string(*text);
  else if (const auto* raw = std::get_if<k8s::Bytes>(&p.value))
    w.string(base64::Encode(raw->str()));
  else
    w.null();
}

namespace {

namespace json = k8s::json;

template <class T>
void codec(json::Writer& w, const void* v) {
  json::Codec<T>::write(w, *static_cast<const T*>(v));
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

// Whether a record leaves a field marked omit-if-empty out.
template <class F>
bool isEmpty(const F& f) {
  if constexpr (std::is_same_v<F, TimePoint>) {
    return false;  // a time point is written also where empty values are left out
  } else if constexpr (std::is_same_v<F, Payload>) {
    return f.absent();
  } else if constexpr (std::is_same_v<F, std::chrono::nanoseconds>) {
    return f.count() == 0;
  } else if constexpr (IsVector<F>::value) {
    return f.empty();
  } else if constexpr (Record<F>) {
    return false;
  } else {
    return json::Codec<F>::empty(f);
  }
}

template <class F>
void write(json::Writer& w, const F& f);

// Writes a record's fields as members, under their JSON keys.
struct Members {
  json::Writer& w;
  template <class F>
  void operator()(std::string_view, std::string_view key, const F& f, json::Presence p) {
    if (p == omitEmpty && isEmpty(f)) return;
    w.key(key);
    write(w, f);
  }
  template <class R>
  void embedded(std::string_view, const R& r) {
    fields(*this, r);
  }
};

template <class F>
void write(json::Writer& w, const F& f) {
  if constexpr (std::is_same_v<F, TimePoint>) {
    w.string(rfc3339Nano({f.seconds, f.nanos}));
  } else if constexpr (std::is_same_v<F, Payload>) {
    writePayload(w, f);
  } else if constexpr (std::is_same_v<F, std::chrono::nanoseconds>) {
    w.integer(static_cast<std::int64_t>(f.count()));
  } else if constexpr (std::is_same_v<F, config::Time>) {
    w.string(config::formatTimestamp(f));
  } else if constexpr (std::is_same_v<F, v1::TovraSecret>) {
    json::Codec<v1::TovraSecret>::write(w, withoutData(f));
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, F>) {
    writePlainMessage(w, f);
  } else if constexpr (IsVector<F>::value) {
    // A list that was never filled is null, as the records' lists are.
    if (f.empty()) return w.null();
    w.beginArray();
    for (const auto& item : f) write(w, item);
    w.endArray();
  } else if constexpr (requires { f.has_value(); }) {
    if (!f) return w.null();
    write(w, *f);
  } else if constexpr (Record<F>) {
    w.beginObject();
    Members m{w};
    fields(m, f);
    w.endObject();
  } else {
    json::Codec<F>::write(w, f);
  }
}

template <class R>
std::pair<std::type_index, RecordWriter> record() {
  return {typeid(R), [](json::Writer& w, const void* v) { write(w, as<R>(v)); }};
}

const std::unordered_map<std::type_index, RecordWriter>& writers() {
  static const auto* table = new std::unordered_map<std::type_index, RecordWriter>{
      record<AuditLogEvent>(),
      record<ComponentState>(),
      // The two config records stand for their list and map alone.
      {typeid(ConfigContexts),
       [](json::Writer& w, const void* v) {
         json::Codec<std::vector<std::string>>::write(w, as<ConfigContexts>(v).Contexts);
       }},
      {typeid(ConfigValues),
       [](json::Writer& w, const void* v) {
         json::Codec<std::map<std::string, std::string>>::write(w, as<ConfigValues>(v).Values);
       }},
      record<CurrentConfig>(),
      record<DeleteImageResp>(),
      record<DockerCredential>(),
      {typeid(EntityID), [](json::Writer& w, const void* v) { w.string(as<EntityID>(v).ID); }},
      record<EventSourcedEvent>(),
      record<ListImagesResp>(),
      record<ListTagsResp>(),
      record<ListQuickstartResp>(),
      record<Quickstart>(),
      record<PrintableHostname>(),
      record<RegionInfo>(),
      record<RegisteredTimer>(),
      record<RepoExistsResp>(),
      record<RouteInfo>(),
      record<ServiceInfo>(),
      record<ServiceState>(),
      record<ServiceAndRouteList>(),
      {typeid(SystemRole),
       [](json::Writer& w, const void* v) { w.string(as<SystemRole>(v).Name); }},
      record<UserSystemRoles>(),
      record<WorkflowExecutionStep>(),
      record<WorkflowExecution>(),
      record<CurrentUser>(),
      record<CurrentProject>(),
      record<config::CachedProject>(),
      record<config::CachedOrganization>(),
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
