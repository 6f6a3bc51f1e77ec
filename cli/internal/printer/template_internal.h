// What the two halves of the template data share: the C++ records and
// resources (template_data.cc) hold messages, which template_messages.cc reads.
#pragma once

#include <memory>
#include <string>

#include "lib/gotemplate/template.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace tovra::printer::internal {

// What keeps the data that a value reads alive: nothing for the result the
// caller holds, a copy the template data made of a part of it.
using Keep = std::shared_ptr<const void>;

inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Go's name of a message type, as %T shows it: "*projects.Project".
std::string goMessageName(const google::protobuf::Descriptor* d);

// `m` as template data; `nil` for a field that is not set, which still
// answers with its zero values.
gotemplate::Value messageValue(const google::protobuf::Message& m, bool nil, const Keep& keep);

}  // namespace tovra::printer::internal
