// The text form of an enumeration value: its schema name, or the decimal
// number for a value the schema does not list.
#pragma once

#include <string>

namespace google::protobuf {
class EnumDescriptor;
}

namespace tovra::printer {

std::string enumName(const google::protobuf::EnumDescriptor* type, int number);

}  // namespace tovra::printer
