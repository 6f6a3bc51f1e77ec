#include "lib/base/depth.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace base {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(CheckJSONDepth, RefusesPastTheLimitWhereverTheBracketsAre) {
  struct Case {
    std::string text;
    std::string error;  // "" when the text is within the limit
  } cases[] = {
      {nested(kMaxDepth), ""},
      {nested(kMaxDepth + 1), "nesting deeper than 1000 levels at offset 1000"},
      {std::string(kMaxDepth, '['), ""},
      {std::string(kMaxDepth + 1, '['), "nesting deeper than 1000 levels at offset 1000"},
      {std::string(100'000, '{'), "nesting deeper than 1000 levels at offset 1000"},
      {R"({"a":)" + nested(kMaxDepth) + "}", "nesting deeper than 1000 levels at offset 1004"},
      // Brackets in strings, escaped quotes among them, nest nothing.
      {"[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", ""},
      {"[\"\\\\\"" + nested(kMaxDepth) + "]", "nesting deeper than 1000 levels at offset 1004"},
      // Closing brackets before any opening do not buy depth for those after them.
      {std::string(10, ']') + nested(kMaxDepth + 1),
       "nesting deeper than 1000 levels at offset 1010"},
      {"", ""},
      {"\"unterminated [[[", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto checked = CheckJSONDepth(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

TEST(CheckJSONSize, CountsValuesAsAParserWouldAndKeepsTheDepthLimit) {
  struct Case {
    std::string text;
    std::size_t values;  // the fewest the check lets pass
  } cases[] = {
      {"0", 1},
      {"[]", 1},
      {"{}", 1},
      {"[ ]", 1},
      {"[0]", 2},
      {"[0,1,2]", 4},
      {R"({"a":1,"b":[],"c":{}})", 4},
      {R"({"a":{"b":{"c":[true, null, "x"]}}})", 7},
      {"[[],[0],{}]", 5},
      {"[\n  {} ,\t{ }\r]", 3},
      // Commas and brackets in strings, escaped quotes among them, are text.
      {R"(["a,b[c", "\",{", "\\"])", 4},
      {R"({"k,[":"v,{"})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(CheckJSONSize(c.text, c.values));
    auto refused = CheckJSONSize(c.text, c.values - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), fmt::format("more than {} values", c.values - 1));
  }
  auto deep = CheckJSONSize(nested(kMaxDepth + 1), 1 << 20);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "nesting deeper than 1000 levels at offset 1000");
  EXPECT_TRUE(CheckJSONSize(nested(kMaxDepth), kMaxDepth));
}

}  // namespace
}  // namespace base
