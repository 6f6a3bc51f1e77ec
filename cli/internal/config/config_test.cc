/*
 * Runs the Config store against real files in a fresh temporary folder and compares the exact text
 * written, the file modes and the error messages. The fixture replaces the clock and the
 * environment through Options, while `open()` builds a new store on the same two paths, so a
 * second `open()` shows what the first store really saved. The lambdas read the fixture's `clock`
 * and `env` at every call, so changing those acts on a store already open; changing `configPath`
 * or `cachePath` acts only on the next `open()`. Other tests call the document and file helpers
 * directly: the number matcher, `replaceFile` and `initConfigFile`.
 */
#include "cli/internal/config/config.h"

#include "cli/internal/config/documents.h"
#include "cli/internal/config/files.h"

#include "tests/support/missing_part.h"
#include "tovra/projects/v1alpha/projects.pb.h"

#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tovra::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Builds a UTC instant from calendar fields: the date gives a day count and the rest is added to
// it. The last argument is in nanoseconds, so 123400000 is the .1234 in 14:07:09.1234. The cast
// brings the sum to the precision of Time.
Time at(int y, unsigned m, unsigned d, int h, int min, int s, long ns = 0) {
  return time_point_cast<Time::duration>(sys_days(year(y) / month(m) / day(d)) + hours(h) +
                                         minutes(min) + seconds(s) + nanoseconds(ns));
}

// GoogleTest makes a new fixture object for each test, so a clock or environment changed by one
// test is back at its starting value in the next.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A calendar day added in a zone with daylight saving can be 23 or 25 hours long; in UTC it is
    // 24, which the expected dates rely on. tzset makes the C library take up the new zone at
    // once.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/tovra-config-XXXXXX";
    dir = mkdtemp(tmpl);
    // The .tovra folder is not made here. Either the store creates it, which the first-run test
    // checks, or `write()` does when a test needs a file beforehand.
    configPath = dir + "/.tovra/config.yaml";
    cachePath = dir + "/.tovra/cache.yaml";
  }
  void TearDown() override { fs::remove_all(dir); }

  base::Result<Config> open(const std::string& contextOverride = "") {
    Options o;
    // The store keeps this function, and it points back at the fixture, so a store must not
    // outlive the test that opened it.
    o.now = [this] { return clock; };
    // Looks only in the fixture's map, so variables set in the shell that runs the tests have no
    // effect. An absent name gives an empty string, as Options asks.
    o.getenv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    return Config::New(configPath, cachePath, contextOverride, o);
  }

  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so a following `open()` reads the whole text. Earlier content is cut off, but the mode
    // of an existing file stays, which the permission test uses.
    std::ofstream(path) << text;
  }
  // A file that cannot be opened gives an empty string, just like an empty file. Where existence
  // matters, a test also calls `mode()`, whose stat fails for a missing file.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Masks off the file type and keeps the permission bits: a regular file's 0100600 becomes
    // 0600. Because stat follows links, a symlink would report its target's mode.
    return st.st_mode & 07777;
  }
  // The text expected of a saved cache around the given context list. The argument follows
  // "contexts:" directly, so it starts with a line break and the entries, or is " []". The fixed
  // date is the fixture's starting clock, which the store takes when the file gave no usable date;
  // it fits only tests that leave the clock alone.
  std::string cacheText(const std::string& contexts) {
    return "command-version: " + std::string(CommandVersion) + "\ncontexts:" + contexts +
           "\ncheck-expiration-date: 2024-03-05T14:07:09.1234Z\n";
  }

  std::string dir, configPath, cachePath;
  // The fraction of a second is there on purpose: dates that keep it end in .1234Z, while expiries
  // stored in whole seconds lose it, so the two kinds of rounding can be told apart.
  Time clock = at(2024, 3, 5, 14, 7, 9, 123400000);
  std::map<std::string, std::string> env;
};

TEST_F(ConfigTest, FirstRunCreatesEmptyFilesAndWritesNothingMore) {
  auto c = open();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Version(), "v1");
  EXPECT_EQ(c->CurrentContext(), "default");
  EXPECT_EQ(c->ListContexts(), std::vector<std::string>{"default"});
  // With no date in the file the next update check is due now. The "default" context above is
  // likewise only in memory, as both files are still empty at the end.
  EXPECT_EQ(c->VersionCheckExpireDate(), clock);
  EXPECT_EQ(mode(dir + "/.tovra"), 0755u);
  EXPECT_EQ(mode(configPath), 0600u);
  EXPECT_EQ(mode(cachePath), 0600u);
  EXPECT_EQ(read(configPath), "");
  EXPECT_EQ(read(cachePath), "");
}

TEST_F(ConfigTest, FilesAreWrittenWholeWithEveryKey) {
  auto c = open();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->SetProject("p1"));
  ASSERT_TRUE(c->SaveHost("", true));
  // "zeta" is set before "alpha" but expected after it, since the values are kept in a sorted map.
  // Its value is text that YAML would read as a boolean, so it has to come out quoted.
  ASSERT_TRUE(c->SetConfig("zeta", "true"));
  ASSERT_TRUE(c->SetConfig("alpha", "a: b"));
  ASSERT_TRUE(c->UpdateVersionCheckExpireDate());
  // The 999 nanoseconds must vanish: token expiries are stored in whole seconds. The project entry
  // below goes through another path and keeps its fraction, with trailing zeros dropped: 120000000
  // ns is written as .12.
  ASSERT_TRUE(c->SaveAccessToken("tok", at(2024, 3, 5, 15, 0, 0, 999)));
  CachedProject p{"id1", "", "shop", "", "", at(2024, 3, 15, 14, 7, 9, 120000000)};
  ASSERT_TRUE(c->UpdateProjectCache({p}));
  EXPECT_EQ(read(configPath),
            "version: v1\n"
            "contexts:\n"
            "  - name: default\n"
            "    values:\n"
            "      alpha: \"a: b\"\n"
            "      api-server-host: \"\"\n"
            "      api-server-insecure: \"true\"\n"
            "      project: p1\n"
            "      zeta: \"true\"\n"
            "current-context: default\n");
  EXPECT_EQ(read(cachePath), "command-version: " + std::string(CommandVersion) +
                                 "\n"
                                 "contexts:\n"
                                 "  - name: default\n"
                                 "    values:\n"
                                 "      access-token: tok\n"
                                 "      access-token-expiry: \"2024-03-05T15:00:00Z\"\n"
                                 "    project-cache:\n"
                                 "      - id: id1\n"
                                 "        owner-id: \"\"\n"
                                 "        friendly-name: shop\n"
                                 "        owner-friendly-name: \"\"\n"
                                 "        owner-type: \"\"\n"
                                 "        expire-date: 2024-03-15T14:07:09.12Z\n"
                                 "    organization-cache: []\n"
                                 "check-expiration-date: 2024-03-06T14:07:09.1234Z\n");

  // A second store sees only the files, so these comparisons cover reading as well as writing. The
  // token's expiry comes back as 15:00:00 sharp, without the nanoseconds it was saved with.
  auto again = open();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ListConfig(), c->ListConfig());
  EXPECT_EQ(again->GetProjectCache(), std::vector<CachedProject>{p});
  EXPECT_EQ(again->GetAccessToken().token, "tok");
  EXPECT_EQ(again->GetAccessToken().expiry, at(2024, 3, 5, 15, 0, 0));
  EXPECT_EQ(again->VersionCheckExpireDate(), at(2024, 3, 6, 14, 7, 9, 123400000));
}

TEST_F(ConfigTest, TextThatLooksLikeOtherTypesReadsBackAsText) {
  auto c = open();
  ASSERT_TRUE(c);
  // Written without quotes, many of these would come back as null, a boolean, a number or a date,
  // or would be taken for YAML syntax such as a comment, an alias or a flow mapping. The rest are
  // harmless look-alikes that must survive too.
  const char* values[] = {"~",    "null", "Yes",        "off",   "12",       "-1.5e3",
                          "0x1F", "1:30", "2024-01-01", ".inf",  "2.0.61",   "#x",
                          " x ",  "a\nb", "'q'",        "\"d\"", "{a: b}",   "- x",
                          "é",    "*ref", "&anchor",    "!tag",  "%percent", "@at",
                          "a:b",  "x:",   "/p/q",       ".h",    "a=b+c@d~", "NULL"};
  // The value also forms part of its key, so awkward characters are tried in key position as well.
  // The "k" in front keeps the key from looking like a number or null: the key k12 stays plain
  // while its value "12" is quoted.
  for (const char* v : values) ASSERT_TRUE(c->SetConfig(std::string("k") + v, v));
  auto again = open();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ListConfig(), c->ListConfig());
  std::string text = read(configPath);
  for (const char* quoted : {"k~: \"~\"\n", "k12: \"12\"\n", "k2024-01-01: \"2024-01-01\"\n"})
    EXPECT_NE(text.find(quoted), std::string::npos) << quoted;
  // Two dots make this no number, so a version string needs no quotes.
  EXPECT_NE(text.find("k2.0.61: 2.0.61\n"), std::string::npos);
  for (const char* plain : {"ka:b: a:b\n", "k/p/q: /p/q\n", "ka=b+c@d~: a=b+c@d~\n"})
    EXPECT_NE(text.find(plain), std::string::npos) << plain;
  // A colon at the end of plain text would read as the mark after a key, so both key and value are
  // quoted here, whereas the colon inside "a:b" is harmless.
  EXPECT_NE(text.find("\"kx:\": \"x:\"\n"), std::string::npos) << text;
}

// The hand-written matcher against the pattern it stands for, over every short text made of
// the characters that matter to the pattern and the dates around its edges.
TEST(LooksLikeNumberOrTime, AgreesWithThePattern) {
  // FullMatch ties the pattern to both ends of the text. In RE2 the dot does not match a line
  // break by default, so "2024-1-1x" matches the date branch and "2024-1-1" followed by a line
  // break does not; the matcher has to agree on that too.
  const re2::RE2 pattern(
      "[-+]?(\\.[0-9_]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?0[xX][0-9a-fA-F_]+|[-+]?0[oObB][0-9_]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*");
  std::vector<std::string> texts = {
      "",       ".inf",  "-.Inf", "+.INF", ".nan",         "+.nan",  ".NaN",   "0x1F",
      "-0b101", "0o17",  "0O",    "1:30",  "190:20:30.15", "1:60",   "1:5:59", "6.02e+23",
      "1e5",    ".5e-3", "1_000", "0x",    "12:",          "2.0.61", "1.e5",   "1:2e5",
      "0xG",    "+",     "-.",    ".",     "1::2"};
  // The shortest date has eight characters, more than the generated texts below reach, so dates
  // are built by hand: 10 stems with 5 tails give 50 texts. The stems step over each limit in
  // turn, such as a three-digit month, a missing day or a year of three or five digits.
  for (std::string date : {"2024-1-1", "2024-01-1", "2024-1-01", "2024-01-01", "2024-001-1",
                           "2024-1-", "2024--1", "20245-1-1", "202-1-1", "2024-1-1x1"})
    for (std::string tail : {"", "x", "\n", "T10:00:00Z", "1\n2"}) texts.push_back(date + tail);
  // 6 and 9 stand for digits that cannot begin the two-digit groups after a colon, 0 for one that
  // can; a, b and e are hex digits, and b and x also follow 0 as prefixes. With 14 characters and
  // lengths 1 to 5 this gives 14 + 196 + 2744 + 38416 + 537824 = 579194 texts.
  const std::string alphabet = "069_.:-+eExba\n";
  std::vector<std::string> level = {""};
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> next;
    for (const std::string& t : level)
      for (char c : alphabet) next.push_back(t + c);
    // The finished level is copied into the list before it becomes the base of the next one;
    // moving it first would leave nothing to extend.
    texts.insert(texts.end(), next.begin(), next.end());
    level = std::move(next);
  }
  // ASSERT stops at the first disagreement; going on could print hundreds of thousands of
  // failures.
  for (const std::string& t : texts)
    ASSERT_EQ(looksLikeNumberOrTime(t), re2::RE2::FullMatch(t, pattern)) << '"' << t << '"';
}

TEST_F(ConfigTest, EmptyDocumentsKeepTheirShape) {
  write(configPath, "version: v1\ncontexts:\n  - name: a\ncurrent-context: a\n");
  auto c = open();
  ASSERT_TRUE(c) << c.error().text();
  // "a" is the current context, so deleting it leaves it in both files with nothing in it. The
  // cache file, empty until now, gets an entry for it because it is selected. Empty maps and lists
  // are written as {} and [] and not left out.
  ASSERT_TRUE(c->DeleteContext("a"));
  EXPECT_EQ(read(configPath),
            "version: v1\ncontexts:\n  - name: a\n    values: {}\ncurrent-context: a\n");
  EXPECT_EQ(read(cachePath), cacheText(R"(
  - name: a
    values: {}
    project-cache: []
    organization-cache: [])"));
}

TEST_F(ConfigTest, ConfigurationFileErrors) {
  struct Case {
    const char* name;
    const char* text;
    // A std::string because several messages contain the path, which differs in each run. An empty
    // version is an error here, although a file with no version key at all loads, as other tests
    // show.
    std::string want;
  } cases[] = {
      {"another version", "version: v2\n", "unsupported config version \"v2\""},
      {"an empty version", "version: \"\"\n", "unsupported config version \"\""},
      {"version with a quote", "version: 'a\"b'\n", "unsupported config version \"a\\\"b\""},
      {"not yaml", "contexts: [a\n",
       "unable to parse config: " + configPath +
           ": line 2, column 1: end of sequence flow not found"},
      {"contexts of the wrong kind", "contexts: many\n",
       "unable to parse config: " + configPath +
           ": line 1, column 11: expected a sequence, found text"},
      {"values of the wrong kind", "contexts:\n  - name: a\n    values: [x]\n",
       "unable to parse config: " + configPath +
           ": line 3, column 13: expected a mapping, found a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(configPath, c.text);
    auto conf = open();
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().text(), c.want);
    // Loading can rewrite the configuration file, as it does for v1alpha, so a refused file is
    // checked to be untouched: what the user wrote must survive an error.
    EXPECT_EQ(read(configPath), c.text) << "the file must stay as it was";
  }
}

TEST_F(ConfigTest, FileAccessErrors) {
  // A regular file used as a folder makes stat fail with "not a directory", a different case from
  // a file that is merely absent and would be created.
  write(dir + "/plain", "x");
  struct Case {
    std::string configPath;
    // Only the beginning is compared, since some messages end with the system's own reason. The
    // /proc paths are used because nothing can be created there, even by root.
    std::string wantPrefix;
  } cases[] = {
      {dir + "/plain/config.yaml", "error attempting to access " + dir +
                                       "/plain/config.yaml: stat " + dir +
                                       "/plain/config.yaml: not a directory"},
      {"/proc/tovra-test/config.yaml",
       "unable to create parent directories for file path /proc/tovra-test/config.yaml: mkdir "
       "/proc/tovra-test: "},
      {"/proc/tovra-test.yaml", "unable to create file /proc/tovra-test.yaml: open "},
      {dir, "unable to read config file " + dir + ": read " + dir +
                ": not a regular file but a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configPath);
    configPath = c.configPath;
    auto conf = open();
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().text().substr(0, c.wantPrefix.size()), c.wantPrefix);
  }
}

TEST_F(ConfigTest, V1alphaIsMigratedAtLoad) {
  write(configPath,
        "version: v1alpha\n"
        "contexts:\n"
        "  - name: default\n"
        "    values:\n"
        "      access-token: secret\n"
        "      kubernetes-token-expiry: x\n"
        "      project: p1\n"
        "      p1-Region: eu\n"
        "      -Region: x\n"
        "      p1-region: kept\n"
        "  - name: other\n"
        "    values:\n"
        "      system-roles-token: secret\n"
        "current-context: other\n");
  // No setter is called, so the changed file below comes from loading alone. Token keys go from
  // both contexts, not just the selected one. Where p1-Region and p1-region are both present, the
  // lower-case key stays with its own value, and -Region, which has no project in front, is
  // dropped.
  auto c = open();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Version(), "v1");
  EXPECT_EQ(read(configPath),
            "version: v1\n"
            "contexts:\n"
            "  - name: default\n"
            "    values:\n"
            "      p1-region: kept\n"
            "      project: p1\n"
            "  - name: other\n"
            "    values: {}\n"
            "current-context: other\n");
}

TEST_F(ConfigTest, SelectingContexts) {
  write(configPath,
        "version: v1\n"
        "unknown: ignored\n"
        "contexts:\n"
        "  - name: a\n"
        "    values: {project: first}\n"
        "  - ~\n"
        "  - name: a\n"
        "    values: {project: second, empty: ~}\n"
        "current-context: a\n");
  auto c = open();
  ASSERT_TRUE(c) << c.error().text();
  // Of two contexts with the same name the last one is used, though both stay in the list. The
  // null entry between them is skipped, and the null value of "empty" reads as an empty string
  // under a key that still exists.
  EXPECT_EQ(c->GetProjectID(), "second");
  EXPECT_EQ(c->ListContexts(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(c->ListConfig(), (ValueMap{{"empty", ""}, {"project", "second"}}));

  std::string before = read(configPath);
  // Selecting an unknown context by override adds it in memory only. Both files stay as they were
  // until SetProject saves, and then the new context is written with its value.
  auto other = open("elsewhere");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->CurrentContext(), "elsewhere");
  EXPECT_EQ(other->GetProjectID(), "");
  EXPECT_EQ(other->ListContexts(), (std::vector<std::string>{"a", "a", "elsewhere"}));
  EXPECT_EQ(read(configPath), before);
  EXPECT_EQ(read(cachePath), "");
  ASSERT_TRUE(other->SetProject("p9"));
  EXPECT_NE(read(configPath).find("  - name: elsewhere\n    values:\n      project: p9\n"),
            std::string::npos);
}

TEST_F(ConfigTest, UseContext) {
  auto c = open();
  ASSERT_TRUE(c);
  // The refusal must come before anything changes, hence the checks that the file is still empty
  // and the old context still selected.
  auto refused = c->UseContext("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "context name must not be empty");
  EXPECT_EQ(read(configPath), "");
  EXPECT_EQ(c->CurrentContext(), "default");

  ASSERT_TRUE(c->UseContext("work"));
  EXPECT_EQ(c->CurrentContext(), "work");
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CurrentContext(), "work");

  auto overridden = open("fixed");
  ASSERT_TRUE(overridden);
  ASSERT_TRUE(overridden->UseContext("work2"));
  // UseContext succeeds, but the override given at opening still decides which context this store
  // works on.
  EXPECT_EQ(overridden->CurrentContext(), "fixed");
}

TEST_F(ConfigTest, CacheFileIsForgivingAndVersioned) {
  std::string current = "command-version: " + std::string(CommandVersion) + "\n";
  // The heading "contexts:" with its line break is exactly 10 characters. A case below cuts it off
  // with substr(10) to append this entry to a list that begins with bad ones.
  std::string ctx = "contexts:\n  - name: default\n    values: {grafana-hostname: g}\n";
  struct Case {
    const char* name;
    std::string text;
    std::string wantGrafana;
  } cases[] = {
      {"current version", current + ctx, "g"},
      {"no version", ctx, "g"},
      {"another version", "command-version: 0.0.1\n" + ctx, ""},
      {"a part of the wrong kind", ctx + "check-expiration-date: [1]\n", "g"},
      {"a bad entry among good ones", "contexts:\n  - 3\n  - ~\n" + ctx.substr(10), "g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(cachePath, c.text);
    auto conf = open();
    ASSERT_TRUE(conf) << conf.error().text();
    EXPECT_EQ(conf->GetGrafanaHostname(), c.wantGrafana);
    // None of the texts has a usable date: it is absent or of the wrong kind. In each case the
    // date falls back to now while the readable contexts are kept.
    EXPECT_EQ(conf->VersionCheckExpireDate(), clock);
  }

  // Another version drops the entire cache, so neither the hostname nor the "old" context may
  // return in the saved file, which then carries the current version.
  write(cachePath, "command-version: 0.0.1\n" + ctx + "  - name: old\n");
  auto conf = open();
  ASSERT_TRUE(conf);
  ASSERT_TRUE(conf->SaveAccessToken("t", at(2024, 3, 5, 15, 0, 0)));
  EXPECT_EQ(read(cachePath), cacheText(R"(
  - name: default
    values:
      access-token: t
      access-token-expiry: "2024-03-05T15:00:00Z"
    project-cache: []
    organization-cache: [])"));
}

// A user may name any file as the cache: one that holds no cache is read as an empty cache,
// kept in memory for the run, and never written.
TEST_F(ConfigTest, ACacheFileThatIsNoCacheIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantReason;
  } cases[] = {
      {"notes", "Call Ann on Monday.\nBuy milk.\n", "line 1: text, not a mapping"},
      {"a configuration file", "version: v1\ncontexts: []\ncurrent-context: default\n",
       "line 1: a key that no cache has"},
      {"a list", "- a\n- b\n", "line 1: a sequence, not a mapping"},
      {"not yaml", "contexts:\n  - [\n", "line 3, column 1: end of sequence flow not found"},
      {"larger than a cache", std::string(kMaxConfigFile + 1, 'x'),
       "read " + cachePath + ": larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(cachePath, c.text);
    auto conf = open();
    ASSERT_TRUE(conf) << conf.error().text();
    EXPECT_EQ(conf->CacheLeftAlone(), "the cache file " + cachePath +
                                          " does not read as a cache (" + c.wantReason +
                                          "): it is left as it is, and this run keeps its cache "
                                          "in memory");
    // The save reports success although nothing reaches the file: the token lives in memory for
    // this run, so the user is not stopped by a wrong cache path.
    ASSERT_TRUE(conf->SaveAccessToken("t", at(2024, 3, 5, 15, 0, 0)));
    EXPECT_EQ(conf->GetAccessToken().token, "t");
    // Written as a plain comparison so that a failure does not print a text of more than 4 MiB,
    // which one of the cases has.
    EXPECT_TRUE(read(cachePath) == c.text) << "the file must stay as it was";
  }

  // What reads as a cache is one, and is saved over.
  for (std::string text :
       std::vector<std::string>{"", "# nothing yet\n", cacheText(" []"), "contexts: []\n"}) {
    SCOPED_TRACE(text);
    write(cachePath, text);
    auto conf = open();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->CacheLeftAlone(), "");
    ASSERT_TRUE(conf->SaveAccessToken("t", at(2024, 3, 5, 15, 0, 0)));
    EXPECT_NE(read(cachePath).find("access-token: t"), std::string::npos);
  }
}

// What is at the path of either file and is no regular file is never replaced by one: a
// character device (/dev/null, the usual way to ask for no file) is read but never written,
// anything else is refused by name, and a FIFO is not waited on.
TEST_F(ConfigTest, FilesThatAreNoRegularFileAreNeverReplaced) {
  enum Kind { kCharacterDevice, kBlockDevice, kFIFO, kSocket, kDirectory };
  struct Case {
    const char* name;
    Kind kind;
    mode_t type;
    // How the error message names the kind of file. Empty for the character device, which is not
    // refused and so has no message to compare.
    std::string_view what;
  } cases[] = {
      {"a character device", kCharacterDevice, S_IFCHR, ""},
      {"a block device", kBlockDevice, S_IFBLK, "a block device"},
      {"a FIFO", kFIFO, S_IFIFO, "a FIFO"},
      {"a socket", kSocket, S_IFSOCK, "a socket"},
      {"a directory", kDirectory, S_IFDIR, "a directory"},
  };
  // Puts a file of the wanted kind at the path and tells whether that worked. It fails on a path
  // already taken, so the loop removes the folder before each call. Making device nodes needs the
  // right to do so, CAP_MKNOD on Linux.
  auto make = [](const std::string& path, Kind kind) {
    fs::create_directories(fs::path(path).parent_path());
    switch (kind) {
      case kCharacterDevice:  // the numbers of /dev/null
        return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
      case kBlockDevice:  // those of the first loop device, never opened here
        return mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
      case kFIFO:
        return mkfifo(path.c_str(), 0600) == 0;
      case kSocket: {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // Binding creates the socket's file, which stays after the descriptor is closed; only that
        // file is of interest here.
        bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        return bound;
      }
      case kDirectory:
        return mkdir(path.c_str(), 0700) == 0;
    }
    return false;
  };
  // Gives 0 for a missing file, which equals none of the types in the table, so a file removed by
  // a save is noticed as well as one replaced.
  auto typeOf = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir + "/.tovra");
    // Short names: a socket's path has room for about a hundred bytes.
    cachePath = dir + "/.tovra/k";
    configPath = dir + "/.tovra/c";
    ASSERT_TRUE(make(cachePath, c.kind)) << strerror(errno);
    auto conf = open();
    ASSERT_TRUE(conf) << conf.error().text();
    // The explanation for a cache left alone is for regular files only. Here loading passes
    // without a word, and the trouble shows when a save is tried.
    EXPECT_EQ(conf->CacheLeftAlone(), "");
    auto saved = conf->SaveAccessToken("t", at(2024, 3, 5, 15, 0, 0));
    if (c.kind == kCharacterDevice) {
      EXPECT_TRUE(saved) << saved.error().text();
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), "unable to save config: write " + cachePath +
                                          ": not a regular file but " + std::string(c.what));
    }
    EXPECT_EQ(typeOf(cachePath), c.type);

    // The second half puts the same kind of file at the configuration path, starting from an empty
    // folder. The result differs from the cache: the configuration has to be read, so opening
    // itself fails and no save is reached.
    fs::remove_all(dir + "/.tovra");
    ASSERT_TRUE(make(configPath, c.kind)) << strerror(errno);
    conf = open();
    if (c.kind == kCharacterDevice) {
      ASSERT_TRUE(conf) << conf.error().text();
      // The save succeeds on the null device, and the value is then found in memory only.
      EXPECT_TRUE(conf->SetProject("p"));
      EXPECT_EQ(conf->GetProjectID(), "p");
    } else {
      ASSERT_FALSE(conf);
      EXPECT_EQ(conf.error().text(), "unable to read config file " + configPath + ": read " +
                                         configPath + ": not a regular file but " +
                                         std::string(c.what));
    }
    EXPECT_EQ(typeOf(configPath), c.type);
  }
}

TEST_F(ConfigTest, EnvironmentWinsWhenNotEmpty) {
  write(configPath,
        "contexts:\n  - name: default\n    values:\n      project: p\n      organization: o\n"
        "      refresh-token: r\n");
  // A variable that is set but empty counts as unset, so the context's values are used.
  env = {{"TOVRA_PROJECT", ""}, {"TOVRA_ORGANIZATION", ""}};
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetProjectID(), "p");
  EXPECT_EQ(c->GetOrganization(), "o");
  EXPECT_EQ(c->GetRefreshToken(), "r");
  // Changed after opening: the getters ask for the environment at each call, so no reload is
  // needed. GetConfig below still gives the stored "p", because only the named getters look at the
  // environment.
  env = {{"TOVRA_PROJECT", "ep"}, {"TOVRA_ORGANIZATION", "eo"}, {"TOVRA_TOKEN", "et"}};
  EXPECT_EQ(c->GetProjectID(), "ep");
  EXPECT_EQ(c->GetOrganization(), "eo");
  EXPECT_EQ(c->GetRefreshToken(), "et");
  EXPECT_EQ(c->GetConfig("project"), "p");
}

TEST_F(ConfigTest, SettersAndConnectionParams) {
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SaveUseGRPCWeb(false));
  EXPECT_EQ(read(configPath), "") << "turning off an absent switch writes nothing";

  ASSERT_TRUE(c->SetConfig("project", "p"));
  ASSERT_TRUE(c->SetConfig("project", ""));
  EXPECT_EQ(c->GetConfig("project"), "");
  // GetConfig gives an empty string both for an absent key and for an empty value; only the map
  // shows that the key itself is gone.
  EXPECT_FALSE(c->ListConfig().contains("project"));

  ASSERT_TRUE(c->SaveHost("h:443", true));
  ASSERT_TRUE(c->SaveUseGRPCWeb(true));
  GRPCConnectionParams p = c->GetGRPCConnectionParams();
  EXPECT_EQ(p.host, "h:443");
  EXPECT_TRUE(p.insecure);
  EXPECT_TRUE(p.useGrpcWeb);

  // The two switches are removed when turned off, while an empty host is stored as a key with an
  // empty value, so exactly one entry remains.
  ASSERT_TRUE(c->SaveHost("", false));
  ASSERT_TRUE(c->SaveUseGRPCWeb(false));
  EXPECT_EQ(c->ListConfig(), (ValueMap{{"api-server-host", ""}}));

  // The switch is on only for the exact text "true"; "True" counts as off.
  ASSERT_TRUE(c->SetConfig("api-server-insecure", "True"));
  EXPECT_FALSE(c->GetGRPCConnectionParams().insecure);

  ASSERT_TRUE(c->SetRefreshTokenHash("h"));
  EXPECT_EQ(c->GetRefreshTokenHash(), "h");
  ASSERT_TRUE(c->SaveGrafanaHostname("g"));
  ASSERT_TRUE(c->SaveGrafanaHostname(""));
  EXPECT_EQ(c->GetCache("grafana-hostname"), "");
}

TEST_F(ConfigTest, Tokens) {
  auto c = open();
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::string token, expiry;
    std::string want;
  } cases[] = {
      {"both", "t", "2024-03-05T15:00:00+01:00", "t"},
      {"no expiry", "t", "", ""},
      {"expiry that is no time", "t", "tomorrow", ""},
      {"no token", "", "2024-03-05T15:00:00Z", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // SetCache is used in place of SaveAccessToken to store halves and bad expiries that the saver
    // would not write. An empty string removes the key, so nothing is carried over from the case
    // before.
    ASSERT_TRUE(c->SetCache("access-token", tc.token));
    ASSERT_TRUE(c->SetCache("access-token-expiry", tc.expiry));
    CachedToken got = c->GetAccessToken();
    EXPECT_EQ(got.token, tc.want);
    // 15:00 at +01:00 is 14:00 in UTC. When no token is given the expiry must be zero too, even if
    // a valid one is stored.
    EXPECT_EQ(got.expiry, tc.want.empty() ? Time{} : at(2024, 3, 5, 14, 0, 0));
  }

  // An expiry of 15:00:00.7 is cut to 15:00:00, not rounded up. It is stored even though the token
  // is empty, and the getter then reports no token.
  ASSERT_TRUE(c->SaveContainerRegistryToken("", at(2024, 3, 5, 15, 0, 0, 700000000)));
  EXPECT_EQ(c->GetCache("container-registry-access-token-expiry"), "2024-03-05T15:00:00Z");
  EXPECT_TRUE(c->GetContainerRegistryToken().token.empty());
  ASSERT_TRUE(c->SaveContainerRegistryToken("cr", at(2024, 3, 5, 15, 0, 0)));
  EXPECT_EQ(c->GetContainerRegistryToken().token, "cr");
  ASSERT_TRUE(c->ClearContainerRegistryToken());
  EXPECT_EQ(c->GetCache("container-registry-access-token"), "");
  EXPECT_EQ(c->GetCache("container-registry-access-token-expiry"), "");

  ASSERT_TRUE(c->SaveSystemRolesToken("sr", at(2024, 3, 5, 15, 0, 0)));
  EXPECT_EQ(c->GetSystemRolesToken().token, "sr");
  ASSERT_TRUE(c->SaveAccessToken("a", at(2024, 3, 5, 15, 0, 0)));
  ASSERT_TRUE(c->ClearAccessToken());
  EXPECT_EQ(c->GetAccessToken().token, "");
}

TEST_F(ConfigTest, RefreshTokenDropsTheContextCache) {
  write(cachePath,
        "contexts:\n"
        "  - name: default\n    values: {access-token: old, p-regions: x}\n"
        "  - name: other\n    values: {access-token: kept}\n");
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SaveRefreshToken("", "r"));
  EXPECT_EQ(c->GetUserName(), "");
  // The user name is stored as given, so an empty one still leaves its key behind, unlike
  // SetConfig with an empty value.
  EXPECT_TRUE(c->ListConfig().contains("user-name"));
  EXPECT_EQ(c->GetRefreshToken(), "r");
  EXPECT_EQ(c->GetAccessToken().token, "");
  // Only the selected context loses its cache. Its entry is removed and made again empty, which is
  // why "default" now comes after "other".
  EXPECT_EQ(read(cachePath), cacheText(R"(
  - name: other
    values:
      access-token: kept
    project-cache: []
    organization-cache: []
  - name: default
    values: {}
    project-cache: []
    organization-cache: [])"));
}

TEST_F(ConfigTest, DeleteCurrentContextEmptiesIt) {
  write(configPath,
        "contexts:\n  - name: default\n    values: {project: p}\n"
        "  - name: b\n    values: {project: q}\n");
  write(cachePath, "contexts:\n  - name: default\n    values: {access-token: t}\n");
  auto c = open();
  ASSERT_TRUE(c);
  // The context is erased and then selected again by name, so it returns empty at the end of the
  // list, behind "b". The stored token goes with it.
  ASSERT_TRUE(c->DeleteCurrentContext());
  EXPECT_EQ(c->CurrentContext(), "default");
  EXPECT_EQ(c->GetProjectID(), "");
  EXPECT_EQ(read(configPath),
            "version: v1\ncontexts:\n  - name: b\n    values:\n      project: q\n"
            "  - name: default\n    values: {}\ncurrent-context: default\n");
  EXPECT_EQ(read(cachePath), cacheText(R"(
  - name: default
    values: {}
    project-cache: []
    organization-cache: [])"));
}

TEST_F(ConfigTest, RenameCurrentContext) {
  write(configPath,
        "contexts:\n  - name: default\n    values: {project: p}\n"
        "  - name: taken\n    values: {}\n");
  write(cachePath,
        "contexts:\n  - name: stale\n    values: {access-token: s}\n"
        "  - name: default\n    values: {access-token: t}\n");
  auto c = open();
  ASSERT_TRUE(c);
  // Only a name in the configuration file blocks a rename. "stale", used next, is found in the
  // cache alone and is allowed.
  auto refused = c->RenameCurrentContext("taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "context taken already exists");

  ASSERT_TRUE(c->RenameCurrentContext("stale"));
  EXPECT_EQ(c->CurrentContext(), "stale");
  EXPECT_EQ(c->GetProjectID(), "p");
  // The renamed context brings its own cache and replaces the leftover "stale" entry: the raw
  // value is "t", not "s". GetAccessToken still gives nothing, because no expiry is stored with
  // it.
  EXPECT_EQ(c->GetAccessToken().token, "");
  EXPECT_EQ(c->GetCache("access-token"), "t");
  EXPECT_EQ(read(configPath),
            "version: v1\ncontexts:\n  - name: stale\n    values:\n      project: p\n"
            "  - name: taken\n    values: {}\ncurrent-context: stale\n");
  EXPECT_EQ(read(cachePath), cacheText(R"(
  - name: stale
    values:
      access-token: t
    project-cache: []
    organization-cache: [])"));

  // Under an override the old name is selected again and comes back empty.
  auto pinned = open("stale");
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(pinned->RenameCurrentContext("fresh"));
  EXPECT_EQ(pinned->CurrentContext(), "stale");
  EXPECT_EQ(pinned->ListContexts(), (std::vector<std::string>{"fresh", "taken", "stale"}));
  EXPECT_EQ(pinned->GetProjectID(), "");
}

TEST_F(ConfigTest, SavesReplaceTheFileAtomically) {
  write(configPath, "version: v1\n");
  // Both files start with wider modes than 0600, so the checks show that a save narrows them and
  // does not carry the old mode over.
  chmod(configPath.c_str(), 0644);
  std::string real = dir + "/dotfiles/cache.yaml";
  write(real, "");
  chmod(real.c_str(), 0666);
  fs::create_directories(fs::path(cachePath).parent_path());
  // The cache path is a link, as with settings kept in a separate folder. A save has to replace
  // the target; renaming a new file onto the link would cut the connection and leave the real file
  // out of date.
  fs::create_symlink(real, cachePath);

  auto c = open();
  ASSERT_TRUE(c);
  // One call that saves both files, so the plain file and the link are covered together.
  ASSERT_TRUE(c->SaveRefreshToken("u", "secret"));
  EXPECT_EQ(mode(configPath), 0600u);
  EXPECT_EQ(mode(real), 0600u);
  EXPECT_TRUE(fs::is_symlink(cachePath));
  EXPECT_NE(read(real).find("name: default"), std::string::npos);
  for (const std::string& d : {dir + "/.tovra", dir + "/dotfiles"})
    EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()),
              d.ends_with("dotfiles") ? 1 : 2)
        << "no temporary file is left in " << d;

  // Without the folder the temporary file cannot be opened, so the save fails before any file is
  // replaced. Only the start of the message is compared, which the rfind with position 0 does, as
  // the temporary name varies.
  fs::remove_all(dir + "/.tovra");
  auto failed = c->SetProject("p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("unable to save config: open " + dir + "/.tovra/", 0), 0u)
      << failed.error().text();
  EXPECT_EQ(c->GetProjectID(), "p") << "a failed save keeps the change in memory";
}

// As root in another user's home (under sudo), a save leaves the files to
// their user.
TEST_F(ConfigTest, SavesKeepTheOwnerAndGroup) {
  if (geteuid() != 0) TOVRA_MISSING_PART() << "only root can give a file away";
  write(configPath, "version: v1\n");
  write(cachePath, "");
  // User and group get different numbers, so a mix-up of the two would show.
  for (const std::string& p : {configPath, cachePath}) ASSERT_EQ(chown(p.c_str(), 65534, 65533), 0);
  auto c = open();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->SaveRefreshToken("u", "secret"));
  ASSERT_TRUE(c->SaveAccessToken("t", at(2024, 3, 5, 15, 0, 0)));
  for (const std::string& p : {configPath, cachePath}) {
    SCOPED_TRACE(p);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_NE(read(configPath).find("refresh-token: secret"), std::string::npos);
}

// One first run saves a login while another, started at about the same time,
// finds no file yet and creates it: the login stays. The second run's start
// is moved across the first one's save so that some start falls inside it,
// and its path is long, which widens the time between its check and its open.
TEST_F(ConfigTest, TwoFirstRunsAtOnceKeepWhatTheOtherWrote) {
  // Waits by looping, because a sleep can overshoot by more than the short times needed here.
  auto spin = [](steady_clock::duration d) {
    for (auto end = steady_clock::now() + d; steady_clock::now() < end;) {
    }
  };
  const std::string login = "refresh-token: secret\n";
  // Ends up as the average time of one save: each of the ten trials adds a tenth of its own
  // duration.
  steady_clock::duration save{};
  for (int i = 0; i < 10; i++) {
    auto start = steady_clock::now();
    ASSERT_TRUE(replaceFile(dir + "/probe", login));
    save += (steady_clock::now() - start) / 10;
  }
  // Each "./" leads back to the same folder, so the long path names the same file but takes the
  // kernel longer to walk. 3000 bytes leave room below Linux's limit of 4096 for a path.
  std::string padding;
  while (padding.size() < 3000) padding += "./";
  constexpr int kRuns = 300;
  for (int i = 0; i < kRuns; i++) {
    std::string folder = dir + "/run" + std::to_string(i);
    fs::create_directories(folder);
    std::string path = folder + "/config.yaml";
    // Both threads count themselves in and wait until the count is 2, so they begin together and
    // the cost of starting a thread does not shift the timing.
    std::atomic<int> ready{0};
    // Runs from 0 to 29/20 of an average save in 30 steps: if a save takes 100 microseconds, run
    // 10 waits 50 and run 29 waits 145. The 300 runs go through this range ten times.
    auto delay = save * (i % 30) / 20;
    std::thread other([&] {
      ++ready;
      while (ready < 2) {
      }
      spin(delay);
      ASSERT_TRUE(initConfigFile(dir + "/" + padding + "run" + std::to_string(i) + "/config.yaml"));
    });
    ++ready;
    while (ready < 2) {
    }
    // Plays the first run's save. Whichever thread is ahead, the creation in the other must
    // neither empty nor replace a file that has appeared meanwhile, so the login has to be there
    // after both end.
    ASSERT_TRUE(replaceFile(path, login));
    other.join();
    ASSERT_EQ(read(path), login) << "run " << i;
  }
}

// A save killed before its rename leaves its temporary file; the next save
// of that file removes those a minute old, and nothing else.
TEST_F(ConfigTest, ASaveRemovesTheTemporaryFilesOfKilledSaves) {
  write(configPath, "version: v1\n");
  std::string folder = dir + "/.tovra/";
  // Access and modification time, both an hour back and so well past the minute after which a
  // leftover may be removed.
  timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  struct File {
    std::string name;
    bool aged;
    // What is expected after the configuration is saved, then after the cache is saved too. A name
    // counts as a leftover only with the leading dot, the name of the file being saved and six
    // characters at the end; "toolong" has seven.
    bool staysAfterConfig, staysAfterCache;
  } files[] = {
      {".config.yaml.tmp-a1B2c3", true, false, false},
      {".config.yaml.tmp-Zz9Yy8", true, false, false},
      {".config.yaml.tmp-d4E5f6", false, true, true},  // a save at work
      {".cache.yaml.tmp-g7H8i9", true, true, false},
      {".config.yaml.tmp-toolong", true, true, true},
      {"config.yaml.tmp-j1K2l3", true, true, true},
  };
  for (const File& f : files) {
    write(folder + f.name, "partial");
    if (f.aged) {
      ASSERT_EQ(utimensat(AT_FDCWD, (folder + f.name).c_str(), old, 0), 0);
    }
  }
  auto c = open();
  ASSERT_TRUE(c) << c.error().text();
  // Saves the configuration alone, so the cache's leftover must still be there; it goes with the
  // token saved next.
  ASSERT_TRUE(c->SetProject("p"));
  for (const File& f : files) EXPECT_EQ(fs::exists(folder + f.name), f.staysAfterConfig) << f.name;
  ASSERT_TRUE(c->SaveAccessToken("t", at(2024, 3, 5, 15, 0, 0)));
  for (const File& f : files) EXPECT_EQ(fs::exists(folder + f.name), f.staysAfterCache) << f.name;
  EXPECT_NE(read(configPath).find("project: p"), std::string::npos);
}

// Dates the clock cannot hold (it ends in 2262 and begins in 1677) are read
// as its ends and written back as the file had them.
TEST_F(ConfigTest, CacheDatesBeyondTheClockAreKeptAsWritten) {
  write(cachePath, "command-version: " + std::string(CommandVersion) + R"(
contexts:
  - name: default
    values: {}
    project-cache:
      - id: p1
        friendly-name: shop
        expire-date: 2999-01-01T00:00:00Z
    organization-cache:
      - id: o1
        friendly-name: acme
        expire-date: 1000-01-01T00:00:00+01:00
check-expiration-date: 9999-12-31T23:59:59.5Z
)");
  auto c = open();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->VersionCheckExpireDate(), Time::max());
  // The change concerns a token only, but a save writes the whole cache file, so the three distant
  // dates are written again as well. Made from the clock's limits they would come out as years
  // 2262 and 1677.
  ASSERT_TRUE(c->SaveAccessToken("t", at(2024, 3, 5, 15, 0, 0)));
  std::string saved = read(cachePath);
  for (const char* date :
       {"expire-date: 2999-01-01T00:00:00Z\n", "expire-date: 1000-01-01T00:00:00+01:00\n",
        "check-expiration-date: 9999-12-31T23:59:59.5Z\n"})
    EXPECT_NE(saved.find(date), std::string::npos) << date << " in\n" << saved;
  // A date set again is written as any other.
  ASSERT_TRUE(c->UpdateVersionCheckExpireDate());
  EXPECT_NE(read(cachePath).find("check-expiration-date: 2024-03-06T14:07:09.1234Z\n"),
            std::string::npos)
      << read(cachePath);
}

TEST_F(ConfigTest, ReloadAndLookupCaches) {
  auto c = open();
  ASSERT_TRUE(c);
  std::vector<CachedOrganization> orgs = {{"o1", "Acme", at(2024, 3, 15, 0, 0, 0)},
                                          {"o2", "", Time{}}};
  ASSERT_TRUE(c->UpdateOrganizationCache(orgs));
  // Stands for another process changing the file while this store is open. Reload has to pick it
  // up, and the organizations survive because they were saved at once, including the entry with an
  // empty name and a zero date.
  write(configPath, "contexts:\n  - name: default\n    values: {project: changed}\n");
  ASSERT_TRUE(c->Reload());
  EXPECT_EQ(c->GetProjectID(), "changed");
  EXPECT_EQ(c->GetOrganizationCache(), orgs);
}

TEST_F(ConfigTest, ClearRegionCacheKeepsOtherValues) {
  write(cachePath,
        "contexts:\n  - name: default\n    values:\n      p1-regions: '[]'\n"
        "      p2-regions-expiry: x\n      grafana-hostname: g\n      regions: kept\n");
  auto c = open();
  ASSERT_TRUE(c);
  // Goes by the endings "-regions" and "-regions-expiry", so an expiry without its list is removed
  // too, while "regions" without a project and a hyphen in front stays.
  ASSERT_TRUE(c->ClearRegionCache());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetCache("p1-regions"), "");
  EXPECT_EQ(again->GetCache("p2-regions-expiry"), "");
  EXPECT_EQ(again->GetGrafanaHostname(), "g");
  EXPECT_EQ(again->GetCache("regions"), "kept");
}

using projects::v1alpha::Region;

Region region(const char* name, bool primary, int type) {
  Region r;
  r.set_name(name);
  r.set_endpoint(std::string("https://") + name);
  // The line breaks make the stored list depend on correct escaping in JSON.
  r.set_certificate_authority("-----BEGIN CERTIFICATE-----\nAA==\n");
  r.set_primary(primary);
  r.set_region_type(static_cast<projects::v1alpha::RegionType>(type));
  return r;
}

TEST_F(ConfigTest, RegionCacheServesAListForADay) {
  auto c = open();
  ASSERT_TRUE(c);
  names::ProjectName p1 = names::ProjectFromID("p1");
  std::vector<Region> regions = {region("eu", true, 2), region("us", false, 0)};
  ASSERT_TRUE(c->SetRegionCache(p1, regions));
  // Fields at their default are left out: the second region has type 0 and is not primary, so
  // neither key appears. The type is stored as a number, and no space is written.
  EXPECT_EQ(c->GetCache("p1-regions"),
            R"([{"name":"eu","endpoint":"https://eu","certificate_authority":)"
            R"("-----BEGIN CERTIFICATE-----\nAA==\n","region_type":2,"primary":true},)"
            R"({"name":"us","endpoint":"https://us","certificate_authority":)"
            R"("-----BEGIN CERTIFICATE-----\nAA==\n"}])");
  // One day after the clock, in whole seconds, so the fraction .1234 is gone.
  EXPECT_EQ(c->GetCache("p1-regions-expiry"), "2024-03-06T14:07:09Z");

  auto again = open();
  ASSERT_TRUE(again);
  auto got = again->GetRegionCache(p1);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // Generated messages have no equality operator, so their serialized bytes are compared.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ((*got)[i].SerializeAsString(), regions[i].SerializeAsString()) << i;
  EXPECT_FALSE(again->GetRegionCache(names::ProjectFromID("p2")));

  clock = at(2024, 3, 6, 14, 7, 9);
  EXPECT_TRUE(again->GetRegionCache(p1)) << "served up to its expiry";
  // The list is still served at the very second of its expiry and is gone one second later.
  clock += seconds(1);
  EXPECT_FALSE(again->GetRegionCache(p1));

  // Back to a time when the list was fresh, so that its absence below is due to clearing and not
  // to age.
  clock = at(2024, 3, 5, 14, 7, 9);
  ASSERT_TRUE(again->ClearRegionCache());
  EXPECT_FALSE(again->GetRegionCache(p1));
}

// Every field the schema has, so that a field added to it and not to the cache fails here.
TEST_F(ConfigTest, RegionCacheKeepsEveryField) {
  auto c = open();
  ASSERT_TRUE(c);
  Region full;
  const google::protobuf::Descriptor* d = full.GetDescriptor();
  const google::protobuf::Reflection* r = full.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    switch (f->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
        // The value contains the field's name, so two text fields exchanged on the way would be
        // noticed.
        r->SetString(&full, f, f->name() + "-value");
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&full, f, true);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(&full, f, 7);
        break;
      default:
        ADD_FAILURE() << "a field of a kind the cache does not hold: " << f->name();
    }
  }
  names::ProjectName p = names::ProjectFromID("p");
  // The second, entirely empty region checks the opposite case: it must come back with no field
  // set, and so serialize to nothing.
  ASSERT_TRUE(c->SetRegionCache(p, {full, Region()}));
  auto got = c->GetRegionCache(p);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].SerializeAsString(), full.SerializeAsString());
  EXPECT_EQ((*got)[1].SerializeAsString(), "");
}

TEST_F(ConfigTest, RegionCacheIgnoresWhatItCannotRead) {
  auto c = open();
  ASSERT_TRUE(c);
  names::ProjectName p = names::ProjectFromID("p");
  struct Case {
    const char* name;
    const char* list;
    const char* expiry;
    // Whether the list is given. Unknown keys and null fields are tolerated, but one null region
    // or one field of the wrong kind refuses the whole list. 4294967296 is 2 to the power of 32:
    // cut to 32 bits it would become 0 and pass for a valid type.
    bool served;
  } cases[] = {
      {"fresh", R"([{"name":"eu","region_type":3,"extra":1,"api_host":null}])",
       "2024-03-05T15:00:00Z", true},
      {"empty list", "[]", "2024-03-05T15:00:00Z", true},
      {"no expiry", "[]", "", false},
      {"expiry that is no time", "[]", "later", false},
      {"expired", "[]", "2024-03-05T14:07:08Z", false},
      {"no list", "", "2024-03-05T15:00:00Z", false},
      {"not json", "[{", "2024-03-05T15:00:00Z", false},
      {"not a list", R"({"name":"eu"})", "2024-03-05T15:00:00Z", false},
      {"a null region", "[null]", "2024-03-05T15:00:00Z", false},
      {"a field of the wrong kind", R"([{"primary":"yes"}])", "2024-03-05T15:00:00Z", false},
      {"an enum out of range", R"([{"region_type":4294967296}])", "2024-03-05T15:00:00Z", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c->SetCache("p-regions", tc.list));
    ASSERT_TRUE(c->SetCache("p-regions-expiry", tc.expiry));
    EXPECT_EQ(c->GetRegionCache(p).has_value(), tc.served);
  }
  // The loop checks only whether a list is served; this reads the values out of one and ties the
  // stored number 3 to its enum name.
  ASSERT_TRUE(c->SetCache("p-regions", R"([{"name":"eu","region_type":3}])"));
  ASSERT_TRUE(c->SetCache("p-regions-expiry", "2024-03-05T15:00:00Z"));
  auto got = c->GetRegionCache(p);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].name(), "eu");
  EXPECT_EQ((*got)[0].region_type(), projects::v1alpha::PRIVATE);
}

}  // namespace
}  // namespace tovra::config
