/*
 * Turns a printable value into indented JSON. toJSON builds a compact text first, element by
 * element, and indentJSON then lays it out in a single pass. Each element goes to its record
 * writer, the protobuf JSON printer, the Kubernetes marshaller or its own JSON method. Secret
 * fields are removed from a copy of a protobuf message, and managed fields are stripped from
 * Kubernetes objects. A second protobuf form, writePlainMessage, writes declared field names and
 * numeric enums straight to a JSON writer.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "cli/api/linked_schemas.h"
#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/printer.h"
#include "lib/base64/base64.h"
#include "lib/k8s/object.h"
#include "lib/strconv/strconv.h"

namespace tovra::printer {
namespace internal {

namespace pb = google::protobuf;

// Matches a field by its message's full name and its own name. Both the type search in
// holdsSecrets and the removal in clearSecrets rely on this list, so a new secret field needs to
// be added just here.
bool isSecretField(const pb::FieldDescriptor* f) {
  const std::string& owner = f->containing_type()->full_name();
  return (owner == "tovra.organizations.v1alpha.OrganizationAndRoles" &&
          f->name() == "billing_auth_token") ||
         (owner == "tovra.organizations.v1alpha.OIDCAuthenticationProvider" &&
          f->name() == "client_secret");
}

// Follows the naming rule of the Go protobuf generator: "billing_auth_token" becomes
// "BillingAuthToken", "_foo" becomes "XFoo" and "a_1" becomes "A_1".
std::string goCamelCase(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::string b;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A dot before a lower-case letter is dropped, because that letter starts the next word and is
    // capitalised on the next turn.
    if (c == '.' && i + 1 < s.size() && lower(s[i + 1])) {
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) {
    } else if (c >= '0' && c <= '9') {
      b += c;
    } else {
      if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
      b += c;
      // Copies the rest of the word here, so its letters do not reach the capitalising step above.
      for (; i + 1 < s.size() && lower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Changes the message in place and descends into nested messages, so it must be given a copy. Only
// fields that are set are listed, and they are collected before any is cleared.
void clearSecrets(pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> set;
  r->ListFields(m, &set);
  for (const pb::FieldDescriptor* f : set) {
    if (isSecretField(f)) {
      r->ClearField(&m, f);
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i)
          clearSecrets(*r->MutableRepeatedMessage(&m, f, i));
      } else {
        clearSecrets(*r->MutableMessage(&m, f));
      }
    }
  }
}

// Asks whether a message type could hold a secret, whatever its contents, to spare other types the
// copy. The depth limit ends the walk for types that refer to each other in a circle, and types
// outside the "tovra." packages are not entered.
bool holdsSecrets(const pb::Descriptor* d, int depth = 0) {
  if (depth > 8) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (isSecretField(f)) return true;
    if (f->message_type() && f->message_type() != d &&
        f->message_type()->file()->package().starts_with("tovra.") &&
        holdsSecrets(f->message_type(), depth + 1))
      return true;
  }
  return false;
}

// Hands the digits over as text, so a 64-bit integer is not rounded through a double on the way.
void number(k8s::json::Writer& w, std::string text) {
  k8s::json::Value v;
  v.kind = k8s::json::Value::Kind::Number;
  v.text = std::move(text);
  w.value(v);
}

// Writes one field value, or element number index of a repeated field; for a singular field the
// index is ignored. Unlike the protobuf JSON printer, it writes 64-bit integers unquoted and enums
// as numbers.
void writePlainScalar(k8s::json::Writer& w, const pb::Message& m, const pb::FieldDescriptor* f,
                      int index) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      number(w, fmt::format("{}", rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      number(w, fmt::format("{}", rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      number(w, fmt::format("{}", rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      number(w, fmt::format("{}", rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      number(w, fmt::format("{}", rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      number(w, fmt::format("{}", rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      w.boolean(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      number(w,
             fmt::format("{}", rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Strings and bytes share one C++ type in reflection, so the declared type decides. Bytes
      // are base64-encoded because they need not be valid text.
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES)
        w.string(base64::Encode(s));
      else
        w.string(s);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      writePlainMessage(w, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

// Whether a singular field holds its zero value (a message: is absent).
bool isZero(const pb::Message& m, const pb::FieldDescriptor* f) {
  // The getters used here are for singular fields, so callers must deal with repeated ones first.
  // Negative zero compares equal to zero and counts as zero too.
  const pb::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(m, f);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(m, f) == 0;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(m, f).empty();
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(m, f);
  }
  return true;
}

// A string literal as the JSON writers made it, with every display control that they leave
// as it is (DEL, C1, the bidirectional overrides) written as an escape: the same string to
// a reader, and nothing that drives the terminal it is printed on.
void appendLiteral(std::string& out, std::string_view literal) {
  for (std::size_t i = 0, size = 0; i < literal.size(); i += size) {
    char32_t r = strconv::DecodeRune(literal, i, size);
    if (size == 1 && r >= 0x20 && r != 0x7f) {
      out += literal[i];
    } else if (strconv::IsDisplayControl(r)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
    } else {
      out.append(literal.substr(i, size));
    }
  }
}

}  // namespace

// Expects well-formed JSON and does not check it. Existing white space between tokens is dropped,
// so text that is already indented comes out the same way as compact text.
std::string indentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool needIndent = false;  // an opening bracket waits for its first element
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket is put off until an element appears. That way "[]"
    // stays on one line, while "[1]" is spread over three.
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      ++depth;
      newline(out, depth);
    }
    switch (c) {
      case '"': {
        // Looks for the closing quote, stepping over a backslash together with the character after
        // it, so an escaped quote does not end the string. Brackets and commas inside a string are
        // thus never taken for structure.
        std::size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        appendLiteral(out, in.substr(i, j + 1 - i));
        // Leaves i on the closing quote; the loop's own increment moves past it.
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: "{}" or "[]"
        } else {
          --depth;
          newline(out, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<std::string> messageJSON(const pb::Message& m) {
  pb::util::JsonPrintOptions options;
  std::string out;
  const pb::Message* printed = &m;
  std::unique_ptr<pb::Message> copy;
  // The copy keeps the caller's message intact, since the secrets are cleared from what is printed
  // and not from the original.
  if (holdsSecrets(m.GetDescriptor())) {
    copy.reset(m.New());
    copy->CopyFrom(m);
    clearSecrets(*copy);
    printed = copy.get();
  }
  // An Any field's type is looked up by name.
  api::RegisterLinkedSchemas();
  auto status = pb::util::MessageToJsonString(*printed, &out, options);
  if (!status.ok()) return base::failf("{}", std::string(status.message()));
  return out;
}

// Fields appear in declaration order under their declared names, and zero or empty ones are left
// out. It calls writePlainScalar, which calls back here for nested messages.
void writePlainMessage(k8s::json::Writer& w, const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  w.beginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // Proto3 optional fields sit in a synthetic oneof, which this call does not report, so they
    // are handled as ordinary fields below. Members after the first are skipped, so a group is
    // written once.
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // The group stands where its first member is declared.
      if (o->field(0) != f) continue;
      // The set member is written even when it holds zero, because which member was chosen is
      // itself information. The result is nested twice, as in {"Kind":{"Totp":{}}}.
      const pb::FieldDescriptor* set = r->GetOneofFieldDescriptor(m, o);
      if (!set) continue;
      w.key(goCamelCase(o->name()));
      w.beginObject();
      w.key(goCamelCase(set->name()));
      writePlainScalar(w, m, set, 0);
      w.endObject();
      continue;
    }
    // Must come before the zero test, whose getters do not accept repeated fields.
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      w.key(f->name());
      w.beginArray();
      for (int k = 0; k < n; ++k) writePlainScalar(w, m, f, k);
      w.endArray();
      continue;
    }
    if (isZero(m, f)) continue;
    w.key(f->name());
    writePlainScalar(w, m, f, 0);
  }
  w.endObject();
}

}  // namespace internal

// Changes the caller's objects in place, so it leaves values alone that are not mutable.
// elementJSON clears the same metadata on its copy, which covers those.
void internal::clearManagedFields(const Value& v) {
  if (!v.isResource() || !v.isMutable()) return;
  if (v.isList()) {
    for (std::size_t i = 0; i < v.size(); ++i) v.meta(v.at(i))->SetManagedFields({});
  } else if (!v.absent()) {
    v.meta(v.get())->SetManagedFields({});
  }
}

namespace {

// The compact JSON of one value or list element.
base::Result<std::string> elementJSON(const Value& v, const void* e) {
  // The order matters: a record writer for the type takes precedence over the general forms below
  // it.
  if (internal::RecordWriter rw = internal::recordWriter(v.type())) {
    k8s::json::Writer w;
    rw(w, e);
    return w.take();
  }
  if (const google::protobuf::Message* m = v.message(e)) return internal::messageJSON(*m);
  // The const is cast away just to reach the object; the clearing below is done on the deep copy.
  if (k8s::Object* o = v.object(const_cast<void*>(e))) {
    std::unique_ptr<k8s::Object> copy = o->DeepCopyObject();
    if (auto* meta = dynamic_cast<k8s::MetaObject*>(copy.get())) meta->SetManagedFields({});
    return copy->MarshalJSON();
  }
  if (v.hasOwnJSON()) {
    std::string text = v.ownJSON(e);
    TRY(k8s::json::parse(text));  // the indenter needs well-formed input
    return text;
  }
  return base::failf("json: unsupported type: {}", v.typeName());
}

}  // namespace

base::Result<std::string> toJSON(const Value& v) {
  // An empty list is settled first, so it prints as [] even when its element type has no JSON
  // form.
  if (v.isList() && v.size() == 0) return std::string("[]");
  internal::clearManagedFields(v);
  std::string compact;
  if (v.shape() == Value::Shape::None) {
    compact = "null";
  } else if (v.isList()) {
    compact = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) compact += ',';
      // An element that fails ends the whole call with its error, so a partial list is never
      // returned.
      compact += TRY(elementJSON(v, v.at(i)));
    }
    compact += ']';
  } else if (v.absent()) {
    // An absent message prints as the empty message, anything else as null.
    compact = v.isMessage() ? "{}" : "null";
  } else {
    compact = TRY(elementJSON(v, v.get()));
  }
  return internal::indentJSON(compact);
}

}  // namespace tovra::printer
