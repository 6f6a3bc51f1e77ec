// One input of the HOCON reader's fuzz target: the input is a document and
// the files it may include, and the checks the target makes are made here.
#pragma once

#include <string>
#include <string_view>

namespace hocon::fuzzing {

// The document is the input up to its first NUL byte; each later part,
// after a NUL byte, is a file it may include under the names "f1", "f2", ...
// What came of it: "ok " and the value in a canonical form, or "error " and
// the error; "broken " and why when the reader broke one of its promises
// (a value nested past the limit, two readings that differ, an error that
// does not say where).
std::string Read(std::string_view input);

}  // namespace hocon::fuzzing
