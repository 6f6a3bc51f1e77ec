/*
 * Pins what a user of the printer sees, byte for byte, padding and trailing blanks included. Most
 * tests build a Harness from a format flag and the verbose and quiet switches, send a value or
 * message through its `p`, and compare what landed in `out` and `err`. Results are expected on
 * `out` and messages on `err`, and failures come back as a returned error. Both streams keep
 * growing over the calls on one harness, so a test that prints again takes a new harness or skips
 * the earlier text.
 */
#include "cli/internal/printer/printer.h"

#include <gtest/gtest.h>

#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"
#include "cli/internal/printer/textwriter.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::printer {
namespace {

using testing::Harness;

// The names are deliberately not in alphabetical order here: a printer that sorted its input would
// give "ap eu us" and fail the template test below. Fields left out of the braces stay empty
// through their initializers.
std::vector<RegionInfo> threeRegions() { return {{.Name = "eu"}, {.Name = "us"}, {.Name = "ap"}}; }

// Only the first "=" after go-template divides the flag, so the second one in "{{.a}}={{.b}}"
// stays in the template. The format is kept as typed, in its own case, and "go-templatex" is not
// taken for go-template with something behind it. Construction accepts unknown formats; they are
// refused when an object is printed.
TEST(New, SplitsTheTemplateFromTheFormat) {
  struct Case {
    std::string flag, format, goTemplate;
  } cases[] = {
      {"text", "text", ""},
      {"json", "json", ""},
      {"JSON", "JSON", ""},
      {"go-template", "go-template", ""},
      {"go-template=", "go-template", ""},
      {"go-template={{.a}}={{.b}}", "go-template", "{{.a}}={{.b}}"},
      {"go-templatex", "go-templatex", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Harness h(c.flag);
    EXPECT_EQ(h.p->format(), c.format);
    EXPECT_EQ(h.p->goTemplate(), c.goTemplate);
  }
}

// Format names are matched by case, so "JSON" and "Text" are as unknown as "badformat". The
// refusal is only returned: both streams stay empty, which leaves it to the caller to show the
// error.
TEST(Object, RefusesAnUnknownFormatAndPrintsNothing) {
  for (std::string format : {"badformat", "JSON", "Text"}) {
    SCOPED_TRACE(format);
    Harness h(format);
    auto r = h.p->Object(threeRegions());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid output format " + format);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_EQ(h.err.str(), "");
  }
}

// With or without the "=", nothing to evaluate counts as success and not as a missing argument.
TEST(Object, AnEmptyTemplatePrintsNothing) {
  for (std::string format : {"go-template", "go-template="}) {
    SCOPED_TRACE(format);
    Harness h(format);
    EXPECT_TRUE(h.p->Object(threeRegions()));
    EXPECT_EQ(h.out.str(), "");
  }
}

// A bare vector has no field name to write in a template, so its elements are reached through
// `.Items`. The blank at the end of the expected text is the one in front of {{end}}, written once
// for each element.
TEST(Object, TemplatesSeeListsAsItems) {
  Harness h("go-template={{range .Items}}{{.Name}} {{end}}");
  ASSERT_TRUE(h.p->Object(threeRegions()));
  EXPECT_EQ(h.out.str(), "eu us ap ");
}

TEST(Object, TemplatesReadTheJSONForm) {
  // A field written with a leading capital also finds the lower-case key.
  Harness h("go-template={{.friendlyName}}/{{.FriendlyName}}/{{.name}}");
  projects::v1alpha::Project p;
  p.set_name("projects/p1");
  // The angle brackets must come out as they went in: template output is not escaped, neither for
  // HTML nor in the JSON manner.
  p.set_friendly_name("shop <dev>");
  ASSERT_TRUE(h.p->Object(p));
  EXPECT_EQ(h.out.str(), "shop <dev>/shop <dev>/projects/p1");
}

// Output is written while the template runs and is not taken back. Here "a" and then "eu" are out
// before `index` asks for byte 5 of a two-byte name, which leaves "aeu" beside the error. Only the
// start of the error is compared, so the column stays open.
TEST(Object, TemplateErrorsAreReturnedAndEarlierOutputStays) {
  Harness h("go-template=a{{.Name}}{{index .Name 5}}");
  RegionInfo r{.Name = "eu"};
  auto result = h.p->Object(r);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("template: print:1:"), std::string::npos)
      << result.error().text();
  EXPECT_EQ(h.out.str(), "aeu");
}

// Errors found while parsing are the same for both values, since the data is not looked at yet.
// Errors found while running can differ: `index .Items 99` is out of range for the list, but fails
// on `.Items` itself for a single region.
TEST(Object, BadTemplatesFailWithoutCrashing) {
  // Each template is printed with a list of three regions and then with one region: the error
  // of each (empty when it printed) and what it printed. A failing template prints nothing.
  struct Case {
    std::string tmpl;
    std::string listError, listOut;
    std::string oneError, oneOut;
  };
  // The main template is itself named "print", so a template that calls "print" calls itself. The
  // limit turns such endless recursion into an error before the stack runs out.
  const std::string depth = "exceeded maximum template depth (1000)";
  // The last number of a position is a byte offset counted from 0: in {{index .Items 99}}, `index`
  // stands at 2 and `.Items` at 8. The row with \xff\xfe shows that bytes which are not UTF-8 pass
  // through unchanged; its literal is split before "eu" because the "e" would otherwise be read as
  // part of the hex escape. The row with 5000 parentheses meets a limit on nesting in the parser.
  std::vector<Case> cases = {
      {"{{", "template: print:1: unclosed action", "", "template: print:1: unclosed action", ""},
      {"{{.Name", "template: print:1: unclosed action", "", "template: print:1: unclosed action",
       ""},
      {"{{end}}", "template: print:1: unexpected {{end}}", "",
       "template: print:1: unexpected {{end}}", ""},
      {"{{range .Items}}", "template: print:1: unexpected EOF", "",
       "template: print:1: unexpected EOF", ""},
      {"{{template \"print\" .}}",
       "template: print:1:11: executing \"print\" at <{{template \"print\" ....>: " + depth, "",
       "template: print:1:11: executing \"print\" at <{{template \"print\" ....>: " + depth, ""},
      {"{{define \"x\"}}{{template \"x\" .}}{{end}}{{template \"x\" .}}",
       "template: print:1:25: executing \"x\" at <{{template \"x\" .}}>: " + depth, "",
       "template: print:1:25: executing \"x\" at <{{template \"x\" .}}>: " + depth, ""},
      {"{{nosuchfunction .}}", "template: print:1: function \"nosuchfunction\" not defined", "",
       "template: print:1: function \"nosuchfunction\" not defined", ""},
      {"{{red}}",
       "template: print:1:2: executing \"print\" at <red>: wrong number of args for red: want 1 "
       "got 0",
       "",
       "template: print:1:2: executing \"print\" at <red>: wrong number of args for red: want 1 "
       "got 0",
       ""},
      {"{{abbr \"x\" .Name}}",
       "template: print:1:7: executing \"print\" at <\"x\">: expected integer; found \"x\"", "",
       "template: print:1:7: executing \"print\" at <\"x\">: expected integer; found \"x\"", ""},
      {"{{index .Items 99}}",
       "template: print:1:2: executing \"print\" at <index .Items 99>: error calling index: "
       "index out of range: 99",
       "",
       "template: print:1:8: executing \"print\" at <.Items>: can't evaluate field Items in type "
       "printer.RegionInfo",
       ""},
      {"{{len 3}}",
       "template: print:1:2: executing \"print\" at <len 3>: error calling len: len of type int",
       "",
       "template: print:1:2: executing \"print\" at <len 3>: error calling len: len of type int",
       ""},
      // Bad verbs and widths are printed as such, not errors.
      {"{{printf \"%!\" }}", "", "%!!(MISSING)", "", "%!!(MISSING)"},
      {"{{$x := 1}}{{$x.y.z}}",
       "template: print:1:15: executing \"print\" at <$x.y.z>: can't evaluate field y in type int",
       "",
       "template: print:1:15: executing \"print\" at <$x.y.z>: can't evaluate field y in type int",
       ""},
      {"\xff\xfe{{.Name}}", "", "\xff\xfe<no value>", "",
       "\xff\xfe"
       "eu"},
      {"{{printf \"%999999999d\" 1}}", "", "%!(NOVERB)%!(EXTRA int=1)", "",
       "%!(NOVERB)%!(EXTRA int=1)"},
      {"{{define \"a\"}}{{template \"a\" .}}{{template \"a\" .}}{{end}}{{template \"a\" .}}",
       "template: print:1:25: executing \"a\" at <{{template \"a\" .}}>: " + depth, "",
       "template: print:1:25: executing \"a\" at <{{template \"a\" .}}>: " + depth, ""},
      {"{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}",
       "template: print:1: max expression depth exceeded", "",
       "template: print:1: max expression depth exceeded", ""},
  };
  // Folds success into an empty string, so that one comparison covers both outcomes.
  auto errorOf = [](const base::Result<void>& r) { return r ? std::string() : r.error().text(); };
  for (const Case& c : cases) {
    // The longest template has 10005 characters, far too many to repeat in a failure message.
    SCOPED_TRACE(c.tmpl.substr(0, 60));
    Harness h("go-template=" + c.tmpl);
    EXPECT_EQ(errorOf(h.p->Object(threeRegions())), c.listError);
    // The second print appends to the same stream. Its own part starts where the first ended:
    // after "\xff\xfe<no value>", 12 bytes, the comparison for the single region starts at byte
    // 12.
    std::string listOut = h.out.str();
    EXPECT_EQ(listOut, c.listOut);
    EXPECT_EQ(errorOf(h.p->Object(RegionInfo{.Name = "eu"})), c.oneError);
    EXPECT_EQ(h.out.str().substr(listOut.size()), c.oneOut);
  }
}

// A token names a type but holds no event, so these formats have no data to write. The call still
// succeeds, with not even a null or a newline.
TEST(Object, JSONAndTemplatesPrintNothingForATypeToken) {
  for (std::string format : {"json", "go-template={{.}}"}) {
    Harness h(format);
    EXPECT_TRUE(h.p->Object(TypeToken<AuditLogEvent>{}));
    EXPECT_EQ(h.out.str(), "");
  }
}

// Quiet wins when both switches are set. Without verbose, debug messages are dropped and the
// others come out bare; with it, both kinds get the stamp, and infoLines puts one before each line
// rather than one before the whole.
TEST(Messages, QuietVerboseAndBoth) {
  struct Case {
    bool verbose, quiet;
    std::string info, debug, lines;
  } cases[] = {
      {false, false, "hello 3\n", "", "a\nb\n"},
      {false, true, "", "", ""},
      {true, false, "[2024-03-05 14:07:09.123456789]:  hello 3\n",
       "[2024-03-05 14:07:09.123456789]:  trace x\n",
       "[2024-03-05 14:07:09.123456789]:  a\n[2024-03-05 14:07:09.123456789]:  b\n"},
      {true, true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.verbose << c.quiet);
    Harness info("text", "", c.verbose, c.quiet);
    info.p->Infof("hello {}", 3);
    EXPECT_EQ(info.err.str(), c.info);
    Harness debug("text", "", c.verbose, c.quiet);
    debug.p->Debugf("trace {}", "x");
    EXPECT_EQ(debug.err.str(), c.debug);
    // Several messages as info() writes each.
    Harness lines("text", "", c.verbose, c.quiet);
    lines.p->infoLines({"a", "b"});
    EXPECT_EQ(lines.err.str(), c.lines);
    EXPECT_EQ(info.out.str() + debug.out.str() + lines.out.str(), "");
  }
}

// Takes 123456784999 - 123456661995... no: the clock is moved back so that 5000 of the 123456789
// nanoseconds remain, which must print as 000005000. Without the padding to nine digits it would
// read as .5000, half a second. Printer::New is called directly because the test needs its own
// clock.
TEST(Messages, TheStampKeepsLeadingZerosOfTheFraction) {
  std::ostringstream out, err;
  auto p = Printer::New("text", "", true, false, out, err, Options{.now = [] {
                          return testing::fixedNow() - std::chrono::nanoseconds(123456789 - 5000);
                        }});
  p->Debugf("x");
  EXPECT_EQ(err.str(), "[2024-03-05 14:07:09.000005000]:  x\n");
}

// Leaves the broker config unset, which the verbose layout shows as "None", and sets two clusters,
// which it joins with a comma.
projects::v1alpha::Project verboseProject(std::string name) {
  projects::v1alpha::Project p;
  p.set_name("projects/1f0c");
  p.set_friendly_name(std::move(name));
  p.set_description("A shop");
  p.mutable_organization_owner()->set_friendly_name("acme");
  p.add_execution_cluster_names("eu-1");
  p.add_execution_cluster_names("us-2");
  return p;
}

TEST(VerboseText, Project) {
  Harness h("text", "", true);
  ASSERT_TRUE(h.p->Object(verboseProject("shop")));
  // Each column is as wide as its longest cell plus three blanks: "BrokerConfig:" gives 13 + 3 =
  // 16, "eu-1,us-2" gives 9 + 3 = 12. The id appears without its "projects/" prefix.
  EXPECT_TEXT(h.out.str(),
              "Project Info\n"
              "\n"
              "Id:             1f0c        \n"
              "Name:           shop        \n"
              "Description:    A shop      \n"
              "Owner:          acme        \n"
              "Region:         eu-1,us-2   \n"
              "BrokerConfig:   None        \n");
}

// Checks both sides of the limit. A name of 60 bytes is printed whole, while 61 bytes become the
// first 59 and an ellipsis, which again fills 60 columns.
TEST(VerboseText, LongNamesAreCutAt60Bytes) {
  std::string sixty(60, 'n');
  Harness whole("text", "", true);
  ASSERT_TRUE(whole.p->Object(verboseProject(sixty)));
  EXPECT_NE(whole.out.str().find("Name:           " + sixty + "   \n"), std::string::npos)
      << whole.out.str();

  Harness cut("text", "", true);
  auto p = verboseProject(sixty + "x");
  p.mutable_broker_config()->set_broker_type("kafka");
  ASSERT_TRUE(cut.p->Object(p));
  EXPECT_NE(cut.out.str().find("Name:           " + std::string(59, 'n') + "\u2026"),
            std::string::npos)
      << cut.out.str();
  EXPECT_NE(cut.out.str().find("BrokerConfig:   kafka "), std::string::npos);
}

TEST(VerboseText, OtherValuesPrintTheirTextForm) {
  Harness verbose("text", "", true), plain("text");
  ASSERT_TRUE(verbose.p->Object(threeRegions()));
  ASSERT_TRUE(plain.p->Object(threeRegions()));
  EXPECT_EQ(verbose.out.str(), plain.out.str());
  // Two empty outputs would also be equal, so this makes sure that the comparison above compared
  // real text.
  EXPECT_NE(plain.out.str(), "");
}

// The width is a minimum and not a limit: "abc" padded to 2 stays whole, padded to 8 it gets five
// blanks.
TEST(TextWriter, Padding) {
  std::ostringstream out;
  TextPrinter w("", out, testing::fixedNow);
  w.PadRight(8, "abc").Print("|");
  w.PadRight(2, "abc").Print("|");
  w.PadLeft(5, "ab").Print("|");
  w.Indent(3).Print("x");
  EXPECT_EQ(out.str(), "abc     |abc|   ab|   x");
}

// The reason is what follows the last "$", or the whole text when there is none. An empty reason
// stands for a deletion by the user.
TEST(ParseDeleteReason, TakesTheLastPart) {
  EXPECT_EQ(parseDeleteReason(""), "SelfDeleted");
  EXPECT_EQ(parseDeleteReason("system$Unpaid"), "Unpaid");
  EXPECT_EQ(parseDeleteReason("a$b$Abuse"), "Abuse");
  EXPECT_EQ(parseDeleteReason("Fraud"), "Fraud");
}

// Has neither a field list nor a text layout, to reach the fallbacks of the text and JSON formats.
struct Unknown {
  int x = 0;
};

TEST(FormatText, WarnsAboutATypeWithoutLayout) {
  Harness h;
  std::vector<Unknown> list(2);
  ASSERT_TRUE(h.p->Object(list));
  // Compares the first line only and leaves open what follows the warning. Were there no newline,
  // find would give npos, adding 1 would wrap to 0, and the empty prefix would fail the test. The
  // spelled-out type name depends on the compiler and standard library.
  EXPECT_EQ(h.out.str().substr(0, h.out.str().find('\n') + 1),
            "Warning: text textFormatter not found for type: "
            "std::vector<tovra::printer::(anonymous namespace)::Unknown, "
            "std::allocator<tovra::printer::(anonymous namespace)::Unknown> >\n");
}

// Unlike the text format, which warns and still succeeds, JSON must fail here, so that a script
// never takes a half-written document for a result.
TEST(FormatText, JSONOfATypeItDoesNotKnowFails) {
  Harness h("json");
  auto r = h.p->Object(Unknown{});
  ASSERT_FALSE(r);
  EXPECT_EQ(h.out.str(), "");
}

// A result that lays out its own table. Each tab ends a cell, the last one of a row included, so
// that the last column is padded too; returning the result of Write passes a failure on to Object.
struct Samples : PrintableAsText {
  base::Result<void> PrintObjectAsText(tabwriter::Writer& w) const override {
    return w.Write("NAME\tDESC\t\nshop\tA shop\t\n");
  }
};

TEST(TextForm, ResultsThatWriteThemselves) {
  Harness h;
  ASSERT_TRUE(h.p->Object(Samples{}));
  EXPECT_EQ(h.out.str(), "NAME   DESC     \nshop   A shop   \n");
}

// The stream is broken before anything is printed. The failure has to come back through the table
// writer, or a command would report success for output that was lost.
TEST(TextForm, AFailingStreamFailsTheTable) {
  Harness h;
  h.out.setstate(std::ios::badbit);
  EXPECT_FALSE(h.p->Object(threeRegions()));
}

}  // namespace
}  // namespace tovra::printer
