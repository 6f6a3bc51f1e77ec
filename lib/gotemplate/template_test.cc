/*
 * Checks the template engine by running short template texts and comparing the whole output or the
 * whole error text. Most tests are tables of rows that go through one helper, which builds a fresh
 * template for each row, registers the test functions before parsing, and executes only what
 * parsed. Table rows run either against one shared JSON document or against a few hand-written
 * Data classes that stand for typed data. The later tests drive a Template directly, for what a
 * row cannot express: options, repeated parsing, output left by a failed run, deep nesting, long
 * input and concurrent execution.
 */
#include "lib/gotemplate/template.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/strings/strings.h"

namespace gotemplate {
namespace {

const char* kData = R"({
  "name": "tovra", "friendlyName": "Friendly", "Upper": "upper key", "count": 3, "price": 2.5,
  "big": 1234567, "bigf": 12345678.5, "float1": 1.0, "neg": -7, "on": true, "off": false,
  "none": null, "empty": "", "list": ["a", "b", "c"], "nums": [1, 2, 3], "emptyList": [],
  "map": {"b": 2, "a": 1, "c": {"d": "x"}}, "emptyMap": {},
  "items": [{"name": "x", "n": 1}, {"name": "y", "n": 2}],
  "html": "<a href='x'>&\"</a>", "key-with-dash": "dash",
  "nested": {"inner": {"leaf": "L"}}, "unicode": "日本語",
  "severity": "INFO", "logger": "com.example.shop.ShoppingCartService", "message": "started"
})";

// The bodies read their arguments without checking count or kind, because the template compares
// them with the Param list before it makes the call. A change to a Param list therefore has to go
// together with the accessors used in that body.
FuncMap testFuncs() {
  FuncMap f;
  f["upper"] =
      Function{{Param::String}, false, [](std::span<const Value> a) -> base::Result<Value> {
                 return Value::OfString(strings::ToUpper(a[0].asString()));
               }};
  // The length comes first so that the text can be piped in: a piped value becomes the last
  // argument, and `.name | abbr 2` gives "to".
  f["abbr"] = Function{
      {Param::Int, Param::String}, false, [](std::span<const Value> a) -> base::Result<Value> {
        // Cuts by bytes, not characters, and a text shorter than the limit stays whole because
        // substr stops at the end. With 30, "com.example.shop.ShoppingCartService" becomes
        // "com.example.shop.ShoppingCartS".
        return Value::OfString(a[1].asString().substr(0, static_cast<size_t>(a[0].asInt())));
      }};
  f["bold"] = Function{{Param::String}, false, [](std::span<const Value> a) -> base::Result<Value> {
                         return Value::OfString("*" + a[0].asString() + "*");
                       }};
  f["blue"] = Function{{Param::String}, false, [](std::span<const Value> a) -> base::Result<Value> {
                         return Value::OfString("<" + a[0].asString() + ">");
                       }};
  // The rows pass integers on purpose: the argument must already be readable through asFloat here,
  // so 3 gives 1.5 rather than 1 or 0.
  f["half"] = Function{{Param::Float}, false, [](std::span<const Value> a) -> base::Result<Value> {
                         return Value::OfFloat(a[0].asFloat() / 2);
                       }};
  // Only the last parameter repeats, and it may be left out, so the separator is the one required
  // argument. `join ","` gives an empty string, while a bare `join` fails with "want at least 1
  // got 0".
  f["join"] = Function{
      {Param::String, Param::String}, true, [](std::span<const Value> a) -> base::Result<Value> {
        std::string s;
        // Starts at 1 because a[0] is the separator.
        for (size_t i = 1; i < a.size(); i++) {
          // Puts the separator before each item but the first, so "a", "b", "c" become "a,b,c"
          // with none at either end.
          if (i > 1) s += a[0].asString();
          s += a[i].asString();
        }
        return Value::OfString(s);
      }};
  // Shows what a body receives for Param::Any: a missing key arrives as nil, so its type name
  // reads "<nil>".
  f["kind"] = Function{{Param::Any}, false, [](std::span<const Value> a) -> base::Result<Value> {
                         return Value::OfString(std::string(a[0].typeName()));
                       }};
  // The message is the bare "boom"; the row that calls this expects the template to put the
  // position, the context and "error calling fail: " before it.
  f["fail"] = Function{
      {}, false, [](std::span<const Value>) -> base::Result<Value> { return base::failf("boom"); }};
  return f;
}

// One row of a table: the name appears in the trace of a failing check, and the text is parsed as
// the body of a template called "t", which is why that letter appears in the expected errors.
struct Case {
  const char* name;
  const char* text;
  std::string want;  // the output, or the error text when `fails`
  bool fails = false;
};

// Returns void because the ASSERT macros leave the function with a plain return. A failed
// assertion thus ends only this row, and the caller's loop goes on to the next one.
void check(const Case& c, const Value& data) {
  SCOPED_TRACE(c.name);
  Template t("t");
  t.Funcs(testFuncs());
  std::string out;
  auto r = t.Parse(c.text);
  // Reuses `r`, so a parse error is kept and compared in the same way as an execution error. The
  // text tells them apart: parse errors carry only a line, as in "t:1:", while execution errors
  // carry a line and a column, as in "t:1:8:".
  if (r) r = t.Execute(out, data);
  if (c.fails) {
    // Must be an ASSERT rather than an EXPECT, since the next line reads the error, which exists
    // only when the run failed.
    ASSERT_FALSE(r.has_value()) << "output: " << out;
    EXPECT_EQ(r.error().text(), c.want);
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(out, c.want);
  }
}

// Parses the document once and lends it to every row. RefJSON makes no copy, so `data` has to stay
// alive in this frame until the last row has run.
void checkAll(std::span<const Case> cases) {
  auto data = nlohmann::json::parse(kData);
  for (const Case& c : cases) check(c, Value::RefJSON(data));
}

// Covers how values are read and printed, and how constants are written. Whole numbers print
// plainly, but a large float switches to an exponent: 12345678.5 prints as 1.23456785e+07.
TEST(Template, DataAndPrinting) {
  // A trim marker needs a space beside its minus sign, so `{{- .name -}}` eats the surrounding
  // blanks while `{{-3}}` is the number -3. Character constants print as code points ('日' is
  // U+65E5, hence 26085). The number row mixes bases: 0x1F is 31, 0o17 and 017 are both 15, and
  // 0x1p4 is 1 times 2 to the 4th, or 16.
  const Case cases[] = {
      {"text only", "plain text", "plain text"},
      {"field", "{{.name}}", "tovra"},
      {"capital finds lower-case key", "{{.FriendlyName}} {{.Name}}", "Friendly tovra"},
      {"exact key wins", "{{.Upper}}", "upper key"},
      {"missing key", "{{.missing}}", "<no value>"},
      {"null", "{{.none}}", "<no value>"},
      {"nested fields", "{{.nested.inner.leaf}}", "L"},
      {"field of missing", "{{.missing.x}}", "<no value>"},
      {"integers", "{{.count}} {{.big}} {{.neg}} {{.float1}}", "3 1234567 -7 1"},
      {"floats", "{{.price}} {{.bigf}}", "2.5 1.23456785e+07"},
      {"booleans", "{{.on}} {{.off}}", "true false"},
      {"list", "{{.list}} {{.nums}} {{.emptyList}}", "[a b c] [1 2 3] []"},
      {"map", "{{.map}} {{.emptyMap}}", "map[a:1 b:2 c:map[d:x]] map[]"},
      {"list of maps", "{{.items}}", "[map[n:1 name:x] map[n:2 name:y]]"},
      {"key with dash", "{{index . \"key-with-dash\"}}", "dash"},
      {"dot", "{{with .list}}{{.}}{{end}}", "[a b c]"},
      {"comment", "a{{/* a comment */}}b", "ab"},
      {"comment over lines", "a{{/* one\ntwo */}}b", "ab"},
      {"trim markers", "a  \n {{- .name -}} \n  b", "atovrab"},
      {"trimmed comment", "a {{- /* c */ -}} b", "ab"},
      {"minus is a number", "a {{-3}}", "a -3"},
      {"string escapes", R"({{"a\tb\u65e5\x41\101\"\\"}})", "a\tb日AA\"\\"},
      {"raw string", "{{`raw\\n`}}", "raw\\n"},
      {"chars", R"({{'a'}} {{'\n'}} {{'日'}})", "97 10 26085"},
      {"numbers", "{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{1e3}} {{1.5}} {{.5}} {{0x1p4}}",
       "31 15 15 5 1000 1000 1.5 0.5 16"},
      {"bool constants", "{{true}} {{false}}", "true false"},
      {"newline in action", "{{.name\n}}", "tovra"},
  };
  checkAll(cases);
}

// Pins down the difference between `:=`, which declares in the current block, and `=`, which
// changes an existing variable even in an outer block. That is why `$n` holds 3, the last element,
// after the range over 1, 2, 3.
TEST(Template, Variables) {
  // An undefined variable is found while parsing, so those errors have no column. A variable
  // declared in an `if` body counts as undefined after its `end`, whether or not the branch would
  // run.
  const Case cases[] = {
      {"declare", "{{$x := .name}}{{$x}}", "tovra"},
      {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"root variable", "{{with .nested}}{{$.name}}{{end}}", "tovra"},
      {"variable fields", "{{$n := .nested}}{{$n.inner.leaf}}", "L"},
      {"assignment reaches out of range", "{{$n := 0}}{{range .nums}}{{$n = .}}{{end}}{{$n}}", "3"},
      {"scope ends with the block", "{{if true}}{{$x := 1}}{{end}}{{$x}}",
       "template: t:1: undefined variable \"$x\"", true},
      {"undefined", "{{$x}}", "template: t:1: undefined variable \"$x\"", true},
      {"declared in if", "{{if $x := .name}}{{$x}}{{end}}", "tovra"},
      {"too many declarations", "{{$a, $b := 1}}",
       "template: t:1: too many declarations in command", true},
  };
  checkAll(cases);
}

// Covers branches and loops. Columns in the errors count bytes from 0: in `{{range .name}}` the
// operand begins after two braces, five letters and a space, which gives 8.
TEST(Template, Control) {
  // In the falsy row each `if` prints its own digit, so a wrong result names the value that was
  // taken as true. Ranging with `=` rather than `:=` leaves the last index and element behind,
  // hence "2c". An inner `break` must not stop the outer loop, which still prints "123".
  const Case cases[] = {
      {"if", "{{if .on}}y{{else}}n{{end}}", "y"},
      {"else if", "{{if .off}}y{{else if .count}}c{{else}}n{{end}}", "c"},
      {"else if chain falls through", "{{if .off}}1{{else if .empty}}2{{else}}3{{end}}", "3"},
      {"falsy values",
       "{{if .missing}}1{{end}}{{if .none}}2{{end}}{{if .emptyList}}3{{end}}{{if .empty}}4{{end}}"
       "{{if 0}}5{{end}}{{if 0.0}}6{{end}}{{if .emptyMap}}7{{end}}{{if .off}}8{{end}}",
       ""},
      {"truthy values", "{{if .map}}1{{end}}{{if .neg}}2{{end}}{{if .list}}3{{end}}", "123"},
      {"with", "{{with .nested.inner}}{{.leaf}}{{end}}", "L"},
      {"with else", "{{with .missing}}x{{else}}none{{end}}", "none"},
      {"with variable", "{{with $x := .name}}{{$x}}{{.}}{{end}}", "tovratovra"},
      {"else with", "{{with .missing}}a{{else with .name}}{{.}}{{end}}", "tovra"},
      {"range", "{{range .list}}{{.}},{{end}}", "a,b,c,"},
      {"range index and element", "{{range $i, $e := .list}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"range element", "{{range $e := .list}}{{$e}}{{end}}", "abc"},
      {"range assigns", "{{$i := 0}}{{$e := 0}}{{range $i, $e = .list}}{{end}}{{$i}}{{$e}}", "2c"},
      {"range else", "{{range .emptyList}}x{{else}}empty{{end}}", "empty"},
      {"range over missing", "{{range .missing}}x{{else}}none{{end}}", "none"},
      {"range over map in key order", "{{range $k, $v := .map}}{{$k}}:{{$v}};{{end}}",
       "a:1;b:2;c:map[d:x];"},
      {"range over map values", "{{range .map}}{{.}} {{end}}", "1 2 map[d:x] "},
      {"range records", "{{range .items}}{{.name}} {{end}}", "x y "},
      {"continue", "{{range .nums}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "13"},
      {"break", "{{range .nums}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "1"},
      {"break ends the inner range", "{{range .nums}}{{range $.list}}{{break}}{{end}}{{.}}{{end}}",
       "123"},
      {"break outside range", "{{break}}", "template: t:1: {{break}} outside {{range}}", true},
      {"continue outside range", "{{if 1}}{{continue}}{{end}}",
       "template: t:1: {{continue}} outside {{range}}", true},
      {"range over string", "{{range .name}}{{end}}",
       "template: t:1:8: executing \"t\" at <.name>: range can't iterate over tovra", true},
      {"range over number", "{{range 3}}{{end}}",
       "template: t:1:8: executing \"t\" at <3>: range can't iterate over 3", true},
  };
  checkAll(cases);
}

// Covers named templates. An error inside a definition names that definition as the one executing,
// but its position is counted in the text that holds it.
TEST(Template, DefineTemplateBlock) {
  // In `{{define "d"}}{{.name.x}}` the define takes bytes 0 to 13, the next braces 14 and 15, and
  // `.name` 16 to 20, so the error points at `.x`, column 21. A block defines and runs its
  // template in one step, and the definition can be called again with other data, as the output
  // "<3><7>" shows. Endless recursion has to end as an ordinary error at depth 1000.
  const Case cases[] = {
      {"define and call", "{{define \"T\"}}[{{.}}]{{end}}{{template \"T\" .name}}", "[tovra]"},
      {"call without data", "{{define \"T\"}}[{{.}}]{{end}}{{template \"T\"}}", "[<no value>]"},
      {"block", "{{block \"B\" .count}}<{{.}}>{{end}}", "<3>"},
      {"block called again", "{{block \"B\" .count}}<{{.}}>{{end}}{{template \"B\" 7}}", "<3><7>"},
      {"templates see no outer variables",
       "{{define \"T\"}}{{$x}}{{end}}{{$x := 1}}{{template \"T\"}}",
       "template: t:1: undefined variable \"$x\"", true},
      {"undefined template", "{{template \"nope\"}}",
       "template: t:1:11: executing \"t\" at <{{template \"nope\"}}>: template \"nope\" not "
       "defined",
       true},
      {"error inside a definition", "{{define \"d\"}}{{.name.x}}{{end}}{{template \"d\" .}}",
       "template: t:1:21: executing \"d\" at <.name.x>: can't evaluate field x in type string",
       true},
      {"multiple definitions", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
       "template: t:1: template: multiple definition of template \"a\"", true},
      {"endless recursion", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "template: t:1:25: executing \"r\" at <{{template \"r\" .}}>: exceeded maximum template "
       "depth (1000)",
       true},
      {"define must be at top level", "{{if 1}}{{define \"x\"}}{{end}}{{end}}",
       "template: t:1: unexpected <define> in command", true},
  };
  checkAll(cases);
}

// Covers the builtin functions. An error raised inside a builtin quotes the whole command, as in
// `<len .count>`, but a wrong number of arguments quotes only the function name, as in `<ne>`.
TEST(Template, Builtins) {
  // The stop-early row proves its point through `index .list 10`, which would fail if it were
  // evaluated. Strings are measured and indexed in bytes, so `index .name 0` is 116, the code of
  // "t". `print` adds a space only between operands that are both not strings, giving "a1 2b". A
  // missing value prints as "<nil>" here, not "<no value>", because a function receives it as nil.
  const Case cases[] = {
      {"and returns the deciding value", "{{and 1 0 2}} {{and 1 2}} {{and .missing .x}}",
       "0 2 <no value>"},
      {"or returns the deciding value", "{{or 0 \"\" .name}} {{or 0 false}}", "tovra false"},
      {"and and or stop early", "{{or 1 (index .list 10)}} {{and 0 (index .list 10)}}", "1 0"},
      {"not", "{{not 0}} {{not .name}} {{not .missing}}", "true false true"},
      {"len", "{{len .list}} {{len .map}} {{len .unicode}} {{.name | len}}", "3 3 9 5"},
      {"len of number", "{{len .count}}",
       "template: t:1:2: executing \"t\" at <len .count>: error calling len: len of type int",
       true},
      {"len of missing", "{{len .missing}}",
       "template: t:1:2: executing \"t\" at <len .missing>: error calling len: len of nil pointer",
       true},
      {"index", "{{index .list 1}} {{index .map \"c\" \"d\"}} {{index .items 1 \"name\"}}",
       "b x y"},
      {"index missing key", "{{index .map \"zz\"}}", "<no value>"},
      {"index of string", "{{index .name 0}}", "116"},
      {"index without indexes", "{{index .list}}", "[a b c]"},
      {"index out of range", "{{index .list 3}}",
       "template: t:1:2: executing \"t\" at <index .list 3>: error calling index: index out of "
       "range: 3",
       true},
      {"index with a string", "{{index .list \"a\"}}",
       "template: t:1:2: executing \"t\" at <index .list \"a\">: error calling index: cannot index "
       "slice/array with type string",
       true},
      {"index of number", "{{index .count 0}}",
       "template: t:1:2: executing \"t\" at <index .count 0>: error calling index: can't index "
       "item "
       "of type int",
       true},
      {"index of missing", "{{index .missing 0}}",
       "template: t:1:2: executing \"t\" at <index .missing 0>: error calling index: index of "
       "untyped nil",
       true},
      {"slice", "{{slice .list 1}} {{slice .list 1 2}} {{slice .name 1 3}} {{slice .list 0 1 2}}",
       "[b c] [b] ov [a]"},
      {"slice keeps its data", "{{$s := slice .items 1}}{{(index $s 0).name}}", "y"},
      {"slice string three ways", "{{slice .name 0 1 2}}",
       "template: t:1:2: executing \"t\" at <slice .name 0 1 2>: error calling slice: cannot "
       "3-index slice a string",
       true},
      {"slice reversed", "{{slice .list 2 1}}",
       "template: t:1:2: executing \"t\" at <slice .list 2 1>: error calling slice: invalid slice "
       "index: 2 > 1",
       true},
      {"slice past the end", "{{slice .list 4}}",
       "template: t:1:2: executing \"t\" at <slice .list 4>: error calling slice: index out of "
       "range: 4",
       true},
      {"print", "{{print \"a\" 1 2 \"b\"}}|{{print .missing}}|{{println 1 \"a\"}}|",
       "a1 2b|<nil>|1 a\n|"},
      {"printf", "{{printf \"%d-%s %v\" .count .name .list}}", "3-tovra [a b c]"},
      {"printf piped", "{{.count | printf \"%03d\"}}", "003"},
      {"printf in-band errors", "{{printf \"%d|%s|%d\" .name}} {{printf \"%d\" 1 2}}",
       "%!d(string=tovra)|%!s(MISSING)|%!d(MISSING) 1%!(EXTRA int=2)"},
      {"printf float constant", "{{printf \"%d %v\" 1e3 1e3}}", "%!d(float64=1000) 1000"},
      {"printf format must be a string", "{{printf 3}}",
       "template: t:1:9: executing \"t\" at <3>: expected string; found 3", true},
      {"printf format of wrong type", "{{printf .count}}",
       "template: t:1:9: executing \"t\" at <.count>: wrong type for value; expected string; got "
       "int",
       true},
      {"html", "{{html .html}} {{.html | html}} {{html 1 2}}",
       "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt; "
       "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt; 1 2"},
      {"js", R"({{js "a'b\"<>&=\\\n\u2028é"}})",
       R"(a\'b\"\u003C\u003E\u0026\u003D\\\u000A\u2028é)"},
      {"urlquery", "{{urlquery \"a b&c=d/é~\"}}", "a+b%26c%3Dd%2F%C3%A9~"},
      {"eq", "{{eq .count 3}} {{eq .name \"x\" \"tovra\"}} {{eq .price 2.5}} {{eq .on true}}",
       "true true true true"},
      {"eq compares numbers by value", "{{eq .count 3.0}} {{eq .float1 1}} {{lt .count 3.5}}",
       "true true true"},
      {"eq with missing", "{{eq .missing \"x\"}} {{eq .missing .none}}", "false true"},
      {"eq of different kinds", "{{eq .name 1}}",
       "template: t:1:2: executing \"t\" at <eq .name 1>: error calling eq: incompatible types for "
       "comparison",
       true},
      {"eq of lists", "{{eq .list .list}}",
       "template: t:1:2: executing \"t\" at <eq .list .list>: error calling eq: non-comparable "
       "type [a b c]: []interface {}",
       true},
      {"eq alone", "{{eq 1}}",
       "template: t:1:2: executing \"t\" at <eq 1>: error calling eq: missing argument for "
       "comparison",
       true},
      {"ordering", "{{ne 1 2}} {{lt 1 2}} {{lt \"a\" \"b\"}} {{le 2 2}} {{gt .price 2}} {{ge 1 2}}",
       "true true true true true false"},
      {"ordering booleans", "{{lt true false}}",
       "template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type for "
       "comparison",
       true},
      {"ordering different kinds", "{{lt 1 \"a\"}}",
       "template: t:1:2: executing \"t\" at <lt 1 \"a\">: error calling lt: incompatible types for "
       "comparison",
       true},
      {"ordering missing", "{{gt .missing 1}}",
       "template: t:1:2: executing \"t\" at <gt .missing 1>: error calling gt: invalid type for "
       "comparison",
       true},
      {"arity", "{{ne 1}}",
       "template: t:1:2: executing \"t\" at <ne>: wrong number of args for ne: want 2 got 1", true},
  };
  checkAll(cases);
}

// Covers how values travel through pipes and parentheses into functions, and how each argument is
// checked. A constant of the wrong kind is reported as "found 3", but a value from the data as
// "got int", so the two texts are not interchangeable.
TEST(Template, PipelinesAndFunctions) {
  // The context in an error is cut after 20 characters: `index .list 100000000000` becomes `index
  // .list 10000000...`, while the 20 digits of 18446744073709551615 still fit. That number is 2 to
  // the 64th minus 1, so it parses as unsigned and fails only when executed as an int. On a later
  // line the column restarts: in `  {{.name.x}}` the `.x` is at 9.
  const Case cases[] = {
      {"chained pipeline", "{{.name | printf \"%s!\" | printf \"%s?\"}}", "tovra!?"},
      {"parenthesized argument", "{{printf \"%d\" (len .list)}}", "3"},
      {"field of a pipeline", "{{(index .items 0).name}}", "x"},
      {"custom function", "{{.name | upper}} {{upper \"x\"}}", "TOVRA X"},
      {"piped value is the last argument", "{{.name | abbr 2}}", "to"},
      {"log line format",
       "{{ .severity | bold }}{{if .logger}} {{ .logger | abbr 30 | blue }}{{end}} {{ .message }}"
       "{{if .exception}}\n{{ .exception }}{{end}}",
       "*INFO* <com.example.shop.ShoppingCartS> started"},
      {"float parameter takes an integer", "{{half .count}} {{half 1}}", "1.5 0.5"},
      {"variadic function", "{{join \",\" \"a\" \"b\" \"c\"}}|{{join \",\"}}", "a,b,c|"},
      {"any parameter", "{{kind .missing}} {{kind .count}} {{kind .list}}",
       "<nil> int []interface {}"},
      {"constant of wrong type", "{{upper 3}}",
       "template: t:1:8: executing \"t\" at <3>: expected string; found 3", true},
      {"value of wrong type", "{{upper .count}}",
       "template: t:1:8: executing \"t\" at <.count>: wrong type for value; expected string; got "
       "int",
       true},
      {"missing value for typed parameter", "{{upper .missing}}",
       "template: t:1:8: executing \"t\" at <.missing>: invalid value; expected string", true},
      {"float constant for an integer", "{{abbr 1.5 \"x\"}}",
       "template: t:1:7: executing \"t\" at <1.5>: expected integer; found 1.5", true},
      {"wrong number of arguments", "{{upper}}",
       "template: t:1:2: executing \"t\" at <upper>: wrong number of args for upper: want 1 got 0",
       true},
      {"too few for variadic", "{{join}}",
       "template: t:1:2: executing \"t\" at <join>: wrong number of args for join: want at least 1 "
       "got 0",
       true},
      {"function error", "{{fail}}",
       "template: t:1:2: executing \"t\" at <fail>: error calling fail: boom", true},
      {"argument to a non-function", "{{\"x\" 1}}",
       "template: t:1:2: executing \"t\" at <\"x\">: can't give argument to non-function \"x\"",
       true},
      {"piped into a field", "{{1 | .name}}",
       "template: t:1:6: executing \"t\" at <.name>: name is not a method but has arguments", true},
      {"nil command", "{{nil}}", "template: t:1:2: executing \"t\" at <nil>: nil is not a command",
       true},
      {"field of null", "{{.none.x}}",
       "template: t:1:7: executing \"t\" at <.none.x>: nil pointer evaluating interface {}.x",
       true},
      {"field of a string", "{{.name.x}}",
       "template: t:1:7: executing \"t\" at <.name.x>: can't evaluate field x in type string",
       true},
      {"integer too large", "{{18446744073709551615}}",
       "template: t:1:2: executing \"t\" at <18446744073709551615>: 18446744073709551615 "
       "overflows int",
       true},
      {"position on a later line", "x\n  {{.name.x}}",
       "template: t:2:9: executing \"t\" at <.name.x>: can't evaluate field x in type string",
       true},
      {"long context is cut", "{{index .list 100000000000}}",
       "template: t:1:2: executing \"t\" at <index .list 10000000...>: error calling index: index "
       "out of range: 100000000000",
       true},
  };
  checkAll(cases);
}

// The errors here come from Parse, so they name a line and no column, and the data plays no part
// in the result.
TEST(Template, ParseErrors) {
  const Case cases[] = {
      {"unclosed action", "{{.name", "template: t:1: unclosed action", true},
      {"unclosed action over lines", "{{.name\n\n", "template: t:3: unclosed action started at t:1",
       true},
      {"missing end", "{{if .on}}x", "template: t:1: unexpected EOF", true},
      {"stray end", "a\nb\n{{end}}", "template: t:3: unexpected {{end}}", true},
      {"stray else", "{{else}}", "template: t:1: unexpected {{else}}", true},
      {"two elses", "{{if 1}}{{else}}{{else}}{{end}}",
       "template: t:1: expected end; found {{else}}", true},
      {"unknown function", "{{nofunc 1}}", "template: t:1: function \"nofunc\" not defined", true},
      {"empty range", "{{range}}{{end}}", "template: t:1: missing value for range", true},
      {"empty if", "{{if}}{{end}}", "template: t:1: missing value for if", true},
      {"empty action", "{{}}", "template: t:1: missing value for command", true},
      {"unterminated string", "{{\"abc}}", "template: t:1: unterminated quoted string", true},
      {"unterminated raw string", "{{`abc}}", "template: t:1: unterminated raw quoted string",
       true},
      {"unterminated char", "{{'a}}", "template: t:1: unterminated character constant", true},
      {"bad escape", R"({{"\q"}})", "template: t:1: invalid syntax", true},
      {"unclosed paren", "{{(1}}", "template: t:1: unclosed left paren", true},
      {"extra paren", "{{1)}}", "template: t:1: unexpected right paren", true},
      {"unexpected character", "{{#}}", "template: t:1: unexpected \"#\" in command", true},
      {"bad number", "{{3x}}", "template: t:1: bad number syntax: \"3x\"", true},
      {"huge integer", "{{99999999999999999999}}",
       "template: t:1: integer overflow: 99999999999999999999", true},
      {"bad character in field", "{{.a-b}}", "template: t:1: bad character U+002D '-'", true},
      {"unclosed comment", "{{/* x }}", "template: t:1: unclosed comment", true},
      {"comment before delimiter", "{{/* x */ y}}",
       "template: t:1: comment ends before closing delimiter", true},
      {"constant after pipe", "{{1 | 2}}",
       "template: t:1: non executable command in pipeline stage 2", true},
      {"field after constant", "{{true.x}}", "template: t:1: unexpected . after term \"true\"",
       true},
      {"long token is cut", "{{.x \"0123456789abc\" )}}", "template: t:1: unexpected right paren",
       true},
      {"unexpected keyword", "{{with}}{{end}}", "template: t:1: missing value for with", true},
      {"template name must be a string", "{{template x}}",
       "template: t:1: unexpected \"x\" in template clause", true},
      {"template name of wrong kind", "{{template 1}}",
       "template: t:1: unexpected \"1\" in template clause", true},
      {"range with three variables", "{{range $a, $b, $c := .}}{{end}}",
       "template: t:1: too many declarations in range", true},
  };
  checkAll(cases);
}

// A struct of typed data: a point with a label, which may point nowhere or
// have a text of its own.
class Point final : public Data {
 public:
  // The defaults make an ordinary point: not nil, and with no text of its own, so it prints field
  // by field.
  Point(std::int64_t x, std::string label, bool nil = false, std::string text = "")
      : x_(x), label_(std::move(label)), nil_(nil), text_(std::move(text)) {}
  Value::Kind kind() const override { return Value::Kind::Struct; }
  std::string typeName() const override { return "geo.Point"; }
  // Supplies the fields, in this order, for the printed forms `{3 c <nil>}` and `{X:3 Label:c
  // Unit:<nil>}`. Kind can be read through find but is not listed here, so it does not show in
  // them.
  void each(const std::function<bool(std::string_view, const Value&)>& fn) const override {
    // The && chain keeps the contract of each(): as soon as `fn` returns false, no later field is
    // passed to it.
    fn("X", Value::OfInt(x_)) && fn("Label", Value::OfString(label_)) &&
        fn("Unit", Value::NilPointer());
  }
  // Decides which names are fields of the type, whatever the point holds. Returning nullopt is
  // what turns `.Centre.Y` into "can't evaluate field Y in type geo.Point".
  std::optional<Value> find(std::string_view name) const override {
    if (name == "X") return Value::OfInt(x_);
    if (name == "Label") return Value::OfString(label_);
    // An unset pointer rather than a missing value: it prints as "<nil>", is false in an `if`, and
    // equals nil.
    if (name == "Unit") return Value::NilPointer();
    // A number with a name: it prints as CIRCLE, formats as 2 with %d, and equals both 2 and
    // "CIRCLE".
    if (name == "Kind") return Value::OfNamedInt(2, "CIRCLE");
    return std::nullopt;
  }
  // Does not affect find, so a nil point is false and prints as "<nil>" yet still answers
  // `.Origin.X` with 0.
  bool isNil() const override { return nil_; }
  std::optional<std::string> text() const override {
    // An empty string stands for having no text form. Returning it instead of nullopt would make
    // an ordinary point print as nothing rather than as its fields.
    if (text_.empty()) return std::nullopt;
    return text_;
  }

 private:
  std::int64_t x_;
  std::string label_;
  bool nil_;
  std::string text_;
};

// A list with a type name of its own, used to check that `len`, `index`, `slice` and `range` work
// on Data that is not JSON.
class Points final : public Data {
 public:
  explicit Points(std::vector<Value> items) : items_(std::move(items)) {}
  Value::Kind kind() const override { return Value::Kind::List; }
  std::string typeName() const override { return "[]geo.Point"; }
  std::size_t size() const override { return items_.size(); }
  // No bounds check: the Data contract promises an index below size(). The returned copy shares
  // the element's Data through its shared pointer, so the point itself is not duplicated.
  Value at(std::size_t i) const override { return items_[i]; }
  // A list has no named entries, so no key is ever found.
  std::optional<Value> find(std::string_view) const override { return std::nullopt; }

 private:
  std::vector<Value> items_;
};

// The root value of the typed rows. Its fields are built anew at each read, and the returned Value
// owns the new object through a shared pointer, so nothing has to be kept here.
class Shape final : public Data {
 public:
  Value::Kind kind() const override { return Value::Kind::Struct; }
  std::string typeName() const override { return "geo.Shape"; }
  std::optional<Value> find(std::string_view name) const override {
    // A point that points nowhere, for the rows on nil structs; its 0 and empty label are the zero
    // values its fields must still give.
    if (name == "Origin") return Value::Of(std::make_shared<Point>(0, "", true));
    if (name == "Centre") return Value::Of(std::make_shared<Point>(3, "c"));
    // The only point with a text of its own: it prints as noon, and as "noon" in quotes with %q.
    if (name == "When") return Value::Of(std::make_shared<Point>(0, "", false, "noon"));
    // The second point has an empty label on purpose: it must read as an empty string and not as a
    // missing value, so the range prints "[a][]".
    if (name == "Points")
      return Value::Of(std::make_shared<Points>(std::vector<Value>{
          Value::Of(std::make_shared<Point>(1, "a")), Value::Of(std::make_shared<Point>(2, ""))}));
    // Any other name is an error in a struct, whereas a map would read it as no value. The row
    // with `.Items` depends on this.
    return std::nullopt;
  }
};

// Repeats the main reading, printing and comparing rules for structs. Unlike JSON maps, structs
// reject unknown names, cannot be ranged over and have no `len`.
TEST(Template, TypedData) {
  // For `{{.Centre.Y}}` the column is 9, where `.Y` begins, not 2, where the operand begins, so a
  // long chain shows which step failed.
  const Case cases[] = {
      {"fields", "{{.Centre.X}} {{.Centre.Label}}", "3 c"},
      {"zero values are values", "{{range .Points}}[{{.Label}}]{{end}}", "[a][]"},
      {"unknown field", "{{.Centre.Y}}",
       "template: t:1:9: executing \"t\" at <.Centre.Y>: can't evaluate field Y in type geo.Point",
       true},
      {"a list of structs is no struct", "{{range .Items}}{{end}}",
       "template: t:1:8: executing \"t\" at <.Items>: can't evaluate field Items in type "
       "geo.Shape",
       true},
      {"a field is no function", "{{.Centre.X 1}}",
       "template: t:1:9: executing \"t\" at <.Centre.X>: X has arguments but cannot be invoked as "
       "function",
       true},
      {"a struct that points nowhere", "{{if .Origin}}y{{else}}n{{end}} {{.Origin}} {{.Origin.X}}",
       "n <nil> 0"},
      {"nil comparisons", "{{eq .Origin nil}} {{eq .Centre nil}} {{eq .Centre.Unit nil}}",
       "true false true"},
      {"a pointer that points nowhere", "{{.Centre.Unit}} {{if .Centre.Unit}}y{{else}}n{{end}}",
       "<nil> n"},
      {"struct forms", "{{.Centre}} {{printf \"%+v|%#v|%T\" .Centre .Centre .Centre}}",
       "{3 c <nil>} {X:3 Label:c Unit:<nil>}|geo.Point{X:3, Label:\"c\", Unit:<nil>}|geo.Point"},
      {"a struct with a text", "{{.When}} {{printf \"%s|%q\" .When .When}}", "noon noon|\"noon\""},
      {"named integers", "{{.Centre.Kind}} {{printf \"%d %v\" .Centre.Kind .Centre.Kind}}",
       "CIRCLE 2 CIRCLE"},
      {"named integers compare",
       "{{eq .Centre.Kind 2}} {{eq .Centre.Kind \"CIRCLE\"}} "
       "{{lt .Centre.Kind 3}}",
       "true true true"},
      {"list builtins", "{{len .Points}} {{(index .Points 1).X}} {{len (slice .Points 1)}}",
       "2 2 1"},
      {"range over a struct", "{{range .Centre}}{{end}}",
       "template: t:1:8: executing \"t\" at <.Centre>: range can't iterate over {3 c <nil>}", true},
      {"len of a struct", "{{len .Centre}}",
       "template: t:1:2: executing \"t\" at <len .Centre>: error calling len: len of type "
       "geo.Point",
       true},
  };
  Value shape = Value::Of(std::make_shared<Shape>());
  // Calls check directly because checkAll always runs against the JSON document.
  for (const Case& c : cases) check(c, shape);
}

// Checks that the option turns a missing map key from "no value" into an error. The document has
// `name` but no `Items`, so the range would otherwise just run zero times.
TEST(Template, MissingKeyError) {
  Template t("t");
  ASSERT_TRUE(t.Option("missingkey=error").has_value());
  ASSERT_TRUE(t.Parse("{{range .Items}}{{.name}} {{end}}").has_value());
  std::string out;
  auto r = t.Execute(out, nlohmann::json::parse(R"({"name": "single"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "template: t:1:8: executing \"t\" at <.Items>: map has no entry for key \"Items\"");
  // Execute appends to its output, so anything left from the run above would come before the text
  // expected below.
  out.clear();
  ASSERT_TRUE(t.Execute(out, nlohmann::json::parse(R"({"Items": [{"name": "a"}, {"name": "b"}]})"))
                  .has_value());
  EXPECT_EQ(out, "a b ");
  // An unknown setting is refused with the complete option text in the message.
  EXPECT_EQ(t.Option("missingkey=maybe").error().text(), "unrecognized option: missingkey=maybe");
}

// The second text holds nothing but a definition, so it must replace `b` without wiping out the
// body of "t" from the first parse. The output "override" needs both: the old body still makes the
// call, and the call finds the new definition.
TEST(Template, ParseAgainReplacesDefinitions) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{block \"b\" .}}default{{end}}").has_value());
  ASSERT_TRUE(t.Parse("{{define \"b\"}}override{{end}}").has_value());
  std::string out;
  ASSERT_TRUE(t.Execute(out, nlohmann::json::object()).has_value());
  EXPECT_EQ(out, "override");
}

// Registers a function under the name of a builtin. The constant 1 has no length, so "mine" can
// only come from the replacement, which ignores its argument.
TEST(Template, FunctionReplacesBuiltin) {
  Template t("t");
  t.Funcs({{"len", Function{{Param::Any}, false, [](std::span<const Value>) -> base::Result<Value> {
                              return Value::OfString("mine");
                            }}}});
  ASSERT_TRUE(t.Parse("{{len 1}}").has_value());
  std::string out;
  // The nullptr converts to a JSON null, which is enough for a template that reads no data.
  ASSERT_TRUE(t.Execute(out, nullptr).has_value());
  EXPECT_EQ(out, "mine");
}

// Separates two cases that look alike: a template that was never parsed fails to execute, while
// one parsed from an empty text runs and writes nothing.
TEST(Template, EmptyAndUnparsed) {
  std::string out;
  Template unparsed("u");
  EXPECT_EQ(unparsed.Execute(out, nullptr).error().text(),
            "template: u: \"u\" is an incomplete or empty template");
  Template empty("e");
  ASSERT_TRUE(empty.Parse("").has_value());
  EXPECT_TRUE(empty.Execute(out, nullptr).has_value());
  // Also covers the failed run above, which used the same string and must not have written to it.
  EXPECT_EQ(out, "");
}

// The list has three elements, so index 9 fails between the two pieces of text. "ab" was already
// written and stays; "cd" is never reached.
TEST(Template, OutputBeforeAnErrorStays) {
  Template t("t");
  ASSERT_TRUE(t.Parse("ab{{index .list 9}}cd").has_value());
  std::string out;
  EXPECT_FALSE(t.Execute(out, nlohmann::json::parse(kData)).has_value());
  EXPECT_EQ(out, "ab");
}

// The top of the data need not be an object: here dot is an array of mixed types, which prints in
// brackets and has a length.
TEST(Template, DataOfAnyShape) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{.}}|{{len .}}").has_value());
  std::string out;
  ASSERT_TRUE(t.Execute(out, nlohmann::json::parse("[1, 2.5, \"x\"]")).has_value());
  EXPECT_EQ(out, "[1 2.5 x]|3");
}

// Feeds broken and very deeply nested texts to the parser. Each must either be refused with an
// ordinary template error or run without failing; neither may end the process.
TEST(Template, HostileInputFailsCleanly) {
  std::string deepIf;
  // The blocks are never closed, so the text is wrong in two ways: too deep, and lacking its ends.
  // The last check below tells which error is reported.
  for (int i = 0; i < 2000; i++) deepIf += "{{if 1}}";
  std::string deepParen = "{{";
  for (int i = 0; i < 2000; i++) deepParen += "(";
  const std::string inputs[] = {deepIf,     deepParen, "{{",      "}}{{",
                                "{{{{}}}}", "{{-",     "{{- }}",  "{{/*",
                                "{{'",      "{{\"\\",  "{{$x :=", "{{range $i, $e :="};
  for (const std::string& in : inputs) {
    // Shortens the trace, since the nested `if` text is 2000 times 8, or 16000, characters long.
    SCOPED_TRACE(in.substr(0, 40));
    Template t("t");
    auto r = t.Parse(in);
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("template: t:")) << r.error().text();
    } else {
      std::string out;
      EXPECT_TRUE(t.Execute(out, nullptr).has_value());
    }
  }
  Template t("t");
  // Expects the depth error and not "unexpected EOF": the parser has to stop at its limit before
  // it reaches the end of the text.
  EXPECT_EQ(t.Parse(deepIf).error().text(), "template: t:1: max expression depth exceeded");
}

// The counterpart of the depth check: 450 nested blocks are within the limit, so they must both
// parse and run. If the parser's limit is lowered, this number has to stay below it.
TEST(Template, DeepButLegalNestingRuns) {
  std::string text;
  // `with .` leaves dot as it was, and a non-empty object counts as true, so every level is
  // entered and `.n` still reads 5 at the bottom.
  for (int i = 0; i < 450; i++) text += "{{with .}}";
  text += "{{.n}}";
  for (int i = 0; i < 450; i++) text += "{{end}}";
  Template t("t");
  ASSERT_TRUE(t.Parse(text).has_value());
  std::string out;
  // The nesting runs on a thread of its own with a small stack, as a
  // follower thread of the log command might.
  std::thread worker([&] {
    auto r = t.Execute(out, nlohmann::json::parse(R"({"n": 5})"));
    EXPECT_TRUE(r.has_value()) << r.error().text();
  });
  // The thread writes to `out` and uses `t` by reference, so it has to finish before the result is
  // read and before both go out of scope.
  worker.join();
  EXPECT_EQ(out, "5");
}

// Guards against limits or copying that would only show with many nodes side by side, as opposed
// to nested ones.
TEST(Template, LongInput) {
  std::string text;
  for (int i = 0; i < 100000; i++) text += "<{{.name}}>";
  Template t("t");
  ASSERT_TRUE(t.Parse(text).has_value());
  std::string out;
  ASSERT_TRUE(t.Execute(out, nlohmann::json::parse(kData)).has_value());
  // Each round writes "<tovra>", which is 7 bytes, so the total is 700000.
  EXPECT_EQ(out.size(), 100000u * 7);
}

// Executes one parsed template from eight threads at once over the same document. All setup is
// done before the first thread starts; afterwards both are only read.
TEST(Template, ConcurrentExecution) {
  Template t("log");
  t.Funcs(testFuncs());
  ASSERT_TRUE(t.Parse("{{.severity | bold}} {{range .nums}}{{.}}{{end}}").has_value());
  auto data = nlohmann::json::parse(kData);
  std::vector<std::thread> threads;
  // Sized up front so that the vector never reallocates while threads hold references into it.
  // Each thread writes only its own element, so no lock is needed.
  std::vector<std::string> outs(8);
  for (size_t i = 0; i < outs.size(); i++) {
    // The index is captured by value because the loop changes it while the threads run; everything
    // else is shared by reference and outlives the join below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; k++) {
        // A new string for each run, since Execute would otherwise append the next result to the
        // last.
        std::string out;
        // In this lambda a failed ASSERT ends only the one thread.
        ASSERT_TRUE(t.Execute(out, data).has_value());
        outs[i] = out;
      }
    });
  }
  // All threads must be joined before their results are read, and a std::thread destroyed while
  // still joinable would terminate the program.
  for (auto& th : threads) th.join();
  for (const auto& o : outs) EXPECT_EQ(o, "*INFO* 123");
}

}  // namespace
}  // namespace gotemplate
