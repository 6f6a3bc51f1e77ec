// Records of the object model as YAML files for people: written from their JSON form and read
// back through it (lib/yamljson), with the record's own field table telling the reader which
// keys exist and what kind of value each takes.
//
//   std::string text = TRY(k8s::toYAML(descriptor));
//   auto back = TRY(k8s::fromYAML<Descriptor>(text, yamljson::Mode::strict));
//
// Like codec.h, include it only in a .cc file that sees the record's `fields`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/k8s/codec.h"
#include "lib/yamljson/yamljson.h"

namespace k8s::json {

// The shape of a record: its field table.
template <class T>
struct ShapeOf;

struct ShapeCollector {
  std::vector<yamljson::Field> out;
  template <class F>
  void operator()(std::string_view key, F&, Presence) {
    out.push_back({std::string(key), ShapeOf<F>::get()});
  }
  template <class S>
  void inlined(S& s) {
    fields(*this, s);
  }
};

template <class T>
struct ShapeOf {
  static yamljson::Shape get() {
    ShapeCollector c;
    T record{};
    fields(c, record);
    return yamljson::Shape::Record(std::move(c.out));
  }
};

template <yamljson::Shape::Kind K>
struct ScalarShape {
  static yamljson::Shape get() { return yamljson::Shape::Of(K); }
};

template <>
struct ShapeOf<std::string> : ScalarShape<yamljson::Shape::Kind::string> {};
template <>
struct ShapeOf<bool> : ScalarShape<yamljson::Shape::Kind::boolean> {};
template <>
struct ShapeOf<Time> : ScalarShape<yamljson::Shape::Kind::string> {};
template <>
struct ShapeOf<Duration> : ScalarShape<yamljson::Shape::Kind::string> {};
template <>
struct ShapeOf<Bytes> : ScalarShape<yamljson::Shape::Kind::string> {};
template <>
struct ShapeOf<RawJSON> : ScalarShape<yamljson::Shape::Kind::any> {};

template <>
struct ShapeOf<std::int32_t> {
  static yamljson::Shape get() { return yamljson::Shape::Integer(INT32_MIN, INT32_MAX); }
};
template <>
struct ShapeOf<std::int64_t> {
  static yamljson::Shape get() { return yamljson::Shape::Integer(INT64_MIN, INT64_MAX); }
};

template <class T>
struct ShapeOf<std::optional<T>> : ShapeOf<T> {};

template <class T>
struct ShapeOf<std::vector<T>> {
  static yamljson::Shape get() { return yamljson::Shape::ListOf(ShapeOf<T>::get()); }
};

template <class V>
struct ShapeOf<std::map<std::string, V>> {
  static yamljson::Shape get() { return yamljson::Shape::MapOf(ShapeOf<V>::get()); }
};

}  // namespace k8s::json

namespace k8s {

template <class T>
const yamljson::Shape& yamlShape() {
  static const yamljson::Shape shape = json::ShapeOf<T>::get();
  return shape;
}

// The YAML form of `value`: its JSON form with the same fields left out.
template <class T>
base::Result<std::string> toYAML(const T& value) {
  return yamljson::ToYAML(toJSON(value));
}

// A fresh record from YAML text; in strict mode unknown and repeated keys are errors.
template <class T>
base::Result<T> fromYAML(std::string_view text, yamljson::Mode mode) {
  std::string doc = TRY(yamljson::ToJSON(text, yamlShape<T>(), mode));
  return fromJSON<T>(doc, {.strict = mode == yamljson::Mode::strict});
}

}  // namespace k8s
