// The pieces of the JSON output shared by the printer's files.
#pragma once

#include <string>
#include <string_view>
#include <typeindex>

#include "lib/base/error.h"
#include "lib/k8s/json_value.h"

namespace google::protobuf {
class Message;
}

namespace tovra::printer::internal {

// Compact JSON indented by two spaces per level, one member or element per
// line, ": " after keys; empty objects and lists stay "{}" and "[]".
std::string indentJSON(std::string_view compact);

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
