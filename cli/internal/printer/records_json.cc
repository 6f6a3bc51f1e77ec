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
#include "operators/deployment/apis/tovra/v1alpha1/tombstone_fields.h"

namespace tovra::printer {

// Writes a value known only by its runtime type and a void pointer as JSON. recordWriter looks the
// type up in a table built on first use, where writerOf has picked a function for the types in
// WrittenTypes; that function casts the pointer back, so it must be given exactly the type that
// was looked up. Resources and secrets go to their codecs as trimmed copies, while records are
// walked field by field through Members, which calls write, which makes a new Members for each
// nested record. The functions outside internal convert time points and shorten component service
// names.
TimePoint TimePoint::from(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t n = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before the epoch leaves a negative remainder. For -1
  // ns, s is 0 and n is -1; the step turns them into -1 and 999999999, keeping nanos within 0 to
  // 999999999.
  if (n < 0) s -= 1, n += 1'000'000'000;
  return {s, static_cast<std::int32_t>(n)};
}

// The cast to the clock's own duration drops any digits finer than the clock's tick, rounding
// toward zero, so a round trip through from is exact only for times the clock can hold.
std::chrono::system_clock::time_point TimePoint::timePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Only a whole-name match is shortened; an unknown service name comes back unchanged, so a
// component kind absent from the list shows its full name.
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
  // The argument is const and stays the caller's, so the clearing is done on a full copy. The data
  // container is emptied rather than its entries masked.
  v1::TovraSecret copy = s;
  copy.spec.data.clear();
  copy.objectMeta.managedFields.clear();
  return copy;
}

// Text is written as it stands and raw bytes as base64, both as JSON strings, so the output does
// not tell a reader which of the two it was. A payload holding neither becomes null.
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

// The cast is unchecked: v must point to a T, which holds when the function was found under
// typeid(T).
template <class T>
void codec(json::Writer& w, const void* v) {
  json::Codec<T>::write(w, *static_cast<const T*>(v));
}

template <class R>
void resource(json::Writer& w, const void* v) {
  // The managed fields are dropped from a copy because v is const and may still be in use by the
  // caller.
  R copy = *static_cast<const R*>(v);
  copy.objectMeta.managedFields.clear();
  json::Codec<R>::write(w, copy);
}

template <class L>
void resourceList(json::Writer& w, const void* v) {
  L copy = *static_cast<const L*>(v);
  // An unset items is left unset rather than made an empty list, so the codec still sees the
  // difference.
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
  // Decides only about fields marked omitEmpty, since Members tests that mark first.
  if constexpr (std::is_same_v<F, TimePoint>) {
    return false;  // a time point is written also where empty values are left out
  } else if constexpr (std::is_same_v<F, Payload>) {
    return f.absent();
  } else if constexpr (std::is_same_v<F, std::chrono::nanoseconds>) {
    return f.count() == 0;
  } else if constexpr (IsVector<F>::value) {
    return f.empty();
  } else if constexpr (Record<F>) {
    // A nested record is kept even when all its own fields are empty, so its key appears with an
    // object that may have no members.
    return false;
  } else {
    return json::Codec<F>::empty(f);
  }
}

// Declared ahead because Members calls write for its fields and write uses Members for records;
// the two recurse into each other.
template <class F>
void write(json::Writer& w, const F& f);

// Writes a record's fields as members, under their JSON keys.
struct Members {
  json::Writer& w;
  template <class F>
  void operator()(std::string_view, std::string_view key, const F& f, json::Presence p) {
    // The test comes before the key is written, so a skipped field leaves neither key nor value
    // behind.
    if (p == omitEmpty && isEmpty(f)) return;
    w.key(key);
    write(w, f);
  }
  template <class R>
  void embedded(std::string_view, const R& r) {
    // No object is begun here, so an embedded record's fields become members of the enclosing
    // object instead of sitting under a key of their own.
    fields(*this, r);
  }
};

// The first matching branch wins, so the exact types come before the general shapes such as
// vectors and records. The branch for secrets matters for a secret held inside a record: without
// it the value would reach the last branch with its data still in place.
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
    // At least one item exists here, so this function does not write an empty array itself.
    w.beginArray();
    for (const auto& item : f) write(w, item);
    w.endArray();
  } else if constexpr (requires { f.has_value(); }) {
    if (!f) return w.null();
    // The held value goes back through write, so an optional time or secret gets the same
    // treatment as a plain one.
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

template <class T, class List>
inline constexpr bool isOneOf = false;
// Unpacks the TypeList and compares T with each member; an empty list gives false.
template <class T, class... U>
inline constexpr bool isOneOf<T, TypeList<U...>> = (std::is_same_v<T, U> || ...);

using Resources = TypeList<v1::TovraService, v1::TovraRoute, v1::TovraStore, v1::TovraObservability,
                           v1::ContainerRegistryConfig>;
using ResourceLists = TypeList<v1::TovraServiceList, v1::TovraRouteList, v1::TovraStoreList,
                               v1::TovraObservabilityList, v1::ContainerRegistryConfigList>;
// Written as the object writes itself.
using OwnForm = TypeList<v1::TovraServiceTombstone, v1::TovraServiceTombstoneList,
                         v1::TovraStoreTombstone, v1::TovraStoreTombstoneList>;
using Codecs = TypeList<std::string, std::map<std::string, std::string>, v1::TovraServiceJWTConfig,
                        v1::TovraObservabilitySpec, v1::TovraServiceSpec, v1::TovraRouteSpec>;

// How JSON writes a `T` of the written types; null where the value's own form serves.
template <class T>
RecordWriter writerOf() {
  // The choice is made at compile time, once for each T that tableOf passes in.
  if constexpr (std::is_same_v<T, ConfigContexts>) {
    // The two config records stand for their list and map alone.
    return [](json::Writer& w, const void* v) {
      json::Codec<std::vector<std::string>>::write(w, as<ConfigContexts>(v).Contexts);
    };
  } else if constexpr (std::is_same_v<T, ConfigValues>) {
    return [](json::Writer& w, const void* v) {
      json::Codec<std::map<std::string, std::string>>::write(w, as<ConfigValues>(v).Values);
    };
  } else if constexpr (std::is_same_v<T, EntityID>) {
    return [](json::Writer& w, const void* v) { w.string(as<EntityID>(v).ID); };
  } else if constexpr (std::is_same_v<T, SystemRole>) {
    return [](json::Writer& w, const void* v) { w.string(as<SystemRole>(v).Name); };
  } else if constexpr (std::is_same_v<T, v1::TovraSecret>) {
    return secret;
  } else if constexpr (std::is_same_v<T, v1::TovraSecretList>) {
    return secretList;
  } else if constexpr (isOneOf<T, Resources>) {
    return resource<T>;
  } else if constexpr (isOneOf<T, ResourceLists>) {
    return resourceList<T>;
  } else if constexpr (isOneOf<T, OwnForm>) {
    // No table entry results from this null, so recordWriter returns null for these types as it
    // does for unknown ones.
    return nullptr;
  } else if constexpr (isOneOf<T, Codecs>) {
    return codec<T>;
  } else {
    // The condition depends on T, so it is checked only for a type that no branch above took.
    // Adding a type without fields to WrittenTypes therefore fails to build until it gets a branch
    // or a place in one of the lists.
    static_assert(Record<T>, "a type without fields: say here how JSON writes it");
    return [](json::Writer& w, const void* v) { write(w, as<T>(v)); };
  }
}

template <class... T>
const std::unordered_map<std::type_index, RecordWriter>* tableOf(TypeList<T...>) {
  // Allocated once and not freed, so the table remains usable while other static objects are being
  // destroyed.
  auto* table = new std::unordered_map<std::type_index, RecordWriter>;
  (
      [&] {
        if (RecordWriter w = writerOf<T>()) table->emplace(typeid(T), w);
      }(),
      ...);
  return table;
}

const std::unordered_map<std::type_index, RecordWriter>& writers() {
  // Built on the first call; the language makes this initialization happen once even when several
  // threads arrive together.
  static const auto* table = tableOf(WrittenTypes{});
  return *table;
}

}  // namespace

// Null means either that the type is not in WrittenTypes or that the object writes its own form,
// so a caller has to test the result before calling it.
RecordWriter recordWriter(std::type_index type) {
  const auto& table = writers();
  auto it = table.find(type);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace internal
}  // namespace tovra::printer
