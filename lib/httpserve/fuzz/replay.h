// The replay of a fuzz target's seed folder, for the tests of the targets:
// what the runs kept (crashes, differences, inputs that reached new code)
// goes through the same entry as the target. None may crash or hang, and a
// case with a NAME.want beside it must come to the verdict written there.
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
    }
  }
  EXPECT_GT(cases, 0);
}

}  // namespace httpserve::fuzzing
