// Helpers of the printer's tests: a printer over string streams with a fixed
// clock, the local zone set to UTC, and a comparison that shows tabs and
// trailing blanks when texts differ.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "cli/internal/printer/printer.h"

namespace tovra::printer::testing {

// The tests' local zone is UTC, whatever the machine's is.
inline const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// 2024-03-05 14:07:09.123456789 UTC.
inline std::chrono::system_clock::time_point fixedNow() {
  using namespace std::chrono;
  return sys_days{year{2024} / 3 / 5} + hours(14) + minutes(7) + seconds(9) +
         duration_cast<system_clock::duration>(nanoseconds(123456789));
}

inline std::chrono::system_clock::time_point ago(std::chrono::seconds d) { return fixedNow() - d; }

struct Harness {
  std::ostringstream out, err;
  std::unique_ptr<Printer> p;
  explicit Harness(std::string_view format = "text", std::string project = "", bool verbose = false,
                   bool quiet = false, bool colour = false) {
    p = Printer::New(format, std::move(project), verbose, quiet, out, err,
                     Options{.now = fixedNow, .colour = colour});
  }
};

// What `-o text` prints for the value (the print must succeed).
template <class T>
std::string textOf(T&& v, std::string currentProject = "") {
  Harness h("text", std::move(currentProject));
  auto r = h.p->Object(v);
  EXPECT_TRUE(r) << r.error().text();
  return h.out.str();
}

// The whole seconds since the epoch of the fixed clock's time `d` ago.
inline std::int64_t secondsAgo(std::chrono::seconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(ago(d).time_since_epoch()).count();
}

// Tabs as "→", line ends as "¶" and blanks before a line end as "·", so that a
// failure shows what differs.
inline std::string visible(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\t') {
      out += "\u2192";
    } else if (c == '\n') {
      out += "\u00b6\n";
    } else if (c == ' ') {
      std::size_t j = i;
      while (j < s.size() && s[j] == ' ') ++j;
      bool trailing = j == s.size() || s[j] == '\n';
      out += trailing ? "\u00b7" : " ";
    } else {
      out += c;
    }
  }
  return out;
}

inline ::testing::AssertionResult sameText(const char*, const char*, const std::string& got,
                                           const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << visible(got) << "\nwant:\n" << visible(want);
}

}  // namespace tovra::printer::testing

#define EXPECT_TEXT(got, want) EXPECT_PRED_FORMAT2(::tovra::printer::testing::sameText, got, want)
