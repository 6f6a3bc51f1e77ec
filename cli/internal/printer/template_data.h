// The data that `-o go-template=` runs over: the typed result itself, read in
// place. Records and resources offer their fields by their field names (the
// names of the records, the Go-style names of the resources' JSON keys:
// `.Spec.Containers`, `.ObjectMeta.Name`, `.Name`), messages by the Go names
// of their schema fields (`.TokenName`, `.EmailVerified`); all of them also by
// their JSON keys. A field the type has reads as its value even when that is
// zero or empty; a name the type does not have fails the template.
#pragma once

#include "cli/internal/printer/value.h"
#include "lib/base/error.h"
#include "lib/gotemplate/template.h"

namespace tovra::printer::internal {

// The template data of a result; a list comes wrapped as {"Items": list}.
base::Result<gotemplate::Value> templateData(const Value& v);

// `v` with every string, map key and text form within it escaped as the text form escapes text
// from outside: what `-o go-template=` runs over.
gotemplate::Value escapedData(const gotemplate::Value& v);

// The Go-style name of a JSON key: the first letter and the common initialisms
// of Go in capitals ("apiVersion" → "APIVersion", "containerID" → "ContainerID").
std::string goName(std::string_view key);

}  // namespace tovra::printer::internal
