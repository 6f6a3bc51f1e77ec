/*
 * Checks declaring, parsing and help output of flags through a fixture that holds flags of
 * different kinds together with the variables they are bound to. Most tests build a fixture, parse
 * a list of words and compare the variables, the positional words, the notices or the exact error
 * text. The table tests build a new fixture for each case, because values and the memory of an
 * earlier use stay in the flags. The integer widths get a flag set of their own.
 */
#include "lib/cmdline/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/cmdline/executor.h"

namespace cmdline {
namespace {

using namespace std::chrono_literals;

// One flag of every kind, bound to its own variables.
struct AllKinds {
  // The flags keep references to these members, so a fixture must stay where it was built. The
  // plain variables have no value until the constructor declares their flags.
  bool verbose, quiet;
  std::string output, name;
  int limit;
  std::int64_t size;
  std::chrono::nanoseconds timeout;
  std::vector<std::string> tags, files;
  std::map<std::string, std::string> labels;
  FlagSet set;
  // Pointers into `set`, in the form ParseFlags takes; `set` keeps the ownership.
  std::vector<Flag*> flags;
  std::ostringstream notices;

  AllKinds() {
    set.BoolVar(verbose, "verbose", 'v', false, "verbose");
    set.BoolVar(quiet, "quiet", 'q', false, "quiet");
    set.StringVar(output, "output", 'o', "text", "format");
    set.StringVar(name, "name", 0, "", "name");
    set.IntVar(limit, "limit", 'l', 5, "limit");
    set.Int64Var(size, "size", 0, 0, "size");
    set.DurationVar(timeout, "timeout", 't', 10s, "timeout");
    set.StringSliceVar(tags, "tags", 0, {"x"}, "tags");
    set.StringArrayVar(files, "file", 'f', {}, "files");
    set.StringToStringVar(labels, "labels", 0, {}, "labels");
    for (const auto& f : set.All()) flags.push_back(f.get());
  }
  // A second call starts from what the first left: variables, `changed` marks and notices stay,
  // and lists append instead of replacing.
  base::Result<std::vector<std::string>> parse(std::vector<std::string> args) {
    return ParseFlags(flags, args, notices);
  }
  // The result of Lookup is not checked, so the name must be a declared one.
  std::string text(std::string_view flag) const { return set.Lookup(flag)->value->Text(); }
};

TEST(Flags, DeclaringSetsTheDefaults) {
  AllKinds k;
  EXPECT_EQ(k.output, "text");
  EXPECT_EQ(k.limit, 5);
  EXPECT_EQ(k.timeout, 10s);
  EXPECT_EQ(k.tags, std::vector<std::string>{"x"});
  // The recorded text is in the form Text gives, so a list default has its brackets.
  EXPECT_EQ(k.set.Lookup("timeout")->defaultText, "10s");
  EXPECT_EQ(k.set.Lookup("tags")->defaultText, "[x]");
}

TEST(Flags, ParsesEveryFormAndKind) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* flag;
    const char* want;  // the value's text after parsing
  };
  // Results are compared as text, which covers both Set and Text. "0x1f" comes back as 31. The map
  // case gives "a" last but expects it first, since the map sorts its keys, and its value keeps
  // the second =. "-vq" checks q to show that the run goes on after v.
  const Case cases[] = {
      {"long with blank", {"--output", "json"}, "output", "json"},
      {"long with =", {"--output=json"}, "output", "json"},
      {"long with = and empty", {"--output="}, "output", ""},
      {"short with blank", {"-o", "json"}, "output", "json"},
      {"short glued", {"-ojson"}, "output", "json"},
      {"short with =", {"-o=json"}, "output", "json"},
      {"value that looks like a flag", {"--output", "-v"}, "output", "-v"},
      {"bool alone", {"--verbose"}, "verbose", "true"},
      {"bool =false", {"--verbose=false"}, "verbose", "false"},
      {"bool =t", {"--verbose=t"}, "verbose", "true"},
      {"bool =0", {"-v=0"}, "verbose", "false"},
      {"bools combined", {"-vq"}, "quiet", "true"},
      {"bools combined before a value", {"-vqo", "json"}, "output", "json"},
      {"int", {"-l", "42"}, "limit", "42"},
      {"int hex", {"--limit=0x1f"}, "limit", "31"},
      {"int negative", {"--limit=-3"}, "limit", "-3"},
      {"int64", {"--size", "9000000000"}, "size", "9000000000"},
      {"duration", {"--timeout", "1m30s"}, "timeout", "1m30s"},
      {"duration short", {"-t500ms"}, "timeout", "500ms"},
      {"slice replaces the default", {"--tags", "a,b"}, "tags", "[a,b]"},
      {"slice repeats", {"--tags", "a,b", "--tags=c"}, "tags", "[a,b,c]"},
      {"slice with CSV quotes", {"--tags", "a,\"b,c\""}, "tags", "[a,\"b,c\"]"},
      {"slice empty", {"--tags="}, "tags", "[]"},
      {"array does not split", {"-f", "a,b", "-f", "c"}, "file", "[\"a,b\",c]"},
      {"map", {"--labels", "k=v,k2=v2", "--labels", "a=b=c"}, "labels", "[a=b=c,k=v,k2=v2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllKinds k;
    auto rest = k.parse(c.args);
    ASSERT_TRUE(rest) << rest.error().text();
    // Nothing left over means that the flag took its value word and did not leave it as
    // positional.
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(k.text(c.flag), c.want);
    EXPECT_TRUE(k.set.Lookup(c.flag)->changed);
  }
}

TEST(Flags, BoundVariablesGetTheValues) {
  AllKinds k;
  ASSERT_TRUE(k.parse({"-vq", "--limit", "7", "--timeout=2h", "--tags", "a", "--labels", "x=1"}));
  EXPECT_TRUE(k.verbose);
  EXPECT_TRUE(k.quiet);
  EXPECT_EQ(k.limit, 7);
  EXPECT_EQ(k.timeout, 2h);
  EXPECT_EQ(k.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(k.labels, (std::map<std::string, std::string>{{"x", "1"}}));
  // A flag that was not given stays unmarked, although it holds its default.
  EXPECT_FALSE(k.set.Lookup("output")->changed);
}

TEST(Flags, PositionalArgumentsBetweenFlagsAndAfterDoubleDash) {
  AllKinds k;
  // "json" goes to --output and is missing from the result. The lone "-" is positional, "--" is
  // dropped, and after it "-q" is plain text, which is why `quiet` stays false.
  auto rest = k.parse({"a", "-v", "b", "-", "--output", "json", "c", "--", "-q", "--x", ""});
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_EQ(*rest, (std::vector<std::string>{"a", "b", "-", "c", "-q", "--x", ""}));
  EXPECT_TRUE(k.verbose);
  EXPECT_FALSE(k.quiet);
  // A bool never takes the next word as its value.
  rest = k.parse({"--verbose", "false"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::vector<std::string>{"false"});
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // Unknown names are reported without their "=1", and a run is reported from the failing letter
  // on, so "-vx" names -x. 99999999999 would fit 64 bits but is beyond the range of the int behind
  // --limit. In the last case the quote is at offset 1, hence column 2.
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--output"}, "flag needs an argument: --output"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"-vo"}, "flag needs an argument: 'o' in -o"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--timeout", "abc"},
       "invalid argument \"abc\" for \"-t, --timeout\" flag: time: invalid duration \"abc\""},
      {{"--size=x"},
       "invalid argument \"x\" for \"--size\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {{"--limit", "99999999999"},
       "invalid argument \"99999999999\" for \"-l, --limit\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": value out of range"},
      {{"--verbose=yes"},
       "invalid argument \"yes\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax"},
      {{"--labels", "k"},
       "invalid argument \"k\" for \"--labels\" flag: k must be formatted as key=value"},
      {{"--tags", "a\"b"},
       "invalid argument \"a\\\"b\" for \"--tags\" flag: parse error on line 1, column 2: bare \" "
       "in non-quoted-field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    AllKinds k;
    auto rest = k.parse(c.args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().text(), c.want);
  }
}

// A value of several lines (a certificate) is one record: nothing after its first line is
// dropped.
TEST(Flags, ListValuesKeepTheirLineBreaks) {
  AllKinds k;
  // The first tag has a line break in an unquoted field, the second has a break and a comma inside
  // quotes. Only the commas outside quotes separate items.
  ASSERT_TRUE(k.parse({"--tags", "a\nb,\"c\nd,e\"", "--labels", "cert=BEGIN\nbody\nEND,k=v"}));
  EXPECT_EQ(k.tags, (std::vector<std::string>{"a\nb", "c\nd,e"}));
  EXPECT_EQ(k.labels,
            (std::map<std::string, std::string>{{"cert", "BEGIN\nbody\nEND"}, {"k", "v"}}));
}

// Errors name the line of the value they are on; a secret value is never shown.
TEST(Flags, AValueThatDoesNotParse) {
  struct Case {
    std::string value;
    bool secret;
    std::string want;
  } cases[] = {
      {"a\nb\"c", false,
       "invalid argument \"a\\nb\\\"c\" for \"--tags\" flag: parse error on line 2, column 2: "
       "bare \" in non-quoted-field"},
      {"a,\"b\"\nc", false,
       "invalid argument \"a,\\\"b\\\"\\nc\" for \"--tags\" flag: parse error on line 1, column "
       "6: extraneous or missing \" in quoted-field"},
      {"a=1,b=\"2,3\"", true,
       "invalid argument for \"--tags\" flag: parse error on line 1, column 7: bare \" in "
       "non-quoted-field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    AllKinds k;
    k.set.Lookup("tags")->secret = c.secret;
    auto rest = k.parse({"--tags", c.value});
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().text(), c.want);
  }
}

TEST(Flags, DeprecatedFlagWorksWithANotice) {
  AllKinds k;
  ASSERT_TRUE(k.set.MarkDeprecated("name", "use --output instead"));
  ASSERT_TRUE(k.parse({"--name", "x", "--name=y"}));
  EXPECT_EQ(k.name, "y");
  // Two uses give two notices, and the later value wins.
  EXPECT_EQ(k.notices.str(),
            "Flag --name has been deprecated, use --output instead\n"
            "Flag --name has been deprecated, use --output instead\n");
  EXPECT_FALSE(k.set.MarkHidden("none"));
}

TEST(Flags, UsageLines) {
  AllKinds k;
  k.set.MarkHidden("size");
  // Usage is read when help is built, so it can be changed after declaring. This one covers the
  // back quotes and a text of two lines.
  k.set.Lookup("name")->usage = "the `NAME` to use,\nsecond line";
  std::vector<const Flag*> flags(k.flags.begin(), k.flags.end());
  // The widest head is that of --labels with 29 characters, so texts and the continuation line
  // start after 32. Empty defaults and false are not shown.
  EXPECT_EQ(FlagUsages(flags),
            "  -f, --file stringArray        files\n"
            "      --labels stringToString   labels\n"
            "  -l, --limit int               limit (default 5)\n"
            "      --name NAME               the NAME to use,\n"
            "                                second line\n"
            "  -o, --output string           format (default \"text\")\n"
            "  -q, --quiet                   quiet\n"
            "      --tags strings            tags (default [x])\n"
            "  -t, --timeout duration        timeout (default 10s)\n"
            "  -v, --verbose                 verbose\n");
}

// The integer kinds name their width in help, and each refuses what it cannot hold.
TEST(Flags, IntegerKindsByWidth) {
  int plain = 0;
  std::int32_t narrow = 0;
  std::int64_t wide = 0;
  FlagSet set;
  set.IntVar(plain, "plain", 0, 0, "plain");
  set.Int32Var(narrow, "narrow", 0, -1, "narrow");
  set.Int64Var(wide, "wide", 0, 0, "wide");
  std::vector<const Flag*> flags;
  for (const auto& f : set.All()) flags.push_back(f.get());
  EXPECT_EQ(FlagUsages(flags),
            "      --narrow int32   narrow (default -1)\n"
            "      --plain int      plain\n"
            "      --wide int64     wide\n");
  // ParseFlags needs pointers it can write through, while FlagUsages takes const ones, hence the
  // second list.
  std::vector<Flag*> all;
  for (const auto& f : set.All()) all.push_back(f.get());
  std::ostringstream notices;
  // -2147483648 is the lowest value 32 bits hold; its magnitude is one more than the highest
  // positive value, so 2147483648 without the sign is refused below.
  ASSERT_TRUE(ParseFlags(all, std::vector<std::string>{"--narrow=-2147483648", "--wide=9000000000"},
                         notices));
  EXPECT_EQ(narrow, -2147483648);
  EXPECT_EQ(wide, 9000000000);
  EXPECT_FALSE(ParseFlags(all, std::vector<std::string>{"--narrow=2147483648"}, notices));
}

TEST(Flags, ValueWordsOfAFlag) {
  AllKinds k;
  // Only a flag that needs a value and has none in its own word takes the next one. Unknown flags
  // and plain words give 0.
  EXPECT_EQ(flagValueWords(k.flags, "--output"), 1);
  EXPECT_EQ(flagValueWords(k.flags, "--output=x"), 0);
  EXPECT_EQ(flagValueWords(k.flags, "--verbose"), 0);
  EXPECT_EQ(flagValueWords(k.flags, "-vo"), 1);
  EXPECT_EQ(flagValueWords(k.flags, "-ojson"), 0);
  EXPECT_EQ(flagValueWords(k.flags, "--unknown"), 0);
  EXPECT_EQ(flagValueWords(k.flags, "word"), 0);
}

TEST(Flags, Quote) {
  // The control character comes out as a hex escape, while the letters outside ASCII below stay
  // readable.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(Quote("grüß"), "\"grüß\"");
}

}  // namespace
}  // namespace cmdline
