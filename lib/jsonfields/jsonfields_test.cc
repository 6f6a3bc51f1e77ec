// The field reader against the full parser, on the texts a log line may hold: each case goes
// through the fuzz target's checks, which fail when the reader reads what the parser does not.
#include <gtest/gtest.h>

#include <string>

#include "lib/jsonfields/fuzz/entry.h"
#include "lib/jsonfields/jsonfields.h"

namespace jsonfields {
namespace {

TEST(ReadStringFields, ReadsWhatTheParserReadsAndLeavesTheRestToIt) {
  struct Case {
    std::string text;
    std::string verdict;
  };
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string shallow = std::string(10, '[') + std::string(10, ']');
  const Case cases[] = {
      {R"({"severity":"INFO","logger":"a.b","message":"cart created"})",
       R"(read severity="INFO" logger="a.b" message="cart created")"},
      {R"({})", "read"},
      {" {\t\"a\" :\n\"b\" ,\r\"x\":[ ] } \n", R"(read a="b")"},
      // Escapes, surrogate pairs, a NUL, UTF-8 as it is.
      {R"({"message":"q\"b\\s\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000 é€😀"})",
       "read message=\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\u00e9\U0001F600\\u0000 é€😀\""},
      {R"({"mess\u0061ge":"key with an escape"})", R"(read message="key with an escape")"},
      // Other members of any kind, passed over.
      {R"({"n":{"b":[1,-2.5,0,{"c":true}],"d":[],"e":{}},"f":null,"g":false,"a":"x"})",
       R"(read a="x")"},
      {R"({"x":)" + shallow + "}", "read"},
      // The last of a repeated key counts.
      {R"({"message":1,"message":"last"})", R"(read message="last")"},
      {R"({"message":"first","message":1})", "unsure"},
      // A named member of another kind.
      {R"({"message":null})", "unsure"},
      {R"({"message":{"text":"x"}})", "unsure"},
      // What the parser may find out of range.
      {R"({"a":"x","n":1e3})", "unsure"},
      {R"({"n":)" + std::string(301, '9') + "}", "unsure"},
      {R"({"x":)" + deep + "}", "unsure"},
      // No JSON object.
      {R"({"a":"x"} y)", "unsure"},
      {R"({"a":"x",})", "unsure"},
      {R"({"a":"x")", "unsure"},
      {R"({"a" "x"})", "unsure"},
      {R"({"n":01})", "unsure"},
      {R"({"n":1.})", "unsure"},
      {R"({"n":-})", "unsure"},
      {R"({"n":tru})", "unsure"},
      {R"({"n":[1,]})", "unsure"},
      {R"({"message":"\ud800"})", "unsure"},
      {R"({"message":"\udc00"})", "unsure"},
      {R"({"message":"\ud800\u0041"})", "unsure"},
      {R"({"message":"\x"})", "unsure"},
      {R"({"message":"\u12G4"})", "unsure"},
      {"{\"message\":\"\x01\"}", "unsure"},
      {"{\"message\":\"\xff\"}", "unsure"},
      {"{\"message\":\"\xc0\xaf\"}", "unsure"},
      {"{\"message\":\"\xed\xa0\x80\"}", "unsure"},
      {"{\"message\":\"\xf4\x90\x80\x80\"}", "unsure"},
      {"{\"message\":\"\xe2\x82\"}", "unsure"},
      {std::string("{\"a\":\"x\"}\0", 10), "unsure"},
      {R"(["a"])", "unsure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fuzzing::Read(c.text), c.verdict);
  }
}

}  // namespace
}  // namespace jsonfields
