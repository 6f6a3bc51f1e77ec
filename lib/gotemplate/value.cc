/*
 * Builds Value objects from scalars, shared Data and JSON, and lets JSON containers be read
 * through the Data interface. fromJSON copies scalars out but wraps a list or object in a JSONData
 * that refers to the original node. Children are converted only when asked for, by element()
 * calling fromJSON again with the same document pointer. That shared pointer is what keeps a
 * nested value usable after its parent is gone.
 */
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/gotemplate/template.h"

namespace gotemplate {
namespace {

// A JSON list or object, kept alive by the document it belongs to (or by
// nothing, for data the caller keeps).
class JSONData final : public Data {
 public:
  JSONData(std::shared_ptr<const nlohmann::json> doc, const nlohmann::json& node)
      : doc_(std::move(doc)), node_(node) {}

  Value::Kind kind() const override {
    return node_.is_array() ? Value::Kind::List : Value::Kind::Map;
  }
  std::string typeName() const override {
    return node_.is_array() ? "[]interface {}" : "map[string]interface {}";
  }
  std::size_t size() const override { return node_.size(); }
  // The index must be below size(), since the const operator[] of the JSON library does no bounds
  // check on arrays.
  Value at(std::size_t i) const override { return element(node_[i]); }
  // For an array, items() yields the indices as text, so the callback sees the keys "0", "1" and
  // so on. Returning false from it ends the walk.
  void each(const std::function<bool(std::string_view, const Value&)>& fn) const override {
    for (const auto& [key, e] : node_.items())
      if (!fn(key, element(e))) return;
  }
  // A key that holds null is found and gives a Nil value; nullopt means the key is absent. An
  // array has no keys, so it gives nullopt too.
  std::optional<Value> find(std::string_view key) const override {
    auto it = node_.find(key);
    if (it == node_.end()) return std::nullopt;
    return element(*it);
  }
  // The exact key wins, and only the first letter is lowered on the second try: "UserName" also
  // finds "userName", but "ID" tries "iD", not "id".
  std::optional<Value> field(std::string_view key) const override {
    std::optional<Value> v = find(key);
    if (!v && !key.empty() && key[0] >= 'A' && key[0] <= 'Z') {
      // Templates written against the record names of the program also read
      // the JSON form, whose keys start in lower case.
      std::string lower(key);
      lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
      v = find(lower);
    }
    return v;
  }

 private:
  Value element(const nlohmann::json& e) const;

  std::shared_ptr<const nlohmann::json> doc_;
  // A reference, not a copy: with a null doc_ nothing here keeps the node alive.
  const nlohmann::json& node_;
};

Value fromJSON(std::shared_ptr<const nlohmann::json> doc, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean:
      return Value::OfBool(j.get<bool>());
    case T::number_integer:
      return Value::OfInt(j.get<std::int64_t>());
    case T::number_unsigned: {
      // Integers are signed wherever they fit, so that comparisons and
      // printf see the same kind for every integral JSON number.
      auto u = j.get<std::uint64_t>();
      // 9223372036854775807 still becomes an Int; 9223372036854775808 no longer fits and stays a
      // Uint.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::OfInt(static_cast<std::int64_t>(u));
      return Value::OfUint(u);
    }
    case T::number_float:
      return Value::OfFloat(j.get<double>());
    case T::string:
      return Value::OfString(j.get<std::string>());
    case T::array:
    case T::object:
      return Value::Of(std::make_shared<JSONData>(std::move(doc), j));
    // JSON null lands here, as do the library's binary and discarded kinds.
    default:
      return Value::Nil();
  }
}

Value JSONData::element(const nlohmann::json& e) const { return fromJSON(doc_, e); }

}  // namespace

Value Data::at(std::size_t) const { return Value(); }

void Data::each(const std::function<bool(std::string_view, const Value&)>&) const {}

Value Value::Nil() {
  Value v;
  v.kind_ = Kind::Nil;
  return v;
}

// Differs from Nil() only in the pointer_ flag; kind and typeName() are the same.
Value Value::NilPointer() {
  Value v = Nil();
  v.pointer_ = true;
  return v;
}

Value Value::OfBool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::OfInt(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

// The name shares s_ with string contents, so named_ tells that it is set. The kind stays Int, and
// typeName() still answers "int".
Value Value::OfNamedInt(std::int64_t i, std::string name) {
  Value v = OfInt(i);
  v.named_ = true;
  v.s_ = std::move(name);
  return v;
}

Value Value::OfUint(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint;
  v.u_ = u;
  return v;
}

Value Value::OfFloat(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  return v;
}

Value Value::OfString(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

// Data must not be null. Its kind is read before the pointer is moved away and is stored, so it
// must not change later.
Value Value::Of(std::shared_ptr<const Data> data) {
  Value v;
  v.kind_ = data->kind();
  v.data_ = std::move(data);
  return v;
}

Value Value::OfJSON(const nlohmann::json& j) {
  auto doc = std::make_shared<const nlohmann::json>(j);
  // The reference is taken before doc is moved from; the node itself stays where it is, owned by
  // the pointer handed on.
  const nlohmann::json& node = *doc;
  return fromJSON(std::move(doc), node);
}

// Copies no container: the caller must keep j alive and unchanged for as long as the result, or a
// value taken from it, is in use.
Value Value::RefJSON(const nlohmann::json& j) { return fromJSON(nullptr, j); }

std::string Value::typeName() const {
  switch (kind_) {
    case Kind::Missing:
    case Kind::Nil:
      return "<nil>";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint64";
    case Kind::Float:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::List:
    case Kind::Map:
    case Kind::Struct:
      return data_->typeName();
  }
  return "<nil>";
}

}  // namespace gotemplate
