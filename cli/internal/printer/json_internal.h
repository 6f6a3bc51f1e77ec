// The pieces of the JSON output shared by the printer's files.
#pragma once

#include <string>
#include <string_view>
#include <typeindex>

#include "lib/base/error.h"
#include "lib/k8s/json_value.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf
namespace tovra::printer {
class Value;
struct Payload;
}  // namespace tovra::printer
namespace tovra::deployment::v1alpha1 {
class TovraSecret;
}

namespace tovra::printer::internal {

// Compact JSON indented by two spaces per level, one member or element per
// line, ": " after keys; empty objects and lists stay "{}" and "[]".
std::string indentJSON(std::string_view compact);

// Fields whose values the platform must never see printed.
bool isSecretField(const google::protobuf::FieldDescriptor* f);

// protoc-gen-go's name of a field or oneof group: "token_name" → "TokenName".
std::string goCamelCase(std::string_view s);

// A payload as JSON: its text as a string, its raw bytes in base64, or null.
void writePayload(k8s::json::Writer& w, const Payload& p);

// A copy of the secret without its values, which never reach the output.
deployment::v1alpha1::TovraSecret withoutData(const deployment::v1alpha1::TovraSecret& s);

// Managed fields are bookkeeping of the orchestrator that only clutters the
// output; printing removes them from the object that was passed.
void clearManagedFields(const Value& v);

// A protocol message in the standard JSON mapping, compact. Secrets the
// platform may send along (an organization's billing token, an OpenID
// client's secret) are left out.
base::Result<std::string> messageJSON(const google::protobuf::Message& m);

// A message in the plain form that the printer's own records use for the
// messages they hold: keys are the schema's field names, zero values left out,
// enumerations as numbers, a timestamp as {"seconds","nanos"}, a oneof as
// {"Group": {"Member": value}}.
void writePlainMessage(k8s::json::Writer& w, const google::protobuf::Message& m);

// The compact JSON writer of a record, resource or plain type the printer
// knows, or null.
using RecordWriter = void (*)(k8s::json::Writer& w, const void* value);
RecordWriter recordWriter(std::type_index type);

}  // namespace tovra::printer::internal
