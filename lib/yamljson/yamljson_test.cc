/*
 * Pins down the exact YAML written for a JSON document, the JSON read back from YAML, and the
 * wording of the refusals. Larger sets of cases sit in tables that pair an input with its expected
 * result, and a loop runs the same steps on each row. Reading goes against the shared record from
 * descriptor() or against a shape of kind any, which accepts whatever the text holds. A result is
 * asserted before its value or error is taken, because ASSERT leaves the test at once and so keeps
 * a failed result from being dereferenced.
 */
#include "lib/yamljson/yamljson.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace yamljson {
namespace {

using nlohmann::json;
using Kind = Shape::Kind;

// A record like the descriptors the program reads: scalars of each kind, a list of records, a
// map with free keys and a value of any shape.
const Shape& descriptor() {
  // Built on the first call and shared by the tests afterwards, hence const. The range of
  // "replicas" is narrower than the int64 default, so 3000000000 is read as a valid integer and
  // fails only at the range check.
  static const Shape shape = Shape::Record({
      {"name", Shape::Of(Kind::string)},
      {"replicas", Shape::Integer(-2147483648, 2147483647)},
      {"ratio", Shape::Of(Kind::number)},
      {"enabled", Shape::Of(Kind::boolean)},
      {"tags", Shape::ListOf(Shape::Of(Kind::string))},
      {"labels", Shape::MapOf(Shape::Of(Kind::string))},
      {"service", Shape::Record({
                      {"image", Shape::Of(Kind::string)},
                      {"env", Shape::ListOf(Shape::Record({{"name", Shape::Of(Kind::string)},
                                                           {"value", Shape::Of(Kind::string)}}))},
                  })},
      {"extra", Shape::Of(Kind::any)},
  });
  return shape;
}

// Compares whole documents byte for byte, so indentation, key order, quoting and the final newline
// all count. The line breaks inside the raw string fall between JSON tokens, where they are mere
// whitespace.
TEST(ToYAML, BlockStyleWithSortedKeysAndListsAtTheirKey) {
  auto got = ToYAML(R"({"service":{"image":"registry.example/cart:2.1","env":[{"value":"1",
      "name":"A"},{"name":"B"}]},"name":"cart","grid":[[1,2],[]],"none":{},"list":[],
      "nothing":null,"on":true,"n":-1.5,"big":12345678901234567890})");
  ASSERT_TRUE(got) << got.error().what();
  // Keys are ordered by their own bytes, not by their written form: "n" stands between list and
  // name although its opening quote would sort before any letter. The keys n and on are quoted
  // because YAML 1.1 readers take them for booleans. The value of big exceeds the int64 maximum of
  // 9223372036854775807 and must still keep all its digits.
  EXPECT_EQ(*got,
            "big: 12345678901234567890\n"
            "grid:\n"
            "- - 1\n"
            "  - 2\n"
            "- []\n"
            "list: []\n"
            "\"n\": -1.5\n"
            "name: cart\n"
            "none: {}\n"
            "nothing: null\n"
            "\"on\": true\n"
            "service:\n"
            "  env:\n"
            "  - name: A\n"
            "    value: \"1\"\n"
            "  - name: B\n"
            "  image: registry.example/cart:2.1\n");

  // With value_or a failed conversion yields "?", which matches none of the expected texts, so
  // these one-line checks need no assertion first.
  EXPECT_EQ(ToYAML("{}").value_or("?"), "{}\n");
  EXPECT_EQ(ToYAML("[]").value_or("?"), "[]\n");
  EXPECT_EQ(ToYAML(R"("plain text")").value_or("?"), "plain text\n");
  // The inner list sits at the column of its key a, which the outer "- " has already moved to
  // column 2.
  EXPECT_EQ(ToYAML("[{\"a\":[{\"b\":1}]}]").value_or("?"), "- a:\n  - b: 1\n");
  EXPECT_FALSE(ToYAML("{\"a\":"));
}

// Quoting is wider than this reader needs: "yes" and "OFF" would come back as strings even when
// plain, but a YAML 1.1 reader sees booleans. In "a:b#c" the colon has no space after it and the
// hash none before it, so neither is an indicator and the text stays plain.
TEST(ToYAML, StringsThatCouldReadAsSomethingElseAreQuoted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"cart", "cart"},
      {"café au lait", "café au lait"},
      {"a:b#c", "a:b#c"},
      {"", "\"\""},
      {"123", "\"123\""},
      {"1.5", "\"1.5\""},
      {".5", "\".5\""},
      {"+1", "\"+1\""},
      {"0x1f", "\"0x1f\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"OFF", "\"OFF\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"2030-01-01T00:00:00Z", "\"2030-01-01T00:00:00Z\""},
      {"-Xmx1g", "\"-Xmx1g\""},
      {"a: b", "\"a: b\""},
      {"ends:", "\"ends:\""},
      {"a #b", "\"a #b\""},
      {"*alias", "\"*alias\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"two\nlines\t\"q\" \\", "\"two\\nlines\\t\\\"q\\\" \\\\\""},
      {"bell\x07", "\"bell\\x07\""},
      {"sep\xe2\x80\xa8", "\"sep\\u2028\""},
      // C1 controls and bidirectional overrides: escapes, which drive no terminal.
      {"csi\u009b2J\u009d", "\"csi\\u009b2J\\u009d\""},
      {"rlo\u202ecba\u2066", "\"rlo\\u202ecba\\u2066\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The inner pair starts with a string, so the braces build the object {"k": ...} and not an
    // array. dump() throws on invalid UTF-8, so the inputs in the table must be valid UTF-8.
    std::string doc = json{{"k", c.in}}.dump();
    auto yaml = ToYAML(doc);
    ASSERT_TRUE(yaml) << yaml.error().what();
    EXPECT_EQ(*yaml, "k: " + c.out + "\n");
    // And every one reads back as the string it was.
    auto back = ToJSON(*yaml, Shape::Of(Kind::any), Mode::strict);
    ASSERT_TRUE(back) << back.error().what();
    // Compares text, not parsed values: the reader must produce the same compact spelling and the
    // same escapes as dump().
    EXPECT_EQ(*back, doc);
  }
}

// Rows cover scalar forms, key matching and empty documents. 0644 gives 6*64 + 4*8 + 4 = 420, and
// !!float 010 is still read as octal, giving 8.0. App and app both survive under labels because a
// map's keys are free and are not matched to fields.
TEST(ToJSON, ReadsTheCoreSchemaAndSpellsKeysAsTheFields) {
  struct Case {
    const char* yaml;
    Mode mode;
    // Braces become an object only when each item is a two-item list that starts with a string;
    // otherwise they become an array. Keep this in mind when adding rows that hold lists of pairs.
    json want;
  } cases[] = {
      {"Name: cart\nREPLICAS: 3\nratio: 0.5\nenabled: True\n",
       Mode::strict,
       {{"name", "cart"}, {"replicas", 3}, {"ratio", 0.5}, {"enabled", true}}},
      {"replicas: 0x1f\nratio: 1e3\ntags: [a, 'b', \"1\", !!str 2]\n",
       Mode::strict,
       {{"replicas", 31}, {"ratio", 1000.0}, {"tags", {"a", "b", "1", "2"}}}},
      {"replicas: 0o17\nratio: !!float 2\n", Mode::strict, {{"replicas", 15}, {"ratio", 2.0}}},
      // A leading zero is octal, also after a sign and under a tag; 0 alone and fractions
      // with a leading zero stay decimal.
      {"replicas: 0644\nratio: 00.5\nextra: [0, 00, 0400, -010, !!int 017, !!float 010, 09]\n",
       Mode::strict,
       {{"replicas", 420}, {"ratio", 0.5}, {"extra", {0, 0, 256, -8, 15, 8.0, 9.0}}}},
      {"name: ~\nlabels:\n  App: x\n  app: y\nenabled:\n",
       Mode::strict,
       {{"name", nullptr}, {"labels", {{"App", "x"}, {"app", "y"}}}, {"enabled", nullptr}}},
      {"extra: {b: [1, {c: null}], 'on': yes}\n",
       Mode::strict,
       {{"extra", {{"b", {1, {{"c", nullptr}}}}, {"on", "yes"}}}}},
      {"", Mode::strict, nullptr},
      {"# nothing but a comment\n", Mode::strict, nullptr},
      {"service:\n  image: a\n  imagePullPolicy: Always\nfoo: {x: 1}\n",
       Mode::lenient,
       {{"service", {{"image", "a"}}}}},
      {"service:\n  IMAGE: a\n  image: b\n", Mode::lenient, {{"service", {{"image", "b"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = ToJSON(c.yaml, descriptor(), c.mode);
    ASSERT_TRUE(got) << got.error().what();
    // Parsing first makes key order and number spelling irrelevant: json compares an integer and a
    // fraction by value, so 8 equals 8.0 here.
    EXPECT_EQ(json::parse(*got), c.want);
  }
}

// A key repeated letter for letter is refused in both modes, while Image beside image is refused
// only in strict mode and is reported under the field's spelling. A plain 0779 turns into a
// fraction and fails on its kind, whereas !!int 08 fails on the conversion that the tag demands.
// Syntax errors also give a column: in "   env: []" the colon stands at column 7.
TEST(ToJSON, RefusalsNameTheLineAndTheKey) {
  struct Case {
    const char* yaml;
    Mode mode;
    const char* error;
  } cases[] = {
      {"name: cart\nservice:\n  image: a\n  imag: b\n", Mode::strict,
       "line 4: unknown key \"service.imag\""},
      {"name: cart\nnmae: cart\n", Mode::strict, "line 2: unknown key \"nmae\""},
      {"service:\n  env:\n  - name: A\n    valu: x\n", Mode::strict,
       "line 4: unknown key \"service.env[0].valu\""},
      {"name: a\nservice: {}\nname: b\n", Mode::strict,
       "line 3: repeated key \"name\" (first at line 1)"},
      {"name: a\nservice: {}\nname: b\n", Mode::lenient,
       "line 3: repeated key \"name\" (first at line 1)"},
      {"labels:\n  a: x\n  a: y\n", Mode::lenient,
       "line 3: repeated key \"labels.a\" (first at line 2)"},
      {"service:\n  image: a\n  Image: b\n", Mode::strict,
       "line 3: repeated key \"service.image\" (first at line 2)"},
      {"name: [cart]\n", Mode::strict, "line 1: \"name\" needs a string, not a list"},
      {"name: 5\n", Mode::lenient, "line 1: \"name\" needs a string, not an integer"},
      {"service:\n  env: {name: A}\n", Mode::strict,
       "line 2: \"service.env\" needs a list, not a mapping"},
      {"tags:\n- a\n- 2\n", Mode::strict, "line 3: \"tags[1]\" needs a string, not an integer"},
      {"replicas: '3'\n", Mode::strict, "line 1: \"replicas\" needs an integer, not a string"},
      {"replicas: 1.5\n", Mode::strict, "line 1: \"replicas\" needs an integer, not a number"},
      {"replicas: 0779\n", Mode::strict, "line 1: \"replicas\" needs an integer, not a number"},
      {"replicas: !!int 08\n", Mode::strict,
       "line 1: \"replicas\": \"08\" is not an integer that JSON can hold"},
      {"replicas: 3000000000\n", Mode::strict,
       "line 1: \"replicas\" needs an integer from -2147483648 to 2147483647, not 3000000000"},
      {"enabled: yes\n", Mode::strict, "line 1: \"enabled\" needs a boolean, not a string"},
      {"- a\n", Mode::strict, "line 1: the document needs a mapping, not a list"},
      {"ratio: .inf\n", Mode::strict,
       "line 1: \"ratio\": \".inf\" is not a number that JSON can hold"},
      {"ratio: 1e999\n", Mode::strict,
       "line 1: \"ratio\": \"1e999\" is not a number that JSON can hold"},
      {"replicas: !!int three\n", Mode::strict,
       "line 1: \"replicas\": \"three\" is not an integer that JSON can hold"},
      {"name: !secret x\n", Mode::strict, "line 1: \"name\" has the unknown tag !secret"},
      {"extra:\n  ? [a, b]\n  : c\n", Mode::strict, "line 2: a key of \"extra\" is not a scalar"},
      {"name: a\n---\nname: b\n", Mode::strict,
       "line 3: a second document; the file may hold only one"},
      {"name: cart\nservice:\n  image: a\n   env: []\n", Mode::strict,
       "line 4, column 7: illegal map value"},
      {"tags: [a, b\n", Mode::strict, "line 2, column 1: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = ToJSON(c.yaml, descriptor(), c.mode);
    // When a document is accepted against expectation, the JSON it produced is printed.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ToJSON, DeepNestingAndAliasesThatContainThemselvesOrExplodeAreRefused) {
  // The alias stands inside the node it names, so expanding it would never end; the depth limit is
  // what stops it.
  auto cycle = ToJSON("extra: &r\n  b: *r\n", descriptor(), Mode::strict);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().text(), "line 2: nesting deeper than 1000 levels");
  // Aliases of aliases: deeper than the parser itself would read.
  std::string chain = "a0: &a0 [x]\n";
  for (int i = 1; i <= 1000; ++i) chain += fmt::format("a{0}: &a{0} [*a{1}]\n", i, i - 1);
  auto deep = ToJSON(chain, Shape::Of(Kind::any), Mode::lenient);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "line 1: nesting deeper than 1000 levels");
  // So deep that the parser stops first: its limit is named.
  for (const std::string& deeper :
       {std::string(5000, '[') + std::string(5000, ']'), "a:\n" + std::string(5000, '{')}) {
    // Only the start and the end of the message are checked, which leaves open the exact position
    // at which the parser gives up.
    auto refused = ToJSON(deeper, Shape::Of(Kind::any), Mode::lenient);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("line ")) << refused.error().text();
    EXPECT_TRUE(refused.error().text().ends_with(
        ": nesting deeper than the YAML parser reads (about 500 levels)"))
        << refused.error().text();
  }

  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line holds ten times the scalars of the one before: a has 10, b 100, and h 100000000,
  // from eight short lines. The cast back to char matters because c - 1 is an int, which fmt would
  // print as a number such as 97 instead of the letter a.
  for (char c = 'b'; c <= 'h'; ++c)
    laughs += fmt::format(
        "{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, char(c - 1));
  auto big = ToJSON(laughs, Shape::Of(Kind::any), Mode::lenient);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("more than 1000000 values"), std::string::npos)
      << big.error().text();

  // An alias of an ordinary node is its copy.
  auto shared = ToJSON("tags: &t [a, b]\nextra: *t\n", descriptor(), Mode::strict);
  ASSERT_TRUE(shared) << shared.error().what();
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // further macro arguments.
  EXPECT_EQ(json::parse(*shared), (json{{"tags", {"a", "b"}}, {"extra", {"a", "b"}}}));
}

TEST(ToJSON, SizeIsRefusedWhileTheTextIsRead) {
  // Each text breaks off unfinished after the values that are too many: the refusal comes
  // from the count as the parser reads, not from a document built whole first.
  std::string zeros = "extra: [";
  // The bound is inclusive, so 1000001 zeros are written, one more than the limit even before the
  // enclosing list and mapping are considered.
  for (int i = 0; i <= 1'000'000; ++i) zeros += "0,";
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'f'; ++c)
    laughs += fmt::format(
        "{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, char(c - 1));
  laughs += "z: [";
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {zeros, "line 1: more than 1000000 values once its aliases are expanded"},
      {laughs, "line 6: more than 1000000 values once its aliases are expanded"},
  };
  for (const Case& c : cases) {
    auto got = ToJSON(c.yaml, descriptor(), Mode::lenient);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace yamljson
