// Protocol messages as template data, through reflection: their fields by the
// Go names of the schema, their JSON names and their own, and Go's names of
// their types.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/template_internal.h"
#include "lib/base64/base64.h"

namespace tovra::printer::internal {
namespace {

namespace pb = google::protobuf;
namespace gt = gotemplate;

// Only an ASCII lower-case first byte changes: "displayName" gives "DisplayName", and an empty key
// stays empty.
std::string capitalized(std::string_view key) {
  std::string out(key);
  if (!out.empty()) out[0] = upper(out[0]);
  return out;
}

// Go's type of a field's values.
std::string goFieldType(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return goMessageName(f->message_type());
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return f->enum_type()->name();
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return "float64";
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return "float32";
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return f->type() == pb::FieldDescriptor::TYPE_BYTES ? "[]uint8" : "string";
    default:
      // What is left is int32, int64, uint32, uint64 and bool, whose protobuf names are Go's as
      // well.
      return f->cpp_type_name();
  }
}

// One field of a message, or one oneof group, with the names it answers to.
struct MessageField {
  std::vector<std::string> names;  // the Go name first
  // Either `field` or `oneof` is set, not both; MessageData::value tests `oneof` first and then
  // reads `field` unchecked.
  const pb::FieldDescriptor* field = nullptr;
  const pb::OneofDescriptor* oneof = nullptr;
  bool listed = true;  // a oneof's members are reached directly but printed in their group
};

// Appends each further spelling only if it is new. A field display_name with the JSON name
// displayName adds both of these, but the capitalised DisplayName is left out when goCamelCase has
// already produced it.
std::vector<std::string> fieldNames(const pb::FieldDescriptor* f) {
  std::vector<std::string> names{goCamelCase(f->name())};
  for (const std::string& n : {f->json_name(), f->name(), capitalized(f->json_name())})
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  return names;
}

// Built once per message type and kept for the life of the process. The returned reference is used
// after the lock is released, which holds because entries are neither changed nor erased and an
// unordered_map does not move its elements when it grows.
const std::vector<MessageField>& messageFields(const pb::Descriptor* d) {
  static std::mutex mu;
  static auto* cache = new std::unordered_map<const pb::Descriptor*, std::vector<MessageField>>();
  std::lock_guard lock(mu);
  auto it = cache->find(d);
  if (it != cache->end()) return it->second;
  std::vector<MessageField> out;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Null for the synthetic oneof that a proto3 `optional` field sits in, so such a field stays
    // an ordinary listed one.
    const pb::OneofDescriptor* o = f->real_containing_oneof();
    // The group is added at its first member and so takes that place in the order. Fields a, oneof
    // g {b, c}, d become a, g, b, c, d, of which a, g and d are listed.
    if (o && o->field(0) == f) {
      std::vector<std::string> names{goCamelCase(o->name())};
      if (o->name() != names[0]) names.push_back(o->name());
      out.push_back({names, nullptr, o, true});
    }
    out.push_back({fieldNames(f), f, nullptr, o == nullptr});
  }
  return cache->emplace(d, std::move(out)).first->second;
}

gt::Value enumValue(const pb::EnumDescriptor* type, int number) {
  // An open enum can hold a number the schema does not name; 7 without a name then shows as "7".
  const pb::EnumValueDescriptor* v = type->FindValueByNumber(number);
  return gt::Value::OfNamedInt(number, v ? v->name() : std::to_string(number));
}

// Element `index` of a repeated field, or the value of a singular one.
gt::Value fieldValue(const pb::Message& m, const pb::FieldDescriptor* f, int index,
                     const Keep& keep) {
  const pb::Reflection* r = m.GetReflection();
  // `index` counts only for a repeated field; callers pass 0 for a singular one.
  bool rep = f->is_repeated();
  using C = pb::FieldDescriptor::CppType;
  switch (f->cpp_type()) {
    case C::CPPTYPE_INT32:
      return gt::Value::OfInt(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case C::CPPTYPE_INT64:
      return gt::Value::OfInt(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case C::CPPTYPE_UINT32:
      return gt::Value::OfInt(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case C::CPPTYPE_UINT64:
      // Values above 9223372036854775807 do not fit a signed 64-bit integer, hence the unsigned
      // kind, which MapFieldData must also tell apart when it turns keys into text.
      return gt::Value::OfUint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case C::CPPTYPE_DOUBLE:
      return gt::Value::OfFloat(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case C::CPPTYPE_FLOAT:
      return gt::Value::OfFloat(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case C::CPPTYPE_BOOL:
      return gt::Value::OfBool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case C::CPPTYPE_ENUM:
      return enumValue(f->enum_type(),
                       rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case C::CPPTYPE_STRING: {
      // Tested before the read, so the content of such a string or bytes field is not even copied.
      // In a repeated field each element is replaced and the count stays.
      if (isSecretField(f)) return gt::Value::OfString("");
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) s = base64::Encode(s);
      return gt::Value::OfString(std::move(s));
    }
    case C::CPPTYPE_MESSAGE:
      if (rep) return messageValue(r->GetRepeatedMessage(m, f, index), false, keep);
      // For an unset field GetMessage returns the type's default instance, so the value is marked
      // nil yet lookups further down still find zero values.
      return messageValue(r->GetMessage(m, f), !r->HasField(m, f), keep);
  }
  return gt::Value();
}

// Converts elements only when `at` asks for them and refers to the message without copying it. The
// message must therefore outlive this object, through `keep_` or through the caller.
class RepeatedData final : public gt::Data {
 public:
  RepeatedData(const pb::Message& m, const pb::FieldDescriptor* f, Keep keep)
      : m_(m), f_(f), keep_(std::move(keep)) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::List; }
  std::string typeName() const override { return "[]" + goFieldType(f_); }
  std::size_t size() const override {
    return static_cast<std::size_t>(m_.GetReflection()->FieldSize(m_, f_));
  }
  gt::Value at(std::size_t i) const override {
    return fieldValue(m_, f_, static_cast<int>(i), keep_);
  }
  std::optional<gt::Value> find(std::string_view) const override { return std::nullopt; }

 private:
  const pb::Message& m_;
  const pb::FieldDescriptor* f_;
  Keep keep_;
};

// A map field, its entries in ascending order of their keys' text.
class MapFieldData final : public gt::Data {
 public:
  // Converts all entries at once, unlike RepeatedData. Message values still refer to the entries
  // inside `m`, which is why `keep` is handed on to them.
  MapFieldData(const pb::Message& m, const pb::FieldDescriptor* f, Keep keep) : f_(f) {
    const pb::Reflection* r = m.GetReflection();
    const pb::FieldDescriptor* key = f->message_type()->map_key();
    const pb::FieldDescriptor* value = f->message_type()->map_value();
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const pb::Message& e = r->GetRepeatedMessage(m, f, i);
      gt::Value k = fieldValue(e, key, 0, keep);
      // Protobuf map keys are strings, bools or integers, so asInt is right for what remains. As
      // text, key 10 sorts before key 9.
      std::string text = k.kind() == gt::Value::Kind::String ? k.asString()
                         : k.kind() == gt::Value::Kind::Bool ? (k.asBool() ? "true" : "false")
                         : k.kind() == gt::Value::Kind::Uint ? std::to_string(k.asUint())
                                                             : std::to_string(k.asInt());
      // The repeated view of a map may hold a key twice; the last one wins, as in protobuf's own
      // parsing.
      entries_.insert_or_assign(std::move(text), fieldValue(e, value, 0, keep));
    }
  }
  gt::Value::Kind kind() const override { return gt::Value::Kind::Map; }
  std::string typeName() const override {
    return "map[" + goFieldType(f_->message_type()->map_key()) + "]" +
           goFieldType(f_->message_type()->map_value());
  }
  std::size_t size() const override { return entries_.size(); }
  void each(const std::function<bool(std::string_view, const gt::Value&)>& fn) const override {
    for (const auto& [k, v] : entries_)
      if (!fn(k, v)) return;
  }
  std::optional<gt::Value> find(std::string_view key) const override {
    // The map's default comparison takes only std::string, so the view has to be copied for the
    // lookup.
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const pb::FieldDescriptor* f_;
  std::map<std::string, gt::Value> entries_;
};

// The set member of a oneof group, as Go's wrapper of it: one field.
class OneofData final : public gt::Data {
 public:
  // `f` must be the member that is set; MessageData::value gets it from GetOneofFieldDescriptor
  // and creates no object for an empty group.
  OneofData(const pb::Message& m, const pb::FieldDescriptor* f, Keep keep)
      : m_(m), f_(f), keep_(std::move(keep)) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::Struct; }
  std::string typeName() const override {
    return goMessageName(m_.GetDescriptor()) + "_" + goCamelCase(f_->name());
  }
  void each(const std::function<bool(std::string_view, const gt::Value&)>& fn) const override {
    // The callback's wish to stop can be ignored, as there is no second field.
    fn(goCamelCase(f_->name()), fieldValue(m_, f_, 0, keep_));
  }
  std::optional<gt::Value> find(std::string_view name) const override {
    for (const std::string& n : fieldNames(f_))
      if (n == name) return fieldValue(m_, f_, 0, keep_);
    return std::nullopt;
  }

 private:
  const pb::Message& m_;
  const pb::FieldDescriptor* f_;
  Keep keep_;
};

// Printing goes through `each`, which shows listed entries under their first name. `find` takes
// every spelling and also reaches the members of a oneof directly; on equal names the earlier
// entry wins, so a group comes before its members.
class MessageData final : public gt::Data {
 public:
  MessageData(const pb::Message& m, bool nil, Keep keep)
      : m_(m), nil_(nil), keep_(std::move(keep)) {}
  gt::Value::Kind kind() const override { return gt::Value::Kind::Struct; }
  std::string typeName() const override { return goMessageName(m_.GetDescriptor()); }
  void each(const std::function<bool(std::string_view, const gt::Value&)>& fn) const override {
    for (const MessageField& f : messageFields(m_.GetDescriptor()))
      if (f.listed && !fn(f.names[0], value(f))) return;
  }
  std::optional<gt::Value> find(std::string_view name) const override {
    for (const MessageField& f : messageFields(m_.GetDescriptor()))
      for (const std::string& n : f.names)
        if (n == name) return value(f);
    return std::nullopt;
  }
  bool isNil() const override { return nil_; }
  std::optional<std::string> text() const override {
    const std::string& type = m_.GetDescriptor()->full_name();
    if (type != "google.protobuf.Timestamp" && type != "google.protobuf.Duration")
      return std::nullopt;
    auto json = messageJSON(m_);
    // Both types are a quoted string in JSON, and the quotes are cut off: "3s" with its quotes has
    // 4 characters, and substr(1, 2) leaves 3s. A failed conversion means no text form.
    if (!json || json->size() < 2) return std::nullopt;
    return json->substr(1, json->size() - 2);
  }

 private:
  gt::Value value(const MessageField& f) const {
    const pb::Reflection* r = m_.GetReflection();
    if (f.oneof) {
      const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(m_, f.oneof);
      // An empty group is Go's nil interface.
      if (!set) return gt::Value::NilPointer();
      return gt::Value::Of(std::make_shared<OneofData>(m_, set, keep_));
    }
    // Must come before the is_repeated test, because a map field is also a repeated one and would
    // be shown as a list of entries.
    if (f.field->is_map()) return gt::Value::Of(std::make_shared<MapFieldData>(m_, f.field, keep_));
    if (f.field->is_repeated())
      return gt::Value::Of(std::make_shared<RepeatedData>(m_, f.field, keep_));
    // Keeps unset apart from zero: an `optional` int32 set to 0 shows 0, an unset one is nil.
    if (f.field->has_optional_keyword() && !r->HasField(m_, f.field))
      return gt::Value::NilPointer();
    // A oneof member that is not the set one also ends here when named directly, and reads as its
    // default.
    return fieldValue(m_, f.field, 0, keep_);
  }

  const pb::Message& m_;
  bool nil_;
  Keep keep_;
};

}  // namespace

std::string goMessageName(const pb::Descriptor* d) {
  const std::string& pkg = d->file()->package();
  // Cuts the package and the dot after it, then joins nested names: Outer.Inner in package a.b is
  // cut at 4 and becomes "*b.Outer_Inner".
  std::string name = d->full_name().substr(pkg.empty() ? 0 : pkg.size() + 1);
  for (char& c : name)
    if (c == '.') c = '_';
  std::size_t dot = pkg.rfind('.');
  return "*" + (dot == std::string::npos ? pkg : pkg.substr(dot + 1)) + "." + name;
}

// `m` is not copied: it must live as long as the value, unless `keep` owns it.
gt::Value messageValue(const pb::Message& m, bool nil, const Keep& keep) {
  return gt::Value::Of(std::make_shared<MessageData>(m, nil, keep));
}

}  // namespace tovra::printer::internal
