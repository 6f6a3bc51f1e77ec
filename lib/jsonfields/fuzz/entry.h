// One input of the JSON field reader's fuzz target, for the target and for the reader's own
// tests: the reader and the full parser read the same text, and what the reader extracts must
// be what the parser reads there.
#pragma once

#include <string>
#include <string_view>

namespace jsonfields::fuzzing {

// The fields read are "severity", "logger", "message", "exception" and "a". What came of
// the input: "read " and the fields found ("message=\"...\"", in that order), "unsure" when
// the reader leaves the text to a full parser, "broken " and why when the reader said what
// the parser does not (a text it read that the parser refuses, or a field that differs).
std::string Read(std::string_view input);

}  // namespace jsonfields::fuzzing
