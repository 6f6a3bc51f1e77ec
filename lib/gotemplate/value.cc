#include <limits>

#include <nlohmann/json.hpp>

#include "lib/gotemplate/template.h"

namespace gotemplate {

Value Value::nil() {
  Value v;
  v.kind_ = Kind::Nil;
  return v;
}

Value Value::ofBool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::ofInt(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

Value Value::ofUint(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint;
  v.u_ = u;
  return v;
}

Value Value::ofFloat(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.f_ = f;
  return v;
}

Value Value::ofString(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

Value Value::ofJSON(const nlohmann::json& j) {
  auto owner = std::make_shared<const nlohmann::json>(j);
  Value v = refJSON(*owner);
  if (v.node_) v.owner_ = std::move(owner);
  return v;
}

Value Value::refJSON(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  Value v;
  switch (j.type()) {
    case T::boolean:
      v.kind_ = Kind::Bool;
      v.b_ = j.get<bool>();
      break;
    case T::number_integer:
      v.kind_ = Kind::Int;
      v.i_ = j.get<std::int64_t>();
      break;
    case T::number_unsigned: {
      // Integers are signed wherever they fit, so that comparisons and
      // printf see the same kind for every integral JSON number.
      auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v.kind_ = Kind::Int;
        v.i_ = static_cast<std::int64_t>(u);
      } else {
        v.kind_ = Kind::Uint;
        v.u_ = u;
      }
      break;
    }
    case T::number_float:
      v.kind_ = Kind::Float;
      v.f_ = j.get<double>();
      break;
    case T::string:
      v.kind_ = Kind::String;
      v.node_ = &j;
      break;
    case T::array:
      v.kind_ = Kind::List;
      v.node_ = &j;
      break;
    case T::object:
      v.kind_ = Kind::Map;
      v.node_ = &j;
      break;
    default:
      v.kind_ = Kind::Nil;
  }
  return v;
}

Value Value::element(const nlohmann::json& j) const {
  Value v = refJSON(j);
  if (v.node_) v.owner_ = owner_;
  return v;
}

const std::string& Value::asString() const {
  if (kind_ == Kind::String && node_) return node_->get_ref<const std::string&>();
  return s_;
}

std::string_view Value::typeName() const {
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
      return "[]interface {}";
    case Kind::Map:
      return "map[string]interface {}";
  }
  return "<nil>";
}

}  // namespace gotemplate
