// The replay of a fuzz target's seed folder, for the tests of the targets:
// what the runs kept (crashes, differences, inputs that reached new code)
// goes through the same entry and the same checks as the target. None may
// crash or hang, and each case NAME must come to the verdict written in
// NAME.want beside it. A seed kept without one fails; with
// TOVRA_WRITE_VERDICTS=1 the replay writes the missing ones instead, to be
// read over before they are committed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace httpserve::fuzzing {

// `verdict` serves one input and says what came of it; `folder` is under
// the source tree.
template <class Verdict>
void ReplaySeeds(const std::string& folder, Verdict verdict) {
  namespace fs = std::filesystem;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const char* src = std::getenv("TOVRA_TEST_SRCDIR");
  ASSERT_NE(src, nullptr);
  int cases = 0;
  for (const auto& e : fs::directory_iterator(fs::path(src) / folder)) {
    if (e.path().extension() == ".want") continue;
    SCOPED_TRACE(e.path().filename().string());
    std::string got = verdict(slurp(e.path()));
    cases++;
    fs::path want = e.path();
    want += ".want";
    if (fs::exists(want)) {
      EXPECT_EQ(got, slurp(want));
    } else if (const char* w = std::getenv("TOVRA_WRITE_VERDICTS");
               w && std::string_view(w) == "1") {
      std::ofstream(want, std::ios::binary) << got;
    } else {
      ADD_FAILURE() << "no verdict beside the seed (" << want.filename().string()
                    << "); TOVRA_WRITE_VERDICTS=1 writes it. It would be:\n"
                    << got;
    }
  }
  EXPECT_GT(cases, 0);
}

}  // namespace httpserve::fuzzing
