#include "lib/hocon/hocon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace hocon {
namespace {

// Renders a value in one canonical form, so a case states the whole result.
std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
    case Value::Kind::number:
      return v.Text();
    case Value::Kind::string:
      return "\"" + v.Text() + "\"";
    case Value::Kind::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.Items().size(); ++i) out += (i ? "," : "") + show(v.Items()[i]);
      return out + "]";
    }
    case Value::Kind::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, m] : v.Members()) {
        out += (first ? "" : ",") + k + ":" + show(m);
        first = false;
      }
      return out + "}";
    }
  }
  return "?";
}

TEST(Parse, Documents) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"run file", "runtime-host = \"localhost\"\nhttp-port = 9000\n",
       "{runtime-host:\"localhost\",http-port:9000}"},
      {"empty", "", "{}"},
      {"only comments", "# one\n// two\n", "{}"},
      {"root braces", "{ a: 1, b: 2 }", "{a:1,b:2}"},
      {"json", R"({"a": [1, 2.5, true, null], "b": {"c": "d"}})",
       "{a:[1,2.5,true,null],b:{c:\"d\"}}"},
      {"colon, equals, none before an object", "a: 1\nb = 2\nc { d = 3 }", "{a:1,b:2,c:{d:3}}"},
      {"comments after values", "a = 1 # one\nb = x // two\nc = \"#not\"",
       "{a:1,b:\"x\",c:\"#not\"}"},
      {"unquoted values", "host = localhost\nurl = http-localhost.example/x_1",
       "{host:\"localhost\",url:\"http-localhost.example/x_1\"}"},
      {"unquoted with blanks", "a = foo bar  baz ", "{a:\"foo bar  baz\"}"},
      {"concatenation", "a = \"x\" y\"z\"", "{a:\"x yz\"}"},
      {"numbers", "a = -5\nb = 1e3\nc = 0.5\nd = 1.2.3", "{a:-5,b:1e3,c:0.5,d:\"1.2.3\"}"},
      {"keywords", "a = true\nb = false\nc = null\nd = yes\ne = truex",
       "{a:true,b:false,c:null,d:\"yes\",e:\"truex\"}"},
      {"escapes", R"(a = "q\"b\\s\/n\n\u00e9\ud83d\ude00")",
       "{a:\"q\"b\\s/n\n\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {"lone surrogates", R"(a = "\ud83dA\ud83d\u0042\ude00")",
       "{a:\"\xef\xbf\xbd"
       "A\xef\xbf\xbd"
       "B\xef\xbf\xbd\"}"},
      {"triple quoted", "a = \"\"\"one\n\"two\"\\n\"\"\"\"", "{a:\"one\n\"two\"\\n\"\"}"},
      {"dotted keys nest", "a.b.c = 1\na.b.d = 2", "{a:{b:{c:1,d:2}}}"},
      {"quoted key keeps dots", "\"a.b\" = 1\n\"\" = 2", "{a.b:1,:2}"},
      {"key with blanks", "foo bar = 1", "{foo bar:1}"},
      {"objects merge", "a { x = 1, y = 2 }\na { y = 3 }", "{a:{x:1,y:3}}"},
      {"later value wins", "a = 1\na = 2\nb { c = 1 }\nb = 5", "{a:2,b:5}"},
      {"object replaces scalar", "a = 1\na.b = 2", "{a:{b:2}}"},
      {"arrays on lines", "a = [\n  1\n  2,\n  3,\n]", "{a:[1,2,3]}"},
      {"array of objects", "a = [{ b = 1 }, { c = 2 }]", "{a:[{b:1},{c:2}]}"},
      {"array concatenation", "a = [1] [2]", "{a:[1,2]}"},
      {"object concatenation", "a = { x = 1 } { y = 2 }", "{a:{x:1,y:2}}"},
      {"append", "a += 1\na += 2", "{a:[1,2]}"},
      {"substitution", "a = 1\nb = ${a}\nc = ${a}x", "{a:1,b:1,c:\"1x\"}"},
      {"substitution of a path", "a { b = 1 }\nc = ${a.b}\nd = ${a}", "{a:{b:1},c:1,d:{b:1}}"},
      {"self reference", "p = x\np = ${p}\":y\"", "{p:\"x:y\"}"},
      {"environment", "home = ${HOME}/x\nh = ${?HOME}", "{home:\"/h/x\",h:\"/h\"}"},
      {"optional missing", "a = ${?NOPE}\nb = x${?NOPE}", "{b:\"x\"}"},
      {"commas and line ends", "a = 1, b = 2\n\n\nc = 3,", "{a:1,b:2,c:3}"},
      {"windows line ends", "a = 1\r\nb = x\r\n", "{a:1,b:\"x\"}"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text, [](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return "/h";
      return std::nullopt;
    });
    ASSERT_TRUE(v) << c.name << ": " << v.error().text();
    EXPECT_EQ(show(*v), c.want) << c.name;
  }
}

TEST(Parse, Errors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a", "line 1: expecting ':' or '=' after the key"},
      {"a = ", "line 1: expecting a value"},
      {"a = 1\nb = \"open", "line 2: a quoted string is not closed"},
      {"a = \"x\ny\"", "line 1: a quoted string is not closed"},
      {"a = \"\"\"never", "line 1: a triple-quoted string is not closed"},
      {"a { b = 1", "line 1: expecting '}' at the end of an object"},
      {"a = [1, 2", "line 1: expecting ',' or ']' in an array"},
      {"a = [\n", "line 2: expecting ']' at the end of an array"},
      {"{ a = 1 } b", "line 1: unexpected text after the document"},
      {"a = ${missing}", "line 1: could not resolve substitution ${missing}"},
      {"a = ${open", "line 1: a substitution is not closed"},
      {"a = \"\\q\"", "line 1: unknown escape \\q"},
      {"a = [1] x", "line 1: can't join an object or array with another kind"},
      {"a = 1\na += 2", "line 2: '+=' needs an array"},
      {"a..b = 1", "line 1: a key element is empty"},
      {"include \"other.conf\"", "line 1: include is not supported"},
      {"a = 1 } ", "line 1: expecting a line end or ',' after a value"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v) << c.text << " gave " << show(*v);
    EXPECT_EQ(v.error().text(), c.want) << c.text;
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += piece;
  return out;
}

// Brackets, dotted keys and substitutions all nest; the root object counts as
// the first level.
TEST(Limits, NestingDeeperThanTheLimitIsAnErrorOfItsLine) {
  const int most = Limits{}.maxDepth;
  const std::string tooDeep = "line {}: objects and arrays nest more than 128 levels deep";
  struct Case {
    const char* name;
    std::string text;
    int line;  // 0: read without error
  } cases[] = {
      {"arrays at the limit", "a = " + repeat("[", most - 1) + repeat("]", most - 1), 0},
      {"arrays past it", "a = " + repeat("[", most) + repeat("]", most), 1},
      {"hostile arrays", "a = " + repeat("[", 20000) + repeat("]", 20000), 1},
      {"hostile objects", "x = 1\ny = " + repeat("{a = ", 20000) + repeat("}", 20000), 2},
      {"objects without separators", repeat("a {", 20000), 1},
      {"dotted key at the limit", repeat("a.", most - 1) + "a = 1", 0},
      {"dotted key past it", repeat("a.", most) + "a = 1", 1},
      {"dotted key and brackets", repeat("a.", most / 2) + "a = " + repeat("[", most / 2), 1},
      {"substituted at the limit",
       "x = " + repeat("[", most - 11) + repeat("]", most - 11) + "\ny = " + repeat("[", 10) +
           "${x}" + repeat("]", 10),
       0},
      {"substituted past it",
       "x = " + repeat("[", most - 11) + repeat("]", most - 11) + "\ny = " + repeat("[", 11) +
           "${x}" + repeat("]", 11),
       2},
      {"append adds an array", "x = 1\n\na += " + repeat("[", most - 2) + repeat("]", most - 2), 0},
      {"append past it", "x = 1\n\na += " + repeat("[", most - 1) + repeat("]", most - 1), 3},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    if (c.line == 0) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().text();
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().text(), fmt::format(fmt::runtime(tooDeep), c.line)) << c.name;
    EXPECT_TRUE(v.error().as<LimitExceeded>()) << c.name;
  }
}

// Each substitution copies what it names, so lines that repeat the line before
// twice double the document; 25 such lines would take gigabytes.
TEST(Limits, SubstitutionsMayNotGrowTheDocumentPastTheLimit) {
  std::string strings = "k0 = xxxxxxxxxxxxxxxx\n";
  std::string objects = "k0 = { a = 1 }\n";
  for (int k = 1; k <= 25; ++k) {
    strings += fmt::format("k{} = ${{k{}}}${{k{}}}\n", k, k - 1, k - 1);
    objects += fmt::format("k{} = {{ a = ${{k{}}}, b = ${{k{}}} }}\n", k, k - 1, k - 1);
  }
  for (const std::string& text : {strings, objects}) {
    auto v = Parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(
        v.error().text().ends_with(": substitutions make the document larger than 8388608 bytes"))
        << v.error().text();
    EXPECT_TRUE(v.error().as<LimitExceeded>());
  }
  // Values of the environment count too.
  std::string big(Limits{}.maxSize, 'x');
  auto v = Parse("a = ${BIG}", [&](const std::string&) { return big; });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "line 1: substitutions make the document larger than 8388608 bytes");

  // A tighter limit holds as well; an ordinary error carries no limit.
  auto small = Parse("a = 1234567890\nb = ${a}${a}", {}, Limits{.maxDepth = 4, .maxSize = 100});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "line 2: substitutions make the document larger than 100 bytes");
  auto plain = Parse("a = ${missing}");
  ASSERT_FALSE(plain);
  EXPECT_FALSE(plain.error().as<LimitExceeded>());
}

// The text need not end in a NUL byte: nothing is read past its end.
TEST(Parse, ReadsNothingPastTheText) {
  for (std::string_view text : {"a  ", "a = 1\nb \t", "a \"x\"  "}) {
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    auto v = Parse(std::string_view(exact.get(), text.size()));
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().text().ends_with("expecting ':' or '=' after the key"))
        << v.error().text();
  }
}

TEST(Value, Getters) {
  auto v = Parse(R"(
    runtime-host = "localhost"
    http-port = 9000
    quoted-port = "9001"
    float-port = 9002.0
    half = 1.5
    word = abc
    on = on
    off = "no"
    flag = true
    nested { "a.b" { c = 7 } }
    list = [1]
  )");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->GetString("runtime-host"), "localhost");
  EXPECT_EQ(v->GetString("http-port"), "9000");
  EXPECT_EQ(v->GetString("flag"), "true");
  EXPECT_EQ(v->GetString("list"), std::nullopt);
  EXPECT_EQ(v->GetString("absent"), std::nullopt);

  EXPECT_EQ(v->GetInt("http-port"), 9000);
  EXPECT_EQ(v->GetInt("quoted-port"), 9001);
  EXPECT_EQ(v->GetInt("float-port"), 9002);
  EXPECT_EQ(v->GetInt("half"), std::nullopt);
  EXPECT_EQ(v->GetInt("word"), std::nullopt);
  EXPECT_EQ(v->GetInt("flag"), std::nullopt);
  EXPECT_EQ(v->GetDouble("half"), 1.5);

  EXPECT_EQ(v->GetBool("on"), true);
  EXPECT_EQ(v->GetBool("off"), false);
  EXPECT_EQ(v->GetBool("flag"), true);
  EXPECT_EQ(v->GetBool("word"), std::nullopt);

  EXPECT_EQ(v->GetInt("nested.\"a.b\".c"), 7);
  EXPECT_EQ(v->Find("nested.a"), nullptr);
  EXPECT_EQ(v->Find("runtime-host.x"), nullptr);
}

}  // namespace
}  // namespace hocon
