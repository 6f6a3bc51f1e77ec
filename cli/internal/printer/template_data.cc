// The records, resources and lists of the program as template data, read
// through their field lists, and the table of the results the printer is
// given; the protocol messages they hold are read in template_messages.cc.
#include "cli/internal/printer/template_data.h"

#include <cxxabi.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records_fields.h"
#include "cli/internal/printer/template_internal.h"
#include "lib/base64/base64.h"
#include "lib/duration/duration.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/route_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/service_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone_fields.h"

namespace tovra::printer::internal {
namespace {

namespace pb = google::protobuf;
namespace gt = gotemplate;
using Presence = k8s::json::Presence;

// The names a field answers to: its own, its JSON key, and that key with a
// capital, which is how templates written against the JSON form named them.
bool spells(std::string_view name, std::string_view own, std::string_view key) {
  // Tried first because it covers the usual spellings without touching single characters of the
  // key.
  if (name == own || name == key) return true;
  // The test for an empty key has to come first, since key[0] is read after it; equal sizes then
  // make name[0] valid too. With the key "instanceID", the name "InstanceID" matches here, while
  // "InstanceId" does not.
  return !key.empty() && name.size() == key.size() && name[0] == upper(key[0]) &&
         name.substr(1) == key.substr(1);
}

// Go's names for C++ types, as %T and error texts show them: the innermost
// namespace and the type ("printer.ServiceState", "v1alpha1.TovraService").
// A template's arguments are no part of a Go name.
std::string goTypeName(std::type_index t) {
  // Taken out first because std::string is an alias: its demangled name is that of the
  // basic_string template, which no Go reader would know.
  if (t == typeid(std::string)) return "string";
  int status = 0;
  // With a null buffer the call allocates the result with malloc, so it is released with free,
  // after its text has been copied into `full`. On failure the mangled name is used instead, and
  // freeing a null pointer does nothing.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string full = status == 0 && name ? name : t.name();
  std::free(name);
  // The cut comes before the search for "::", so that a "::" inside template arguments is not
  // taken for the type's own. Without a '<', find gives npos and the whole name stays.
  full = full.substr(0, full.find('<'));
  std::size_t last = full.rfind("::");
  if (last == std::string::npos) return full;
  // For "tovra::printer::ServiceState", `last` is 14 and `prev` is 5, so `start` is 7 and the
  // result is "printer.ServiceState". With a single namespace there is no `prev`, and the name is
  // taken from its beginning.
  std::size_t prev = full.rfind("::", last - 1);
  std::size_t start = prev == std::string::npos ? 0 : prev + 2;
  return full.substr(start, last - start) + "." + full.substr(last + 2);
}

// Tells goTypeName which container it has. The specializations inherit from ContainerOf<void> to
// get the three flags as false and then hide the one that holds for them; Elem exists in the
// specializations alone.
template <class T>
struct ContainerOf {
  static constexpr bool vector = false, map = false, optional = false;
};
template <class E, class A>
struct ContainerOf<std::vector<E, A>> : ContainerOf<void> {
  static constexpr bool vector = true;
  using Elem = E;
};
// Matches maps with string keys only, as "map[string]" is the one map prefix written below.
template <class V, class C, class A>
struct ContainerOf<std::map<std::string, V, C, A>> : ContainerOf<void> {
  static constexpr bool map = true;
  using Elem = V;
};
template <class E>
struct ContainerOf<std::optional<E>> : ContainerOf<void> {
  static constexpr bool optional = true;
  using Elem = E;
};

// Builds the Go name of a static type, calling itself for element types, so a vector of strings
// gives "[]string". The name is built once per type and kept in a static, which makes it valid to
// return by reference.
template <class T>
const std::string& goTypeName() {
  static const std::string name = [] {
    using C = ContainerOf<T>;
    // The branches have no `else`, so the last return is compiled for each type as well. All
    // compiled returns must therefore have the type std::string, which is why the literals below
    // are wrapped.
    if constexpr (C::vector) return "[]" + goTypeName<typename C::Elem>();
    if constexpr (C::map) return "map[string]" + goTypeName<typename C::Elem>();
    if constexpr (C::optional) return "*" + goTypeName<typename C::Elem>();
    // Messages are named from their schema descriptor, not from their C++ class name.
    if constexpr (std::is_base_of_v<pb::Message, T>) return goMessageName(T::descriptor());
    if constexpr (std::is_same_v<T, std::string>) return std::string("string");
    if constexpr (std::is_same_v<T, bool>) return std::string("bool");
    if constexpr (std::is_same_v<T, std::int32_t>) return std::string("int32");
    if constexpr (std::is_same_v<T, std::int64_t>) return std::string("int64");
    if constexpr (std::is_same_v<T, double>) return std::string("float64");
    if constexpr (std::is_same_v<T, k8s::Bytes>) return std::string("[]uint8");
    if constexpr (std::is_same_v<T, k8s::RawJSON>) return std::string("interface {}");
    // Records and resources end here and get their names from the runtime type.
    return goTypeName(typeid(T));
  }();
  return name;
}

template <class T>
gt::Value toValue(const T& v, const Keep& keep);

// ---- Times: Go prints them in the local zone with their offset and zone.

class TimeData final : public gt::Data {
 public:
  TimeData(Instant t, std::string type) : t_(t), type_(std::move(type)) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::Struct; }
  std::string typeName() const override { return type_; }
  // A time is a struct to the template but has no fields to read; text() is its printed form.
  std::optional<gt::Value> find(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> text() const override { return localTimeString(t_); }

 private:
  Instant t_;
  std::string type_;
};

// `type` is the Go type name to show, because two different Go types share this class: "v1.Time"
// and "time.Time".
gt::Value timeValue(Instant t, std::string type) {
  return gt::Value::Of(std::make_shared<TimeData>(t, std::move(type)));
}

// ---- Lists and maps of C++ values.

template <class T>
class VectorData final : public gt::Data {
 public:
  // Holds a reference to the vector, not a copy. Either `keep` shares ownership of the object that
  // contains the vector, or `keep` is null and the owner of the vector must outlive this value.
  VectorData(const std::vector<T>& v, Keep keep) : v_(v), keep_(std::move(keep)) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::List; }
  std::string typeName() const override { return "[]" + goTypeName<T>(); }
  std::size_t size() const override { return v_.size(); }
  // Elements are converted when they are read, and `keep_` is handed on so that nested values hold
  // the same owner. The index is not checked here and must be below size().
  gt::Value at(std::size_t i) const override { return toValue(v_[i], keep_); }
  std::optional<gt::Value> find(std::string_view) const override { return std::nullopt; }

 private:
  const std::vector<T>& v_;
  Keep keep_;
};

template <class V>
class MapData final : public gt::Data {
 public:
  // Refers to the map under the same lifetime rule as VectorData.
  MapData(const std::map<std::string, V>& m, Keep keep) : m_(m), keep_(std::move(keep)) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::Map; }
  std::string typeName() const override { return "map[string]" + goTypeName<V>(); }
  std::size_t size() const override { return m_.size(); }
  void each(const std::function<bool(std::string_view, const gt::Value&)>& fn) const override {
    // Entries come in key order, as std::map stores them, and the walk ends as soon as `fn`
    // returns false.
    for (const auto& [k, v] : m_)
      if (!fn(k, toValue(v, keep_))) return;
  }
  std::optional<gt::Value> find(std::string_view key) const override {
    // The map compares with std::less<std::string>, which cannot look up a string_view, hence the
    // temporary string.
    auto it = m_.find(std::string(key));
    if (it == m_.end()) return std::nullopt;
    return toValue(it->second, keep_);
  }

 private:
  const std::map<std::string, V>& m_;
  Keep keep_;
};

// ---- Records and resources, through their field lists.

// A member that Go embeds: the resources' object and list metadata, whose
// fields a resource answers to as its own.
template <class F>
constexpr bool isEmbeddedMeta =
    std::is_same_v<F, k8s::ObjectMeta> || std::is_same_v<F, k8s::ListMeta>;
// Meaningful just for the types isEmbeddedMeta accepts; any other type would come out as
// "ListMeta".
template <class F>
constexpr std::string_view embeddedName() {
  return std::is_same_v<F, k8s::ObjectMeta> ? "ObjectMeta" : "ListMeta";
}

// Finds the field that `name` spells.
struct Finder {
  // A visitor for fields(), which calls it with the fields of a record. The form with two names
  // serves types whose fields have a name of their own; the form with a key alone derives the Go
  // name from that key. Call result() after the walk, since it also searches the embedded records.
  std::string_view name;
  const Keep& keep;
  std::optional<gt::Value> found;
  // Embedded records, searched when no field of the record itself matches.
  std::vector<std::function<std::optional<gt::Value>()>> promoted;

  // The first match wins, and no other field is converted.
  template <class F>
  void operator()(std::string_view own, std::string_view key, const F& f, Presence) {
    if (!found && spells(name, own, key)) found = toValue(f, keep);
  }
  // The embedded record answers to its own name at once, but its fields are put off until the
  // outer record's fields have all been seen. An outer field thus hides an embedded one of the
  // same name, as in Go.
  template <class R>
  void embedded(std::string_view own, const R& r) {
    if (!found && name == own) found = toValue(r, keep);
    promote(r);
  }
  template <class F>
  void operator()(std::string_view key, F& f, Presence p) {
    // Metadata answers to "ObjectMeta" or "ListMeta", to its JSON key in both spellings, and
    // through promotion with its single fields. For the key "metadata" that allows
    // `.ObjectMeta.Name`, `.Metadata.Name`, `.metadata.name` and `.Name`.
    if constexpr (isEmbeddedMeta<F>) {
      embedded(embeddedName<F>(), f);
      if (!found && spells(name, key, key)) found = toValue(f, keep);
    } else {
      // goName changes the case of letters but never the length, so names of another length are
      // ruled out here before a string is built for the comparison.
      if (found || name.size() != key.size()) return;
      // Both tests are needed: for the key "uid", spells() accepts "uid" and "Uid", and goName()
      // adds "UID".
      if (spells(name, key, key) || name == goName(key)) found = toValue(f, keep);
    }
    (void)p;
  }
  // Inlined fields are visited by this same finder, so they rank with the record's own fields and
  // not behind them as promoted ones do.
  template <class S>
  void inlined(S& s) {
    fields(*this, s);
  }

  template <class R>
  void promote(const R& r) {
    // The closure holds `this` and a reference to the record, so it must run while both are in
    // place; RecordData::find calls result() before its finder goes away.
    promoted.push_back([this, &r]() -> std::optional<gt::Value> {
      // The inner finder has its own list of embedded records, so deeper levels are searched too,
      // after the level above them.
      Finder inner{name, keep, std::nullopt, {}};
      // The field lists take a mutable reference; the cast serves that signature, and the finder
      // itself only reads.
      fields(inner, const_cast<R&>(r));
      return inner.result();
    });
  }
  // Runs the postponed searches in declared order and stops at the first hit. Nothing runs when
  // the record itself had the field.
  std::optional<gt::Value> result() {
    for (auto& p : promoted) {
      if (found) break;
      found = p();
    }
    return found;
  }
};

// Hands every field to `fn` under its own name, in declared order.
struct Lister {
  // Held by reference, so a lister must not outlive the each() call that made it.
  const std::function<bool(std::string_view, const gt::Value&)>& fn;
  const Keep& keep;
  // Turns false when `fn` asks to stop. The walk through fields() still goes on, but the remaining
  // fields are neither converted nor handed out.
  bool more = true;

  template <class F>
  void operator()(std::string_view own, std::string_view, const F& f, Presence) {
    if (more) more = fn(own, toValue(f, keep));
  }
  // An embedded record is handed out as one nested value under its name, whereas inlined() below
  // spreads its fields among the outer ones.
  template <class R>
  void embedded(std::string_view own, const R& r) {
    if (more) more = fn(own, toValue(r, keep));
  }
  template <class F>
  void operator()(std::string_view key, F& f, Presence) {
    if (!more) return;
    if constexpr (isEmbeddedMeta<F>)
      more = fn(embeddedName<F>(), toValue(f, keep));
    else
      more = fn(goName(key), toValue(f, keep));
  }
  template <class S>
  void inlined(S& s) {
    fields(*this, s);
  }
};

template <class T>
class RecordData final : public gt::Data {
 public:
  // `nil` marks a record that stands for an absent one. `r` must still refer to a real object,
  // since the fields are read from it either way.
  RecordData(const T& r, Keep keep, bool nil) : r_(r), keep_(std::move(keep)), nil_(nil) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::Struct; }
  // An absent record is named as a pointer, such as "*printer.RegionInfo", and a present one
  // without the star.
  std::string typeName() const override { return (nil_ ? "*" : "") + goTypeName<T>(); }
  void each(const std::function<bool(std::string_view, const gt::Value&)>& fn) const override {
    Lister l{fn, keep_};
    fields(l, const_cast<T&>(r_));
  }
  std::optional<gt::Value> find(std::string_view name) const override {
    // A new finder for each lookup keeps the record data unchanged, so one value can be read many
    // times.
    Finder f{name, keep_, std::nullopt, {}};
    fields(f, const_cast<T&>(r_));
    return f.result();
  }
  bool isNil() const override { return nil_; }

 private:
  const T& r_;
  Keep keep_;
  bool nil_;
};

// ---- Any C++ value the records and resources hold.

template <class T>
constexpr bool isStruct = Record<T> || std::is_base_of_v<pb::Message, T> ||
                          requires(Finder& f, T& r) {
  // Resource types qualify by this clause: whatever fields() can visit with a Finder counts as a
  // struct.
  fields(f, r);
};

// The value of an absent T: an empty list, a struct that points nowhere, or
// a pointer that points nowhere.
template <class T>
gt::Value absentValue() {
  if constexpr (IsVector<T>::value) {
    // Static because VectorData keeps a reference; a local vector would be gone when the value is
    // read. The same holds for `zero` below.
    static const T empty;
    return toValue(empty, nullptr);
  } else if constexpr (std::is_base_of_v<pb::Message, T>) {
    // The default instance provides the schema, so fields of an absent message can still be looked
    // up and read as zero.
    return messageValue(T::default_instance(), true, nullptr);
  } else if constexpr (isStruct<T>) {
    static const T zero{};
    return gt::Value::Of(std::make_shared<RecordData<T>>(zero, nullptr, true));
  } else {
    // Left for scalars and the like: an unset optional number prints as <nil> and not as 0.
    return gt::Value::NilPointer();
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// Picks the form of a value by its static type, and the order of the branches matters: the special
// types have to come before the general ones. Lists, maps and records are wrapped by reference, so
// `v` must live as long as the result unless `keep` holds its owner.
template <class T>
gt::Value toValue(const T& v, const Keep& keep) {
  if constexpr (std::is_same_v<T, std::string>) {
    return gt::Value::OfString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool and uint64_t are tested ahead of std::is_integral, which is true for both and would
    // show a bool as a number.
    return gt::Value::OfBool(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return gt::Value::OfUint(v);
  } else if constexpr (std::is_integral_v<T>) {
    return gt::Value::OfInt(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return gt::Value::OfFloat(v);
  } else if constexpr (std::is_same_v<T, k8s::Time>) {
    // This time type is read in whole seconds, so the nanoseconds are zero.
    return timeValue({v.seconds().time_since_epoch().count(), 0}, "v1.Time");
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return timeValue({v.seconds, v.nanos}, "time.Time");
  } else if constexpr (std::is_same_v<T, config::Time>) {
    TimePoint t = TimePoint::from(v);
    return timeValue({t.seconds, t.nanos}, "time.Time");
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    // Carries the count and the text together: 90 seconds print as "1m30s" and, with %d, as
    // 90000000000.
    return gt::Value::OfNamedInt(v.count(), duration::Format(v));
  } else if constexpr (std::is_same_v<T, k8s::Duration>) {
    return gt::Value::OfNamedInt(v.value.count(), duration::Format(v.value));
  } else if constexpr (std::is_same_v<T, Payload>) {
    // Text is shown as it is and raw bytes in base64, so the bytes 1 and 2 read as "AQI=". A
    // payload that holds neither gives the empty value, printed as <no value>.
    if (const auto* text = std::get_if<std::string>(&v.value)) return gt::Value::OfString(*text);
    if (const auto* raw = std::get_if<k8s::Bytes>(&v.value))
      return gt::Value::OfString(base64::Encode(raw->str()));
    return gt::Value();
  } else if constexpr (std::is_same_v<T, k8s::Bytes>) {
    return gt::Value::OfString(base64::Encode(v.str()));
  } else if constexpr (std::is_same_v<T, k8s::RawJSON>) {
    try {
      // Parsed so that templates can reach into the document, as in `.Data.amount.value`. Text
      // that does not parse is shown as a plain string and does not fail the template.
      return gt::Value::OfJSON(nlohmann::json::parse(v.text));
    } catch (const nlohmann::json::exception&) {
      return gt::Value::OfString(v.text);
    }
  } else if constexpr (IsOptional<T>::value) {
    // A present optional reads as its content, with no pointer in between.
    if (v) return toValue(*v, keep);
    return absentValue<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return gt::Value::Of(std::make_shared<VectorData<typename T::value_type>>(v, keep));
  } else if constexpr (IsMap<T>::value) {
    return gt::Value::Of(std::make_shared<MapData<typename T::mapped_type>>(v, keep));
  } else if constexpr (std::is_base_of_v<pb::Message, T>) {
    return messageValue(v, false, keep);
  } else if constexpr (std::is_same_v<T, v1::TovraSecret>) {
    // Secret values never reach the output: the template reads a copy without them.
    auto copy = std::make_shared<v1::TovraSecret>(withoutData(v));
    // The record data refers to `*copy`, so `copy` is passed as its keeper; without that the
    // reference would dangle once this function returns. The caller's `keep` is not needed, as
    // nothing refers to `v` any more. This branch must stay ahead of the general one below, which
    // would expose the data.
    return gt::Value::Of(std::make_shared<RecordData<v1::TovraSecret>>(*copy, copy, false));
  } else {
    // A new field type that no branch covers stops the build here.
    static_assert(isStruct<T>, "a type without fields for templates");
    return gt::Value::Of(std::make_shared<RecordData<T>>(v, keep, false));
  }
}

// ---- The result itself.

using Converter = gt::Value (*)(const void* value);  // null: absent

// `p` has to point to a T, which holds as long as it comes from a result whose type selected this
// converter. The null keeper means that the result must outlive the template data.
template <class T>
gt::Value convert(const void* p) {
  if (!p) return absentValue<T>();
  return toValue(*static_cast<const T*>(p), nullptr);
}

// Records whose JSON form stands for the record: the values of `config list`
// answer to their keys as well as to `.Values`.
class ConfigValuesData final : public gt::Data {
 public:
  explicit ConfigValuesData(const ConfigValues& c) : c_(c) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::Map; }
  std::string typeName() const override { return goTypeName<ConfigValues>(); }
  std::size_t size() const override { return c_.Values.size(); }
  void each(const std::function<bool(std::string_view, const gt::Value&)>& fn) const override {
    // values() returns a temporary, which lives to the end of the full expression and so through
    // the whole call.
    values().data()->each(fn);
  }
  std::optional<gt::Value> find(std::string_view key) const override {
    return values().data()->find(key);
  }
  // Only field() knows "Values", and it takes precedence over an entry of that name. find() and
  // each() deal with the entries alone, so a range over the data never yields "Values".
  std::optional<gt::Value> field(std::string_view key) const override {
    if (key == "Values") return values();
    return find(key);
  }

 private:
  gt::Value values() const { return toValue(c_.Values, nullptr); }
  const ConfigValues& c_;
};

// How templates see a `T` of the written types.
template <class T>
Converter converterOf() {
  if constexpr (std::is_same_v<T, ConfigValues>) {
    return [](const void* p) {
      // Stands in for an absent result. It is static, and both arms of the conditional are lvalues
      // of one type, so no temporary is made that the stored reference could outlive.
      static const ConfigValues none;
      return gt::Value::Of(
          std::make_shared<ConfigValuesData>(p ? *static_cast<const ConfigValues*>(p) : none));
    };
  } else if constexpr (std::is_same_v<T, EntityID>) {
    return [](const void* p) {
      // An EntityID reads as its bare ID, so `{{range .Items}}{{.}}` prints the IDs; SystemRole
      // does the same with its name.
      return p ? gt::Value::OfString(static_cast<const EntityID*>(p)->ID) : gt::Value::NilPointer();
    };
  } else if constexpr (std::is_same_v<T, SystemRole>) {
    return [](const void* p) {
      return p ? gt::Value::OfString(static_cast<const SystemRole*>(p)->Name)
               : gt::Value::NilPointer();
    };
  } else {
    return convert<T>;
  }
}

template <class... T>
const std::unordered_map<std::type_index, Converter>* tableOf(TypeList<T...>) {
  // One entry for each type in the list. The table is never deleted, so it can still be read while
  // static objects are being destroyed.
  return new std::unordered_map<std::type_index, Converter>{{typeid(T), converterOf<T>()}...};
}

const std::unordered_map<std::type_index, Converter>& converters() {
  static const auto* table = tableOf(WrittenTypes{});
  return *table;
}

// A list of results.
class ResultList final : public gt::Data {
 public:
  ResultList(const Value& v, Converter c) : v_(v), c_(c) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::List; }
  std::string typeName() const override {
    // Messages are named through their prototype, which works for an empty list as well.
    if (const pb::Message* m = v_.prototype()) return "[]" + goMessageName(m->GetDescriptor());
    return "[]" + goTypeName(v_.type());
  }
  std::size_t size() const override { return v_.size(); }
  gt::Value at(std::size_t i) const override {
    // The message test has to come first: `c_` is null for a message type without a table entry,
    // and templateData lets a null converter through for messages alone.
    if (const pb::Message* m = v_.message(v_.at(i))) return messageValue(*m, false, nullptr);
    return c_(v_.at(i));
  }
  std::optional<gt::Value> find(std::string_view) const override { return std::nullopt; }

 private:
  Value v_;
  Converter c_;
};

// Go's map[string]interface{}{"Items": list}, which templates over lists see.
class Items final : public gt::Data {
 public:
  explicit Items(gt::Value list) : list_(std::move(list)) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::Map; }
  std::string typeName() const override { return "map[string]interface {}"; }
  std::size_t size() const override { return 1; }
  void each(const std::function<bool(std::string_view, const gt::Value&)>& fn) const override {
    // There is a single entry, so the answer of `fn` makes no difference.
    fn("Items", list_);
  }
  std::optional<gt::Value> find(std::string_view key) const override {
    if (key == "Items") return list_;
    return std::nullopt;
  }

 private:
  gt::Value list_;
};

// What a template reads of a result: its strings, map keys and text forms escaped as the text
// form escapes them (escapeAllControls), so that what a peer wrote can neither drive the terminal
// nor start a line of its own. What the template writes itself is not read through here.
class EscapedData final : public gt::Data {
 public:
  // Wraps the data and escapes on reading, sharing ownership of what it wraps. Children are
  // wrapped as they are handed out, which carries the escaping to any depth.
  explicit EscapedData(std::shared_ptr<const gt::Data> inner) : inner_(std::move(inner)) {}
  gt::Value::Kind kind() const override { return inner_->kind(); }
  std::string typeName() const override { return inner_->typeName(); }
  std::size_t size() const override { return inner_->size(); }
  gt::Value at(std::size_t i) const override { return escapedData(inner_->at(i)); }
  void each(const std::function<bool(std::string_view, const gt::Value&)>& fn) const override {
    inner_->each([&](std::string_view key, const gt::Value& v) {
      // The answer of `fn` is passed back, so stopping early still works through the wrapper.
      return fn(escapeAllControls(key), escapedData(v));
    });
  }
  std::optional<gt::Value> find(std::string_view key) const override {
    // The key goes to the inner data as the template spells it; the escaping applies to the value
    // found.
    return escaped(inner_->find(key));
  }
  std::optional<gt::Value> field(std::string_view key) const override {
    // Forwarded separately from find(), because ConfigValuesData answers to a name here that it
    // does not know there.
    return escaped(inner_->field(key));
  }
  bool isNil() const override { return inner_->isNil(); }
  std::optional<std::string> text() const override {
    std::optional<std::string> t = inner_->text();
    if (t) *t = escapeAllControls(*t);
    return t;
  }

 private:
  static std::optional<gt::Value> escaped(std::optional<gt::Value> v) {
    if (v) *v = escapedData(*v);
    return v;
  }
  std::shared_ptr<const gt::Data> inner_;
};

}  // namespace

std::string goName(std::string_view key) {
  // In small letters, because words are lowered before the search. Digits belong to a word, so
  // "utf8" can match.
  static constexpr std::string_view kInitialisms[] = {
      "acl",   "api", "ascii", "cpu",  "css", "dns",  "eof",  "guid", "html", "http",
      "https", "id",  "ip",    "json", "lhs", "qps",  "ram",  "rhs",  "rpc",  "sla",
      "smtp",  "sql", "ssh",   "tcp",  "tls", "ttl",  "udp",  "ui",   "uid",  "uuid",
      "uri",   "url", "utf8",  "vm",   "xml", "xmpp", "xsrf", "xss"};
  std::string out;
  std::size_t i = 0;
  while (i < key.size()) {
    // A word: a run of capitals (an initialism), or a letter and the small
    // letters and digits that follow it.
    std::size_t j = i + 1;
    // For "containerID", the first word runs up to the "I" and becomes "Container"; "ID" is a run
    // of capitals and stays, giving "ContainerID". A lone capital, as in "Usage", takes the other
    // branch.
    if (isUpper(key[i]) && j < key.size() && isUpper(key[j])) {
      while (j < key.size() && isUpper(key[j])) ++j;
      // A run has at least two capitals, so a word is left after the step back and the loop always
      // advances.
      if (j < key.size() && key[j] >= 'a' && key[j] <= 'z') --j;  // "HTTPServer": "HTTP", "Server"
    } else {
      while (j < key.size() && !isUpper(key[j])) ++j;
    }
    std::string word(key.substr(i, j - i));
    std::string lower = word;
    for (char& c : lower)
      if (isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    bool initialism = std::find(std::begin(kInitialisms), std::end(kInitialisms), lower) !=
                      std::end(kInitialisms);
    if (initialism) {
      for (char& c : word) c = upper(c);
    } else {
      // Other letters keep their case: "fieldsV1" splits into "fields" and "V1" and gives
      // "FieldsV1".
      word[0] = upper(word[0]);
    }
    out += word;
    i = j;
  }
  return out;
}

gt::Value escapedData(const gt::Value& v) {
  // Strings are escaped at once, while containers are wrapped and escaped as they are read.
  switch (v.kind()) {
    case gt::Value::Kind::String:
      return gt::Value::OfString(escapeAllControls(v.asString()));
    case gt::Value::Kind::List:
    case gt::Value::Kind::Map:
    case gt::Value::Kind::Struct:
      return gt::Value::Of(std::make_shared<EscapedData>(v.shared()));
    default:
      // Numbers, booleans, nil; a named integer's name is the program's own.
      return v;
  }
}

base::Result<gt::Value> templateData(const Value& v) {
  if (v.shape() == Value::Shape::None) return gt::Value::Nil();
  auto it = converters().find(v.type());
  // A missing converter is no failure yet, since messages are handled without one.
  Converter c = it == converters().end() ? nullptr : it->second;
  if (!c && !v.isMessage()) {
    // Another resource kind: its JSON form.
    std::string text = TRY(toJSON(v));
    gt::Value doc = gt::Value::OfJSON(nlohmann::json::parse(text));
    // The parsed array is wrapped as well, so `.Items` works for these kinds as for the others.
    return v.isList() ? gt::Value::Of(std::make_shared<Items>(doc)) : doc;
  }
  if (v.isList())
    return gt::Value::Of(
        std::make_shared<Items>(gt::Value::Of(std::make_shared<ResultList>(v, c))));
  if (v.isMessage()) {
    // The prototype gives an absent message its type, so its known fields read as zero and unknown
    // names still fail.
    if (v.absent()) return messageValue(*v.prototype(), true, nullptr);
    return messageValue(*v.message(v.get()), false, nullptr);
  }
  // `c` cannot be null here, as a type with no converter that is not a message has returned above.
  // An absent result reaches the converter as a null pointer.
  return c(v.get());
}

}  // namespace tovra::printer::internal
