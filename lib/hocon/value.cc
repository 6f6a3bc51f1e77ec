// The value API: building values, reading them by path and converting
// them as HOCON's getters do.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lib/hocon/document.h"

namespace hocon {

Value Value::Boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.text_ = b ? "true" : "false";
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(text);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::object;
  return v;
}

const Value* Value::MemberOrNull(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

Value* Value::MemberOrNull(std::string_view key) {
  for (auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

// Returns the object under a key, ready to be filled. A value of another kind already there is
// discarded for an empty object, while an existing object keeps its members.
Value& Value::Member(const std::string& key) {
  for (auto& [k, v] : members_)
    if (k == key) {
      if (!v.IsObject()) v = Object();
      return v;
    }
  members_.emplace_back(key, Object());
  return members_.back().second;
}

// Two objects merge member by member through recursion, and other pairings replace: with {x: 1, y:
// 2} under the key, setting {y: 3} leaves {x: 1, y: 3}, while setting 5 leaves 5. A new key goes
// last.
void Value::Set(const std::string& key, Value v) {
  for (auto& [k, old] : members_)
    if (k == key) {
      if (old.IsObject() && v.IsObject()) {
        for (auto& [mk, mv] : v.members_) old.Set(mk, std::move(mv));
      } else {
        old = std::move(v);
      }
      return;
    }
  members_.emplace_back(key, std::move(v));
}

void Value::Push(Value v) { items_.push_back(std::move(v)); }

namespace detail {

// Splits "a.b" into its elements; a quoted element keeps its dots.
std::vector<std::string> splitPath(std::string_view path) {
  // Starts with one empty element so that back() is valid from the first character. An empty path
  // therefore gives one empty element, and a..b has an empty one in the middle. Quotes are dropped
  // as they toggle: "a.b".c gives a.b and c.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '.' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// A number as HOCON writes one: an optional sign, digits, an optional
// fraction and exponent.
bool isNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The whole text must be used up: 12x stops at index 2 of 3 and fails. Both 1. and .5 fail
  // earlier, for want of digits.
  return i == s.size();
}

}  // namespace detail

namespace {

std::optional<double> toDouble(const std::string& s) {
  // The check comes first because strtod alone would take inf, hex and a number followed by other
  // text.
  if (!detail::isNumber(s)) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

std::optional<std::int64_t> toInt(const std::string& s) {
  if (!detail::isNumber(s)) return std::nullopt;
  // Plain integers avoid double, which would turn 9007199254740993 into 9007199254740992.
  if (s.find_first_of(".eE") == std::string::npos) {
    // strtoll leaves errno alone on success, so an old ERANGE would pass for an overflow.
    errno = 0;
    long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
  }
  double d = std::strtod(s.c_str(), nullptr);
  // 1.5e3 passes as 1500 and 1.5 is refused. The bound lies below 2^63, about 9.22e18, so the cast
  // cannot overflow; it also stops infinity, which equals its own floor.
  if (d != std::floor(d) || std::fabs(d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace

const Value* Value::Find(std::string_view path) const {
  const Value* v = this;
  // An empty path looks for a member with an empty key; it does not return this value.
  for (const std::string& element : detail::splitPath(path)) {
    if (!v->IsObject()) return nullptr;
    v = v->MemberOrNull(element);
    if (!v) return nullptr;
  }
  return v;
}

std::optional<std::string> Value::GetString(std::string_view path) const {
  const Value* v = Find(path);
  if (!v) return std::nullopt;
  switch (v->kind_) {
    case Kind::string:
    case Kind::number:
    case Kind::boolean:
      return v->text_;
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> Value::GetInt(std::string_view path) const {
  const Value* v = Find(path);
  if (!v || (v->kind_ != Kind::number && v->kind_ != Kind::string)) return std::nullopt;
  return toInt(v->text_);
}

std::optional<double> Value::GetDouble(std::string_view path) const {
  const Value* v = Find(path);
  if (!v || (v->kind_ != Kind::number && v->kind_ != Kind::string)) return std::nullopt;
  return toDouble(v->text_);
}

std::optional<bool> Value::GetBool(std::string_view path) const {
  const Value* v = Find(path);
  if (!v || (v->kind_ != Kind::boolean && v->kind_ != Kind::string)) return std::nullopt;
  const std::string& t = v->text_;
  // Boolean() stores just true or false, so the other words match strings. Case counts: Yes gives
  // nothing.
  if (t == "true" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

}  // namespace hocon
