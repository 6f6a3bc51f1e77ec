// A project's regions in the cache file: plain JSON of the message fields
// under their schema names, zero values left out, enumerations as numbers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/internal/config/config.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::config {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Json = nlohmann::ordered_json;

// Long enough that a command need not list regions again on every run, short
// enough that a region added to a project shows up the next day.
constexpr auto kRegionCacheLifetime = std::chrono::hours(24);

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kBase64[n & 63] : '=';
  }
  return out;
}

std::optional<std::string> fromBase64(const std::string& in) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kBase64, c);
    if (!p || !c) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(p - kBase64);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

base::Result<Json> encode(const Message& m);

// One value of `f`: element `i` of a repeated field, or the field itself when i < 0.
base::Result<Json> encodeValue(const Message& m, const FieldDescriptor* f, int i) {
  const Reflection* r = m.GetReflection();
  bool rep = i >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return Json(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return Json(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return Json(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return Json(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT
                     ? (rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f))
                     : (rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
      if (!std::isfinite(v)) return base::failf("json: unsupported value: {}", v);
      return Json(v);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return Json(rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      return Json(rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string v = rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
      return Json(f->type() == FieldDescriptor::TYPE_BYTES ? toBase64(v) : v);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return encode(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
  }
  return Json();
}

bool isZero(const Json& v) {
  return (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty());
}

base::Result<Json> encode(const Message& m) {
  const Reflection* r = m.GetReflection();
  const auto* d = m.GetDescriptor();
  Json out = Json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      Json items = Json::array();
      for (int j = 0; j < n; ++j) items.push_back(TRY(encodeValue(m, f, j)));
      out[f->name()] = std::move(items);
      continue;
    }
    if (f->has_presence()) {
      if (!r->HasField(m, f)) continue;
      out[f->name()] = TRY(encodeValue(m, f, -1));
      continue;
    }
    Json v = TRY(encodeValue(m, f, -1));
    if (!isZero(v)) out[f->name()] = std::move(v);
  }
  return out;
}

bool decode(const Json& j, Message& m);

template <class T>
bool integer(const Json& v, T& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  auto s = v.get<int64_t>();
  if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    return false;
  out = static_cast<T>(s);
  return true;
}

// Sets (or, for a repeated field, adds) one value; false when its JSON kind does not fit.
bool decodeValue(const Json& v, Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (!integer(v, x)) return false;
      rep ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (!integer(v, x)) return false;
      rep ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (!integer(v, x)) return false;
      rep ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (!integer(v, x)) return false;
      rep ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
      if (!v.is_number()) return false;
      rep ? r->AddFloat(&m, f, v.get<float>()) : r->SetFloat(&m, f, v.get<float>());
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      if (!v.is_number()) return false;
      rep ? r->AddDouble(&m, f, v.get<double>()) : r->SetDouble(&m, f, v.get<double>());
      return true;
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_boolean()) return false;
      rep ? r->AddBool(&m, f, v.get<bool>()) : r->SetBool(&m, f, v.get<bool>());
      return true;
    case FieldDescriptor::CPPTYPE_ENUM: {
      int32_t x;
      if (!integer(v, x)) return false;
      rep ? r->AddEnumValue(&m, f, x) : r->SetEnumValue(&m, f, x);
      return true;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return false;
      std::string s = v.get<std::string>();
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto bytes = fromBase64(s);
        if (!bytes) return false;
        s = std::move(*bytes);
      }
      rep ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return decode(v, rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f));
  }
  return false;
}

// Unknown keys and nulls are passed over; a value of the wrong kind fails.
bool decode(const Json& j, Message& m) {
  if (!j.is_object()) return false;
  for (const auto& [key, v] : j.items()) {
    const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(key);
    if (!f || v.is_null()) continue;
    if (!f->is_repeated()) {
      if (!decodeValue(v, m, f)) return false;
      continue;
    }
    if (!v.is_array()) return false;
    for (const Json& item : v)
      if (!decodeValue(item, m, f)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<projects::v1alpha::Region>> Config::GetRegionCache(
    const names::ProjectName& project) const {
  std::string id = project.ID();
  auto expiry = parseTimestamp(GetCache(id + "-regions-expiry"));
  if (!expiry || *expiry < Now()) return std::nullopt;
  std::string text = GetCache(id + "-regions");
  if (text.empty()) return std::nullopt;
  Json list = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return std::nullopt;
  std::vector<projects::v1alpha::Region> regions;
  for (const Json& item : list) {
    if (!decode(item, regions.emplace_back())) return std::nullopt;
  }
  return regions;
}

base::Result<void> Config::SetRegionCache(const names::ProjectName& project,
                                          const std::vector<projects::v1alpha::Region>& regions) {
  ContextCache* c = selectedCache();
  if (!c) return base::failf("context is unset");
  Json list = Json::array();
  for (const projects::v1alpha::Region& region : regions) list.push_back(TRY(encode(region)));
  std::string text;
  try {
    text = list.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::failf("unable to encode regions: {}", e.what());
  }
  std::string id = project.ID();
  c->Values[id + "-regions"] = std::move(text);
  c->Values[id + "-regions-expiry"] = formatTimestampSeconds(Now() + kRegionCacheLifetime);
  return saveCache();
}

}  // namespace tovra::config
