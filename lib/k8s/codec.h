// The machinery behind k8s::toJSON and k8s::fromJSON. Include it only in the .cc file that
// defines a record's fields and instantiates its codec:
//
//   template <class V>
//   void fields(V& v, TovraContainer& s) {
//     v("name", s.name, json::always);
//     v("env", s.env, json::omitEmpty);
//   }
//   ...
//   K8S_JSON_CODEC(tovra::deployment::v1alpha1::TovraContainer)
//
// `fields` lists a record's fields in declared order with their JSON keys and presence; one
// list serves writing, reading and the key check of strict reading. Writing passes the record
// through the same non-const signature but never changes it.
#pragma once

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.h"
#include "lib/base64/base64.h"
#include "lib/duration/duration.h"
#include "lib/k8s/json.h"
#include "lib/k8s/json_value.h"
#include "lib/k8s/meta.h"

namespace k8s::json {

enum class Presence { always, omitEmpty };
// Always written: an empty text as "", zero as 0, false as false, an absent value as null.
inline constexpr Presence always = Presence::always;
// Left out when empty: "", 0, false, an absent value, a list or map without entries.
inline constexpr Presence omitEmpty = Presence::omitEmpty;

class Reader {
 public:
  explicit Reader(const DecodeOptions& options) : options_(options) {}

  const DecodeOptions& options() const { return options_; }
  bool failed() const { return err_.has_value(); }
  base::Error takeError() { return std::move(*err_); }

  void enterField(std::string_view key) { path_.push_back({key, 0, Step::kField}); }
  void enterIndex(std::size_t i) { path_.push_back({{}, i, Step::kIndex}); }
  void enterKey(std::string_view key) { path_.push_back({key, 0, Step::kKey}); }
  void leave() { path_.pop_back(); }

  void typeError(const Value& v, std::string_view type);
  void fail(std::string_view problem);
  // Counts `count` items of `each` bytes against the options' bound on what a document's
  // lists and maps take; false, with the error set, past it.
  bool charge(std::size_t count, std::size_t each, std::string_view items);
  // A problem with a key of the current object, named by its path.
  void keyError(std::string_view problem, std::string_view key);

 private:
  struct Step {
    std::string_view key;
    std::size_t index;
    enum { kField, kIndex, kKey } kind;
  };
  std::string pathText() const;
  void set(std::string text) {
    if (!err_) err_ = base::Error(std::move(text));
  }

  const DecodeOptions& options_;
  std::size_t recordBytes_ = 0;
  std::vector<Step> path_;
  std::optional<base::Error> err_;
};

// Records: every type that has `fields`.
template <class T>
struct Codec;

struct FieldWriter {
  Writer& w;
  template <class F>
  void operator()(std::string_view key, F& f, Presence p) {
    if (p == omitEmpty && Codec<F>::empty(f)) return;
    w.key(key);
    Codec<F>::write(w, f);
  }
  template <class S>
  void inlined(S& s) {
    fields(*this, s);
  }
};

struct KeyCollector {
  std::vector<std::string_view> keys;
  template <class F>
  void operator()(std::string_view key, F&, Presence) {
    keys.push_back(key);
  }
  template <class S>
  void inlined(S& s) {
    fields(*this, s);
  }
};

using Members = std::vector<std::pair<std::string_view, Value*>>;

// Pairs the members of an object with field keys: exact keys as they are; under strict reading
// also case-folded matches, and unknown or repeated keys fail.
bool resolveMembers(Reader& r, Value& object, const std::vector<std::string_view>* keys,
                    Members& out);

struct FieldReader {
  Reader& r;
  Members& members;
  template <class F>
  void operator()(std::string_view key, F& f, Presence) {
    if (r.failed()) return;
    // The last of repeated keys wins.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first != key) continue;
      r.enterField(key);
      Codec<F>::read(r, *it->second, f);
      r.leave();
      return;
    }
  }
  template <class S>
  void inlined(S& s) {
    fields(*this, s);
  }
};

template <class T>
struct Codec {
  static constexpr const char* name = "object";
  // A record held by value is never left out.
  static bool empty(const T&) { return false; }
  static void write(Writer& w, const T& v) {
    w.beginObject();
    FieldWriter fw{w};
    fields(fw, const_cast<T&>(v));
    w.endObject();
  }
  static void read(Reader& r, Value& v, T& out) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Object) return r.typeError(v, name);
    Members members;
    if (r.options().strict) {
      KeyCollector kc;
      fields(kc, out);
      if (!resolveMembers(r, v, &kc.keys, members)) return;
    } else {
      resolveMembers(r, v, nullptr, members);
    }
    FieldReader fr{r, members};
    fields(fr, out);
  }
};

template <>
struct Codec<std::string> {
  static constexpr const char* name = "string";
  static bool empty(const std::string& s) { return s.empty(); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static void read(Reader& r, Value& v, std::string& out) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::String) return r.typeError(v, name);
    out = std::move(v.text);
  }
};

template <>
struct Codec<bool> {
  static constexpr const char* name = "bool";
  static bool empty(bool b) { return !b; }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static void read(Reader& r, Value& v, bool& out) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::True && v.kind != Value::Kind::False) return r.typeError(v, name);
    out = v.kind == Value::Kind::True;
  }
};

template <class I>
struct IntCodec {
  static bool empty(I n) { return n == 0; }
  static void write(Writer& w, I n) { w.integer(n); }
  static void read(Reader& r, Value& v, I& out, const char* name) {
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Number) return r.typeError(v, name);
    const std::string& t = v.text;
    I n{};
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Fractions, exponents and values out of range do not fit an integer field.
    if (ec != std::errc() || end != t.data() + t.size()) return r.typeError(v, name);
    out = n;
  }
};

template <>
struct Codec<std::int32_t> : IntCodec<std::int32_t> {
  static constexpr const char* name = "int32";
  static void read(Reader& r, Value& v, std::int32_t& out) { IntCodec::read(r, v, out, name); }
};

template <>
struct Codec<std::int64_t> : IntCodec<std::int64_t> {
  static constexpr const char* name = "int64";
  static void read(Reader& r, Value& v, std::int64_t& out) { IntCodec::read(r, v, out, name); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr const char* name = Codec<T>::name;
  static bool empty(const std::optional<T>& o) { return !o; }
  static void write(Writer& w, const std::optional<T>& o) {
    if (!o) return w.null();
    Codec<T>::write(w, *o);
  }
  static void read(Reader& r, Value& v, std::optional<T>& out) {
    if (v.kind == Value::Kind::Null) return out.reset();
    out.emplace();
    Codec<T>::read(r, v, *out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr const char* name = "list";
  static bool empty(const std::vector<T>& l) { return l.empty(); }
  static void write(Writer& w, const std::vector<T>& l) {
    w.beginArray();
    for (const T& item : l) Codec<T>::write(w, item);
    w.endArray();
  }
  static void read(Reader& r, Value& v, std::vector<T>& out) {
    out.clear();
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Array) return r.typeError(v, name);
    if (!r.charge(v.items.size(), sizeof(T), "items")) return;
    out.resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size() && !r.failed(); ++i) {
      r.enterIndex(i);
      Codec<T>::read(r, v.items[i], out[i]);
      r.leave();
      // What the item was read from is of no more use: the document and its records are not
      // held whole at once.
      v.items[i] = Value();
    }
  }
};

// A list that can be null: absent is never made, present may be empty. Left out (where the
// record allows) when absent or empty.
template <class T>
struct Codec<std::optional<std::vector<T>>> : Codec<std::vector<T>> {
  static bool empty(const std::optional<std::vector<T>>& o) { return !o || o->empty(); }
  static void write(Writer& w, const std::optional<std::vector<T>>& o) {
    if (!o) return w.null();
    Codec<std::vector<T>>::write(w, *o);
  }
  static void read(Reader& r, Value& v, std::optional<std::vector<T>>& out) {
    if (v.kind == Value::Kind::Null) return out.reset();
    out.emplace();
    Codec<std::vector<T>>::read(r, v, *out);
  }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static constexpr const char* name = "map";
  static bool empty(const std::map<std::string, V>& m) { return m.empty(); }
  static void write(Writer& w, const std::map<std::string, V>& m) {
    w.beginObject();
    for (const auto& [k, v] : m) {  // std::map keeps ascending byte order
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.endObject();
  }
  static void read(Reader& r, Value& v, std::map<std::string, V>& out) {
    out.clear();
    if (v.kind == Value::Kind::Null) return;
    if (v.kind != Value::Kind::Object) return r.typeError(v, name);
    // An entry is a node of the tree beside its key and value.
    constexpr std::size_t kNode = sizeof(std::pair<const std::string, V>) + 4 * sizeof(void*);
    if (!r.charge(v.members.size(), kNode, "entries")) return;
    for (auto& [k, m] : v.members) {
      if (r.options().strict && out.contains(k)) return r.keyError("duplicate field", k);
      V item{};
      r.enterKey(k);
      Codec<V>::read(r, m, item);
      r.leave();
      if (r.failed()) return;
      out.insert_or_assign(k, std::move(item));
    }
  }
};

template <>
struct Codec<Time> {
  static constexpr const char* name = "time";
  static bool empty(const Time&) { return false; }
  static void write(Writer& w, const Time& t) {
    if (t.isZero()) return w.null();
    w.string(t.rfc3339());
  }
  static void read(Reader& r, Value& v, Time& out) {
    if (v.kind == Value::Kind::Null) {
      out = Time();
      return;
    }
    if (v.kind != Value::Kind::String) return r.typeError(v, name);
    auto t = Time::parse(v.text);
    if (!t) return r.fail(t.error().text());
    out = *t;
  }
};

template <>
struct Codec<Duration> {
  static constexpr const char* name = "duration";
  static bool empty(const Duration&) { return false; }
  static void write(Writer& w, const Duration& d) { w.string(duration::Format(d.value)); }
  static void read(Reader& r, Value& v, Duration& out) {
    if (v.kind != Value::Kind::String && v.kind != Value::Kind::Null) return r.typeError(v, name);
    auto d = duration::Parse(v.text);
    if (!d) return r.fail(d.error().text());
    out.value = *d;
  }
};

template <>
struct Codec<Bytes> {
  static constexpr const char* name = "bytes";
  static bool empty(const Bytes& b) { return b.empty(); }
  static void write(Writer& w, const Bytes& b) {
    if (b.isNil()) return w.null();
    w.string(::base64::Encode(b.str()));
  }
  static void read(Reader& r, Value& v, Bytes& out) {
    if (v.kind == Value::Kind::Null) {
      out = Bytes();
      return;
    }
    if (v.kind != Value::Kind::String) return r.typeError(v, name);
    auto data = ::base64::Decode(v.text);
    if (!data) return r.fail(data.error().text());
    out = Bytes(std::move(*data));
  }
};

template <>
struct Codec<RawJSON> {
  static constexpr const char* name = "raw JSON";
  static bool empty(const RawJSON&) { return false; }
  static void write(Writer& w, const RawJSON& raw);
  static void read(Reader&, Value& v, RawJSON& out) { out.text = compact(v); }
};

}  // namespace k8s::json

// The object model's records. Their `fields` live in namespace k8s, where lookup by argument
// finds them.
namespace k8s {

using json::always;
using json::omitEmpty;

template <class V>
void fields(V& v, TypeMeta& s) {
  v("kind", s.kind, omitEmpty);
  v("apiVersion", s.apiVersion, omitEmpty);
}

template <class V>
void fields(V& v, ListMeta& s) {
  v("selfLink", s.selfLink, omitEmpty);
  v("resourceVersion", s.resourceVersion, omitEmpty);
  v("continue", s.continue_, omitEmpty);
  v("remainingItemCount", s.remainingItemCount, omitEmpty);
}

template <class V>
void fields(V& v, OwnerReference& s) {
  v("apiVersion", s.apiVersion, always);
  v("kind", s.kind, always);
  v("name", s.name, always);
  v("uid", s.uid, always);
  v("controller", s.controller, omitEmpty);
  v("blockOwnerDeletion", s.blockOwnerDeletion, omitEmpty);
}

template <class V>
void fields(V& v, ManagedFieldsEntry& s) {
  v("manager", s.manager, omitEmpty);
  v("operation", s.operation, omitEmpty);
  v("apiVersion", s.apiVersion, omitEmpty);
  v("time", s.time, omitEmpty);
  v("fieldsType", s.fieldsType, omitEmpty);
  v("fieldsV1", s.fieldsV1, omitEmpty);
  v("subresource", s.subresource, omitEmpty);
}

template <class V>
void fields(V& v, ObjectMeta& s) {
  v("name", s.name, omitEmpty);
  v("generateName", s.generateName, omitEmpty);
  v("namespace", s.namespace_, omitEmpty);
  v("selfLink", s.selfLink, omitEmpty);
  v("uid", s.uid, omitEmpty);
  v("resourceVersion", s.resourceVersion, omitEmpty);
  v("generation", s.generation, omitEmpty);
  // A time held by value is never left out: a zero creation time is written as null.
  v("creationTimestamp", s.creationTimestamp, omitEmpty);
  v("deletionTimestamp", s.deletionTimestamp, omitEmpty);
  v("deletionGracePeriodSeconds", s.deletionGracePeriodSeconds, omitEmpty);
  v("labels", s.labels, omitEmpty);
  v("annotations", s.annotations, omitEmpty);
  v("ownerReferences", s.ownerReferences, omitEmpty);
  v("finalizers", s.finalizers, omitEmpty);
  v("managedFields", s.managedFields, omitEmpty);
}

template <class V>
void fields(V& v, LocalObjectReference& s) {
  v("name", s.name, omitEmpty);
}

template <class V>
void fields(V& v, SecretKeySelector& s) {
  v("name", s.name, omitEmpty);
  v("key", s.key, always);
  v("optional", s.optional, omitEmpty);
}

template <class V>
void fields(V& v, ObjectReference& s) {
  v("kind", s.kind, omitEmpty);
  v("namespace", s.namespace_, omitEmpty);
  v("name", s.name, omitEmpty);
  v("uid", s.uid, omitEmpty);
  v("apiVersion", s.apiVersion, omitEmpty);
  v("resourceVersion", s.resourceVersion, omitEmpty);
  v("fieldPath", s.fieldPath, omitEmpty);
}

template <class V>
void fields(V& v, Condition& s) {
  v("type", s.type, always);
  v("status", s.status, always);
  v("observedGeneration", s.observedGeneration, omitEmpty);
  v("lastTransitionTime", s.lastTransitionTime, always);
  v("reason", s.reason, always);
  v("message", s.message, always);
}

}  // namespace k8s

template <class T>
std::string k8s::toJSON(const T& value) {
  json::Writer w;
  json::Codec<T>::write(w, value);
  return w.take();
}

template <class T>
base::Result<T> k8s::fromJSON(std::string_view text, const DecodeOptions& options) {
  json::Value doc = TRY(json::parse(text));
  json::Reader r(options);
  T out{};
  json::Codec<T>::read(r, doc, out);
  if (r.failed()) return base::fail(r.takeError());
  return out;
}

// Instantiates k8s::toJSON and k8s::fromJSON for a record; use at global scope.
#define K8S_JSON_CODEC(T)                        \
  template std::string k8s::toJSON<T>(const T&); \
  template base::Result<T> k8s::fromJSON<T>(std::string_view, const k8s::DecodeOptions&);

// Says that another file instantiates them (K8S_JSON_CODEC beside the record's fields), so that
// a file that sees these definitions only to use a record does not instantiate them again: a
// kind's copy there needs its vtable, whose UnmarshalJSON would bring in the whole reader of the
// kind and of everything it holds. Use at global scope.
#define K8S_JSON_CODEC_EXTERN(T)                        \
  extern template std::string k8s::toJSON<T>(const T&); \
  extern template base::Result<T> k8s::fromJSON<T>(std::string_view, const k8s::DecodeOptions&);
