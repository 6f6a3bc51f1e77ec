/*
 * Checks how a table formatter lays out rows and how the age, duration and sync texts read. The
 * TableTest cases build a TableFormatter column by column, print rows through the fixture's write
 * and compare the text down to trailing spaces. A column is as wide as its longest cell or header
 * plus a gap of three, unless it is fixed. Modifiers act on the column added last, so their place
 * in the chain matters.
 */
#include "cli/internal/printer/table.h"

#include <gtest/gtest.h>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"

namespace tovra::printer {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// An unset flag is a third state beside true and false. The default initializers allow short rows:
// {"a"} leaves flag unset and marked false.
struct Row {
  std::string name{};
  std::optional<bool> flag{};
  bool marked = false;
};

struct TableTest : ::testing::Test {
  std::ostringstream out;
  TextPrinter w{"", out, testing::fixedNow};

  std::string write(const TableFormatter<Row>& t, const std::vector<Row>& rows) {
    std::vector<const Row*> ptrs;
    // The loop variable must be a reference, since the address of a per-pass copy would dangle
    // once the pass ends.
    for (const Row& r : rows) ptrs.push_back(&r);
    // Drops the text of an earlier call, so one test can print several times.
    out.str("");
    auto result = t.write(w, ptrs);
    EXPECT_TRUE(result) << result.error().text();
    return out.str();
  }
};

TEST_F(TableTest, ConditionalColumnsNeedOneRowThatWantsThem) {
  TableFormatter<Row> t;
  t.col("NAME", [](const Row& r) { return r.name; })
      .col("MARK", [](const Row& r) -> Cell { return r.marked ? Cell("yes") : Cell::none(); })
      .withDefault("-")
      .includeIf([](const Row& r) { return r.marked; });
  // With no rows, nothing satisfies includeIf and MARK goes, header included. One marked row in
  // the third call brings the column back for the others too, whose none cells then print the
  // default "-".
  EXPECT_TEXT(write(t, {}), "NAME   \n");
  EXPECT_TEXT(write(t, {{"a"}, {"bb"}}), "NAME   \na      \nbb     \n");
  EXPECT_TEXT(write(t, {{"a"}, {"bb"}, {"ccc", {}, true}}),
              "NAME   MARK   \n"
              "a      -      \n"
              "bb     -      \n"
              "ccc    yes    \n");
}

TEST_F(TableTest, AFixedColumnRunsIntoTheNext) {
  TableFormatter<Row> t;
  t.col(" ", [](const Row& r) { return r.marked ? "*" : " "; })
      .isFixed()
      .col("NAME", [](const Row& r) { return r.name; })
      .col("X", [](const Row&) { return "x"; });
  EXPECT_TEXT(write(t, {{"shop", {}, true}, {"cart"}}),
              " NAME   X   \n"
              "*shop   x   \n"
              " cart   x   \n");
}

TEST_F(TableTest, BooleansAbsentCellsAndDefaults) {
  TableFormatter<Row> t;
  // Under asBool a none cell reads "false", while an absent one stays blank. In LIST, none and an
  // empty vector both print as blank, and the default that follows commaSeparatedString does not
  // appear.
  t.col("FLAG",
        [](const Row& r) -> Cell {
          if (r.name == "absent") return Cell::absent();
          if (!r.flag) return Cell::none();
          return *r.flag;
        })
      .asBool()
      .col("LIST",
           [](const Row& r) -> Cell {
             if (r.name == "none") return Cell::none();
             if (r.name == "empty") return std::vector<std::string>{};
             return std::vector<std::string>{"a", "b"};
           })
      .commaSeparatedString()
      .withDefault("unused");
  EXPECT_TEXT(write(t, {{"x", true}, {"none"}, {"absent"}, {"empty", false}}),
              "FLAG    LIST   \n"
              "true    a,b    \n"
              "false          \n"
              "        a,b    \n"
              "false          \n");
}

TEST_F(TableTest, FormattersChainInOrder) {
  TableFormatter<Row> t;
  // Each formatter gets the result of the one before it: "a" becomes "a!", then "<a!>". The other
  // order would give "<a>!".
  t.col("V", [](const Row& r) { return r.name; })
      .withStringFormatter([](const std::string& s, TextPrinter&) { return s + "!"; })
      .withStringFormatter([](const std::string& s, TextPrinter&) { return "<" + s + ">"; })
      .col("N", [](const Row&) { return 1.5; })
      .col("I", [](const Row&) { return std::int32_t{-7}; });
  EXPECT_TEXT(write(t, {{"a"}}), "V      N      I    \n<a!>   1.50   -7   \n");
}

TEST_F(TableTest, TruncateCountsBytesAndKeepsCharactersWhole) {
  TableFormatter<Row> t;
  t.col("D", [](const Row& r) { return r.name; }).truncateAt(50);
  std::string fifty(50, 'd');
  std::string out = write(t, {{fifty}, {fifty + "e"}, {std::string(47, 'x') + "\u00e9\u00e9"}});
  // Exactly 50 bytes stay uncut. The three spaces also pin the width to characters: the ellipsis
  // takes three bytes, so a width in bytes would be 52 and leave five spaces here.
  EXPECT_NE(out.find(fifty + "   \n"), std::string::npos);
  EXPECT_NE(out.find(std::string(49, 'd') + "\u2026"), std::string::npos);
  // 47 bytes and a two-byte character make 49 bytes: the second é would be
  // split, so it goes whole.
  EXPECT_NE(out.find(std::string(47, 'x') + "\u00e9\u2026"), std::string::npos) << out;
}

TEST_F(TableTest, SortIsStableAndReordersOnlyThePrintedRows) {
  TableFormatter<Row> t;
  t.col("NAME", [](const Row& r) { return r.name; }).col("N", [](const Row& r) {
    return r.flag.value_or(false);
  });
  // Only names are compared, so the two "b" rows tie and must stay true before false. Bytewise
  // order puts "B" ahead of "a".
  t.sortBy([](const Row& a, const Row& b) { return a.name < b.name; });
  EXPECT_TEXT(write(t, {{"b", true}, {"a"}, {"b", false}, {"B"}}),
              "NAME   N       \n"
              "B      false   \n"
              "a      false   \n"
              "b      true    \n"
              "b      false   \n");
}

// Below ten of the leading unit a second unit follows, as in "9d23h"; from ten on it stands alone,
// as in "10d". A year is 365 days, so 400 days give "1y35d". The cap of 2^63 nanoseconds is about
// 9.22e9 seconds, or 292 such years.
TEST(Age, RulesOfTheAgeText) {
  struct Case {
    std::chrono::seconds ago;
    std::string want;
  } cases[] = {
      {hours(24 * 400), "1y35d"},
      {hours(24 * 3 + 4), "3d4h"},
      {-(hours(2) + minutes(30)), "2h30m from now"},
      {seconds(75), "1m15s"},
      {seconds(5), "5s"},
      {hours(24 * 9 + 23), "9d23h"},
      {hours(24 * 10), "10d"},
      {hours(24 * 3650), "10y"},
      {hours(24 * 364), "364d"},
      {seconds(0), "0s"},
      {seconds(-30), "30s from now"},
      {minutes(12), "12m"},
      {hours(12), "12h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(timeAsAge(testing::fixedNow(), testing::fixedNow() - c.ago), c.want);
  }
  // A timestamp's nanoseconds play no part.
  auto s = std::chrono::duration_cast<seconds>(testing::ago(seconds(75)).time_since_epoch());
  EXPECT_EQ(ageOfSeconds(testing::fixedNow(), s.count()), "1m15s");
  // Ages that overflow nanoseconds saturate rather than wrap.
  EXPECT_EQ(ageOfSeconds(testing::fixedNow(), TimePoint::kZeroSeconds), "292y");
}

// One second below zero still counts as "0s", five do not. Seconds run on past a minute ("119s"),
// and a zero remainder is dropped, so 72 hours are "3d". The largest case divides by 31,536,000
// seconds a year to 2026.
TEST(HumanDuration, TheServiceAgeForm) {
  struct Case {
    std::chrono::seconds d;
    std::string want;
  } cases[] = {
      {seconds(-5), "<invalid>"},
      {seconds(-1), "0s"},
      {seconds(90), "90s"},
      {seconds(119), "119s"},
      {seconds(150), "2m30s"},
      {minutes(5), "5m"},
      {minutes(150), "150m"},
      {hours(3) + minutes(20), "3h20m"},
      {hours(5), "5h"},
      {hours(30), "30h"},
      {hours(50), "2d2h"},
      {hours(72), "3d"},
      {hours(24 * 200), "200d"},
      {hours(24 * 800), "2y70d"},
      {hours(24 * 730), "2y"},
      {hours(24 * 365 * 9), "9y"},
      // An unset timestamp (year 1) seen from today: beyond the range of nanoseconds.
      {seconds(63'900'000'000), "2026y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HumanDuration(c.d), c.want);
  }
}

v1::TovraSecret syncedSecret(std::vector<v1::RegionSyncStatus> regions) {
  v1::TovraSecret s;
  s.status.resourceSyncStatus = v1::ResourceSyncStatus{.regions = std::move(regions)};
  return s;
}

TEST(SyncStatus, TextsAndPredicate) {
  v1::TovraSecret plain;
  v1::TovraSecret regional;
  regional.spec.resourceSync = v1::ResourceSync{.mode = "regional"};
  v1::TovraSecret annotated;
  annotated.objectMeta.annotations["multi-region-sync.tovra.io/updated-by"] = "eu-1";
  v1::TovraSecret ok = syncedSecret({{.name = "eu", .lastSyncStatus = true}});
  // The regions "us" and "ap" leave lastSyncStatus unset and count as failed, while "eu" is not
  // listed. The full text is cut to 50 characters: 12 for "Not synced (", 4 for "us: ", 30 for the
  // reason, 3 for ", a", then the ellipsis, which also takes the closing parenthesis.
  v1::TovraSecret failing = syncedSecret({{.name = "eu", .lastSyncStatus = true},
                                          {.name = "us", .reason = std::string(30, 'r')},
                                          {.name = "ap", .reason = "quota exceeded"}});
  struct Case {
    const v1::TovraSecret* s;
    bool takesPart;
    std::string text;
  } cases[] = {
      {&plain, false, ""},
      {&regional, true, "Regional"},
      {&annotated, true, "Synced from eu-1"},
      {&ok, true, "Synced"},
      {&failing, true, "Not synced (us: " + std::string(30, 'r') + ", a\u2026"},
      {nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cell cell = Cell::Resource(c.s);
    EXPECT_EQ(takesPartInSync(cell), c.takesPart);
    EXPECT_EQ(syncStatusText(cell), c.text);
  }
}

}  // namespace
}  // namespace tovra::printer
