/*
 * Checks the HOCON reader from outside: documents go in as text, and what comes back is compared
 * with either one rendered string or an error message. show turns a parsed value into that string,
 * and expectDocuments and expectErrors run tables of such cases through Parse. The limit tests
 * build their texts in code, because the interesting ones sit exactly at a bound or far past it.
 * The include tests write real files to a temporary folder and go through ParseFile, with readFile
 * as the reader. Error cases also check the detail an error carries, since a caller tells a limit
 * from an ordinary mistake by that and not by the words.
 */
#include "lib/hocon/hocon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>

#include "tests/support/process.h"

namespace hocon {
namespace {

// Renders a value in one canonical form, so a case states the whole result.
std::string show(const Value& v) {
  // Strings are shown in quotes and numbers bare, so 9000 and "9000" can't pass for one another.
  // Nothing is escaped: a quote or line break inside a string appears as it is, and expected texts
  // must hold it raw.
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
      // Members come in the order they first appeared, so expected strings pin that order too: "a
      // = 1, b = 2, a = 3" shows as {a:3,b:2}. Keys are unquoted, so the single key "a.b" shows as
      // {a.b:1} and the path a.b as {a:{b:1}}.
      for (const auto& [k, m] : v.Members()) {
        out += (first ? "" : ",") + k + ":" + show(m);
        first = false;
      }
      return out + "}";
    }
  }
  // Reached only by a kind outside the enum, as each enumerator returns above.
  return "?";
}

// A document that must parse; `want` is what show makes of the whole root object.
struct DocumentCase {
  const char* name;
  const char* text;
  const char* want;
};

// The ASSERT leaves this function, so the first document that fails to parse ends its table, while
// a wrong rendering is recorded and the next case still runs.
void expectDocuments(std::span<const DocumentCase> cases) {
  for (const DocumentCase& c : cases) {
    // A fixed environment with HOME alone keeps results independent of the machine. Any other name
    // counts as unset, which is what the NOPE cases rely on.
    auto v = Parse(c.text, [](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return "/h";
      return std::nullopt;
    });
    ASSERT_TRUE(v) << c.name << ": " << v.error().text();
    EXPECT_EQ(show(*v), c.want) << c.name;
  }
}

// A document that must be refused; `want` is the full message with its line number, compared for
// equality.
struct ErrorCase {
  const char* text;
  const char* want;
};

// `limit`: whether each error is one of a limit.
void expectErrors(std::span<const ErrorCase> cases, bool limit = false) {
  for (const ErrorCase& c : cases) {
    // Without an environment, a name the document doesn't define can't be found elsewhere, so the
    // "could not resolve" cases give the same message on each machine.
    auto v = Parse(c.text);
    ASSERT_FALSE(v) << c.text << " gave " << show(*v);
    EXPECT_EQ(v.error().text(), c.want) << c.text;
    EXPECT_EQ(v.error().as<LimitExceeded>() != nullptr, limit) << c.text;
  }
}

TEST(Parse, Documents) {
  // Numbers keep their spelling (1e3 stays 1e3), and what isn't quite a number, such as 1.2.3,
  // becomes a string. In the triple-quoted case four quotes end the text: the first belongs to the
  // string and the last three close it. In the surrogate case each unpaired half becomes U+FFFD;
  // its expected literal is split in pieces because A and B are hex digits and would be swallowed
  // by the \xbd before them.
  const DocumentCase cases[] = {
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
  expectDocuments(cases);
}

TEST(Parse, Errors) {
  const ErrorCase cases[] = {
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
      {"include \"other.conf\"", "line 1: include needs the file the document was read from"},
      {"a = 1 } ", "line 1: expecting a line end or ',' after a value"},
  };
  expectErrors(cases);
}

// A substitution takes the value its path has once the whole document is
// read; one that names its own field reads what the field held before.
TEST(Parse, SubstitutionsSeeTheWholeDocument) {
  // Two rules meet here. A reference to another field sees its final value: with a = 1, b = ${a},
  // a = 2, b is 2. A reference to the field itself sees what stood before: p goes x, xy, xyz over
  // three lines. A waiting value also has to be kept when an object follows, since it may prove to
  // be an object to merge with; a scalar that follows simply replaces it, so even ${missing} does
  // no harm there.
  const DocumentCase cases[] = {
      {"forward reference", "a = ${b}\nb = 1", "{a:1,b:1}"},
      {"forward through a path", "a = ${b.c}\nb { c = x }", "{a:\"x\",b:{c:\"x\"}}"},
      {"the final value", "a = 1\nb = ${a}\na = 2", "{a:2,b:2}"},
      {"a chain", "a = ${b}\nb = ${c}\nc = end", "{a:\"end\",b:\"end\",c:\"end\"}"},
      {"concatenated", "url = \"http://\"${host}\":\"${port}\nhost = localhost\nport = 9000",
       "{url:\"http://localhost:9000\",host:\"localhost\",port:9000}"},
      {"in an array", "a = [${b}, 2]\nb = 1", "{a:[1,2],b:1}"},
      {"in an object", "a { b = ${c} }\nc = 3", "{a:{b:3},c:3}"},
      {"a sibling", "bar { foo = 42, baz = ${bar.foo} }", "{bar:{foo:42,baz:42}}"},
      {"an object merged later", "a = ${b}\nb { x = 1 }\nb { y = 2 }", "{a:{x:1,y:2},b:{x:1,y:2}}"},
      {"own earlier value", "p = x\np = ${p}\":y\"", "{p:\"x:y\"}"},
      {"own earlier value, twice", "p = x\np = ${p}y\np = ${p}z", "{p:\"xyz\"}"},
      {"own earlier object", "a { x = 1 }\na = ${a} { y = 2 }", "{a:{x:1,y:2}}"},
      {"inside own earlier value", "a { x = 1 }\na = ${a.x}", "{a:1}"},
      {"own earlier value or the environment", "HOME = ${HOME}/x", "{HOME:\"/h/x\"}"},
      {"an object over a value that waits", "base { x = 1, y = 1 }\na = ${base}\na { y = 2 }",
       "{base:{x:1,y:1},a:{x:1,y:2}}"},
      {"a dotted key over a value that waits", "base { x = 1 }\na = ${base}\na.y = 2\na.z = 3",
       "{base:{x:1},a:{x:1,y:2,z:3}}"},
      {"a scalar over a value that waits", "a = ${base}\na = 1\nbase { x = 1 }",
       "{a:1,base:{x:1}}"},
      {"a value set over is never looked up", "a = ${missing}\na = 1", "{a:1}"},
      {"an optional that finds nothing keeps the earlier value", "a = 1\na = ${?nope}", "{a:1}"},
      {"an optional in an array", "a = [1, ${?nope}, 2]", "{a:[1,2]}"},
      {"appended to a value that waits", "base = [1]\na = ${base}\na += 2\na += 3",
       "{base:[1],a:[1,2,3]}"},
      {"a substitution appended", "a += ${x}\nx = 5", "{a:[5],x:5}"},
  };
  expectDocuments(cases);
}

TEST(Parse, SubstitutionErrors) {
  const ErrorCase cases[] = {
      {"a = ${a}", "line 1: could not resolve substitution ${a}"},
      {"a = ${b}\nb = ${a}", "line 2: substitution ${a} is part of a cycle"},
      {"a = ${b}\nb = [${a}]", "line 2: substitution ${a} is part of a cycle"},
      {"bar { foo = 42, baz = ${bar} }", "line 1: substitution ${bar} is part of a cycle"},
      {"a = ${b}\nb { c = ${missing} }", "line 2: could not resolve substitution ${missing}"},
      {"x = 1\na = ${x}\na += 2", "line 3: '+=' needs an array"},
      {"a = ${b} [1]\nb = 1", "line 1: can't join an object or array with another kind"},
  };
  expectErrors(cases);
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += piece;
  return out;
}

// Brackets, dotted keys and substitutions all nest; the root object counts as
// the first level.
TEST(Limits, NestingDeeperThanTheLimitIsAnErrorOfItsLine) {
  // The bound is read from Limits, but the expected message spells out 128, so a changed default
  // needs both edited.
  const int most = Limits{}.maxDepth;
  const std::string tooDeep = "line {}: objects and arrays nest more than 128 levels deep";
  // Counts include the root. 127 brackets make 1 + 127 = 128 levels and pass; 128 make 129 and
  // fail. A dotted key of 128 elements makes 127 objects, the last element being the plain field.
  // For the substituted case, 1 + 10 + 117 = 128 passes and 1 + 11 + 117 = 129 fails on the line
  // that substitutes. '+=' wraps its value in one more array: 1 + 1 + 126 = 128. Some texts leave
  // brackets open and still expect the depth error, so depth must be checked on the way in, before
  // the missing bracket is noticed.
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
    // The format string is a variable and not a constant, so fmt can't check it at compile time
    // and needs fmt::runtime.
    EXPECT_EQ(v.error().text(), fmt::format(fmt::runtime(tooDeep), c.line)) << c.name;
    EXPECT_TRUE(v.error().as<LimitExceeded>()) << c.name;
  }
}

// Each substitution copies what it names, so lines that repeat the line before
// twice double the document; 25 such lines would take gigabytes.
TEST(Limits, SubstitutionsMayNotGrowTheDocumentPastTheLimit) {
  // Sixteen characters double with each line, so k19 alone would hold 16 * 2^19 = 8388608 bytes,
  // the whole default limit, and k25 would hold 512 MiB. The objects double their number of leaves
  // in the same way.
  std::string strings = "k0 = xxxxxxxxxxxxxxxx\n";
  std::string objects = "k0 = { a = 1 }\n";
  for (int k = 1; k <= 25; ++k) {
    // Doubled braces are fmt's escape for single ones; for k = 1 this line gives "k1 =
    // ${k0}${k0}".
    strings += fmt::format("k{} = ${{k{}}}${{k{}}}\n", k, k - 1, k - 1);
    objects += fmt::format("k{} = {{ a = ${{k{}}}, b = ${{k{}}} }}\n", k, k - 1, k - 1);
  }
  for (const std::string& text : {strings, objects}) {
    auto v = Parse(text);
    ASSERT_FALSE(v) << text;
    // Only the end of the message is compared: the line on which the limit trips depends on how
    // the reader estimates memory, which the test leaves free.
    EXPECT_TRUE(
        v.error().text().ends_with(": substitutions make the document larger than 8388608 bytes"))
        << v.error().text();
    EXPECT_TRUE(v.error().as<LimitExceeded>());
  }
  // Values of the environment count too.
  std::string big(Limits{}.maxSize, 'x');
  // The variable's value is exactly as long as the limit, so it can't fit together with the rest
  // of the document.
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

// Substitutions that wait on one another are resolved one inside another:
// a long chain is refused before it can exhaust the stack, and values that
// wait count against the memory limit.
TEST(Limits, ChainsOfSubstitutions) {
  const int most = Limits{}.maxDepth;
  // Builds n fields that each wait for the next, then one plain value: chain(2) is a0 = ${a1}, a1
  // = ${a2}, a2 = end. Field ak stands on line k + 1.
  auto chain = [](int n) {
    std::string text;
    for (int k = 0; k < n; ++k) text += fmt::format("a{} = ${{a{}}}\n", k, k + 1);
    return text + fmt::format("a{} = end\n", n);
  };
  // Builds one field set n + 1 times, each value after the first waiting for the one before it.
  // The last line is resolved first, so the depth grows upwards through the text.
  auto selfChain = [](int n) {
    std::string text = "p = x\n";
    for (int k = 0; k < n; ++k) text += "p = ${p}x\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"a chain within the limit", chain(most), ""},
      {"a chain past it", chain(most + 1),
       fmt::format("line {}: substitutions wait on one another more than 128 deep", most)},
      {"a long chain", chain(2000),
       fmt::format("line {}: substitutions wait on one another more than 128 deep", most)},
      {"a field's own values within the limit", selfChain(most - 1), ""},
      {"a field's own values past it", selfChain(2000),
       // resolved from the last line up
       fmt::format("line {}: substitutions wait on one another more than 128 deep",
                   2000 + 2 - most)},
      // Set again and again, objects merge one after another, not one inside another.
      {"a field set many times", "b { x = 1 }\n" + repeat("a = ${b}\n", 5000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().text();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.error);
    EXPECT_TRUE(v.error().as<LimitExceeded>());
  }
  // The result would be tiny, {a:1,b:1}, so what passes the limit is the 2000 values kept waiting
  // for b. The limit of 65536 bytes leaves about 32 for each, so the test relies on a waiting
  // value being counted at more than that.
  auto many = Parse(repeat("a = ${b}\n", 2000) + "b = 1", {}, Limits{.maxSize = 64 << 10});
  ASSERT_FALSE(many);
  EXPECT_TRUE(
      many.error().text().ends_with("substitutions make the document larger than 65536 bytes"))
      << many.error().text();
}

// The text need not end in a NUL byte: nothing is read past its end.
TEST(Parse, ReadsNothingPastTheText) {
  // Each text ends in blanks after a key, so the reader is still skipping blanks when it reaches
  // the end.
  for (std::string_view text : {"a  ", "a = 1\nb \t", "a \"x\"  "}) {
    // The literals have a NUL right behind them, which would hide a read past the end. A heap
    // block of the exact size has none, so a memory checker such as AddressSanitizer can catch one
    // byte too many.
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    auto v = Parse(std::string_view(exact.get(), text.size()));
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().text().ends_with("expecting ':' or '=' after the key"))
        << v.error().text();
  }
}

namespace fs = std::filesystem;

// Marks a file that is there but can't be read as one. It is a type of this test alone, so finding
// it in a Parse error proves that the reader's own detail came through.
struct IncludeError {};

// Files as a caller reads them: one that is not there says so.
base::Result<std::string> readFile(const std::string& path) {
  // With an error_code, exists reports trouble as false instead of throwing, so a path that can't
  // be examined also counts as not there. NotFound is what lets an include that isn't required be
  // left out; another detail makes the include fail.
  std::error_code ec;
  if (!fs::exists(path, ec)) return base::fail(base::Error::withDetail("not there", NotFound{}));
  if (!fs::is_regular_file(path, ec))
    return base::fail(base::Error::withDetail("not a regular file", IncludeError{}));
  // Binary mode keeps the bytes as written, line ends included.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// gtest makes a new fixture for each test, so each has a folder of its own. The cases within one
// test share it: helper files stay, and conf/main.conf is overwritten for each case.
class Include : public testing::Test {
 protected:
  // Writes `text` to `name` below the folder; returns its path.
  std::string write(const std::string& name, const std::string& text) {
    // `name` must be relative, because an absolute path on the right of "/" would replace the
    // folder.
    fs::path p = fs::path(dir_.path()) / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  base::Result<Value> parse(const std::string& name, Limits limits = {}) {
    // Joined as plain text so that paths in error messages match the ones the cases build from
    // dir() in the same way.
    std::string path = dir_.path() + "/" + name;
    auto text = readFile(path);
    EXPECT_TRUE(text) << path;
    // No environment is passed, so a substitution in these tests can be satisfied only by the
    // files. If the read failed, the EXPECT above has recorded it and the empty text stands in for
    // the file.
    return ParseFile(path, text ? *text : "", readFile, {}, limits);
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

TEST_F(Include, FilesJoinTheObjectTheyAreIncludedIn) {
  write("conf/common.conf", "host = localhost\nport = 1\n");
  write("conf/sub/one.conf", "include \"two.conf\"\none = 1");
  // Names a field that only the including file sets, and sets after the include, so it resolves
  // only if included files take part in the whole document's substitutions.
  write("conf/sub/two.conf", "two = ${one}");
  // Included inside `a`, ${x} must find a.x ("inner") before the outer x, while ${top} isn't in
  // `a` and has to fall back to the document's root.
  write("conf/inner.conf", "x = inner\ny = ${x}\nz = ${top}");
  // The braces are the file's root and not a nested object: included in `a`, b becomes a.b.
  write("conf/braces.conf", "{ b = 1 }");
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"relative to the including file", "include \"common.conf\"", "{host:\"localhost\",port:1}"},
      {"later keys win", "include \"common.conf\"\nport = 2", "{host:\"localhost\",port:2}"},
      {"earlier keys lose", "port = 2\ninclude \"common.conf\"", "{port:1,host:\"localhost\"}"},
      {"file()", "include file(\"common.conf\")", "{host:\"localhost\",port:1}"},
      {"required()", "include required( \"common.conf\" )", "{host:\"localhost\",port:1}"},
      {"required(file())", "include required(file(\"common.conf\"))",
       "{host:\"localhost\",port:1}"},
      {"an absolute name", "include \"" + dir() + "/conf/common.conf\"",
       "{host:\"localhost\",port:1}"},
      {"a missing file is left out", "include \"none.conf\"\na = 1", "{a:1}"},
      {"forward into the included file", "runtime-host = ${host}\ninclude \"common.conf\"",
       "{runtime-host:\"localhost\",host:\"localhost\",port:1}"},
      {"nested, relative to the included file", "include \"sub/one.conf\"", "{two:1,one:1}"},
      {"inside an object, substitutions looked for there first",
       "x = outer\ntop = t\na { include \"inner.conf\" }",
       "{x:\"outer\",top:\"t\",a:{x:\"inner\",y:\"inner\",z:\"t\"}}"},
      {"a root in braces", "a { include \"braces.conf\", c = 2 }", "{a:{b:1,c:2}}"},
      {"twice", "include \"common.conf\"\ninclude \"common.conf\"", "{host:\"localhost\",port:1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("conf/main.conf", c.text);
    auto v = parse("conf/main.conf");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(show(*v), c.want);
  }
}

TEST_F(Include, Errors) {
  const std::string conf = dir() + "/conf/";
  write("conf/bad.conf", "a = 1\nb = \n");
  write("conf/loop.conf", "include \"loop.conf\"");
  write("conf/ping.conf", "include \"pong.conf\"");
  // The "./" spells the same file differently. The circle must still be found, and the message
  // shows the name as it was written. The chain starts at ping.conf, since main.conf leads to the
  // circle without being part of it.
  write("conf/pong.conf", "p = 1\ninclude \"./ping.conf\"");
  // Closes a circle through the first file, which shows that the path given to ParseFile counts as
  // an open file too.
  write("conf/back.conf", "include \"main.conf\"");
  // With main.conf as the first file, deep7.conf is the eighth, so its include of deep8.conf is
  // the one refused. The files past that are there so that a missing file can't end the chain
  // early.
  for (int k = 1; k <= 9; ++k)
    write("conf/deep" + std::to_string(k) + ".conf",
          "include \"deep" + std::to_string(k + 1) + ".conf\"");
  write("conf/big.conf", "a = \"" + std::string(2000, 'x') + "\"");
  fs::create_directories(conf + "folder.conf");
  std::string many;
  for (int k = 0; k < 65; ++k) many += "include \"bad-free.conf\"\n";
  write("conf/bad-free.conf", "a = 1");
  // The last two members default to an ordinary error under the default size, so only the limit
  // cases spell them out. big.conf, with 2000 characters, is set against a limit of 1000 bytes.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    bool limit = false;
    size_t maxSize = Limits{}.maxSize;
  } cases[] = {
      {"an error names the included file", "x = 1\ninclude \"bad.conf\"",
       conf + "bad.conf: line 2: expecting a value"},
      {"a required file that is not there", "a = 1\ninclude required(\"none.conf\")",
       "line 2: cannot include " + conf + "none.conf: not there"},
      {"a file that can't be read", "include \"folder.conf\"",
       "line 1: cannot include " + conf + "folder.conf: not a regular file"},
      {"an include of itself", "include \"loop.conf\"",
       conf + "loop.conf: line 1: files include one another in a cycle: " + conf + "loop.conf -> " +
           conf + "loop.conf"},
      {"files that include one another", "a = 1\ninclude \"ping.conf\"",
       conf + "pong.conf: line 2: files include one another in a cycle: " + conf + "ping.conf -> " +
           conf + "pong.conf -> " + conf + "./ping.conf"},
      {"the first file again", "include \"back.conf\"",
       conf + "back.conf: line 1: files include one another in a cycle: " + conf + "main.conf -> " +
           conf + "back.conf -> " + conf + "main.conf"},
      {"deeper than 8 files", "include \"deep1.conf\"",
       conf + "deep7.conf: line 1: files include one another more than 8 deep", true},
      {"too many files", many, "line 65: more than 64 files are included", true},
      {"too large once included", "include \"big.conf\"",
       "line 1: included files make the document larger than 1000 bytes", true, 1000},
      {"urls are not read", "include url(\"http://127.0.0.1/x.conf\")",
       "line 1: only files can be included"},
      {"no name", "include foo", "line 1: expecting a quoted file name after include"},
      {"an open parenthesis", "include required(\"common.conf\"",
       "line 1: expecting ')' after the file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("conf/main.conf", c.text);
    auto v = parse("conf/main.conf", Limits{.maxSize = c.maxSize});
    ASSERT_FALSE(v) << show(*v);
    // `want` need only be the start of the message.
    EXPECT_TRUE(v.error().text().starts_with(c.want)) << v.error().text();
    EXPECT_EQ(v.error().as<LimitExceeded>() != nullptr, c.limit);
  }
  // What the reader said stays reachable.
  write("conf/main.conf", "include \"folder.conf\"");
  // The reader's error is wrapped in "cannot include ...", and its detail must still be found
  // through the added text.
  auto v = parse("conf/main.conf");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().as<IncludeError>());
}

// The reader would take a NUL for the end of the text: wherever one stands, it is named with
// its line.
TEST(Parse, ANULByteIsNamedWithItsLine) {
  using namespace std::string_literals;
  for (const std::string& text : {"a = 1\nb = x\0y\n"s, "a = 1\nb = \"x\0y\"\n"s, "a = 1\n\0"s,
                                  "a = 1\nb\0 = 2\n"s, "a = [1,\n\0]"s}) {
    // Skips the first six characters, the whole first line in most cases, to keep the trace short.
    // A text of fewer than six would make substr throw.
    SCOPED_TRACE(text.substr(6));
    auto v = Parse(text);
    ASSERT_FALSE(v) << show(*v);
    EXPECT_EQ(v.error().text(), "line 2: unexpected NUL byte (\\x00)");
  }
}

TEST(Value, Getters) {
  // `on = on` and "no" are read as strings; only the getters turn them into booleans, so the parse
  // tests can show "yes" as a string without contradiction.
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
  // An array has no text form, so it gives nothing, just as an absent path does.
  EXPECT_EQ(v->GetString("list"), std::nullopt);
  EXPECT_EQ(v->GetString("absent"), std::nullopt);

  EXPECT_EQ(v->GetInt("http-port"), 9000);
  EXPECT_EQ(v->GetInt("quoted-port"), 9001);
  // A number written with a fraction is an integer when the fraction is zero: 9002.0 gives 9002,
  // while 1.5 below gives nothing instead of being rounded.
  EXPECT_EQ(v->GetInt("float-port"), 9002);
  EXPECT_EQ(v->GetInt("half"), std::nullopt);
  EXPECT_EQ(v->GetInt("word"), std::nullopt);
  EXPECT_EQ(v->GetInt("flag"), std::nullopt);
  EXPECT_EQ(v->GetDouble("half"), 1.5);

  EXPECT_EQ(v->GetBool("on"), true);
  EXPECT_EQ(v->GetBool("off"), false);
  EXPECT_EQ(v->GetBool("flag"), true);
  EXPECT_EQ(v->GetBool("word"), std::nullopt);

  // The quotes keep a.b together as one path element. Without them, nested.a looks for a member
  // `a`, which doesn't exist.
  EXPECT_EQ(v->GetInt("nested.\"a.b\".c"), 7);
  EXPECT_EQ(v->Find("nested.a"), nullptr);
  // A path that goes on through a string finds nothing; only objects can be stepped into.
  EXPECT_EQ(v->Find("runtime-host.x"), nullptr);
}

}  // namespace
}  // namespace hocon
