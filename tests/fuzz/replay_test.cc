// The replay of one fuzz target's seeds, linked with the target's own source in place of
// libFuzzer (cmake/fuzz.cmake): each seed of its folder (TOVRA_FUZZ_SEEDS, under the source
// tree) goes through the target's entry, and so through every check it makes, its oracle's
// included; a check that fails aborts the replay as it would the fuzzer, after the line that
// names the seed. Each seed NAME must then come to the verdict written in NAME.want beside it
// (see verdict.h). A seed without one fails, and so does a verdict without its seed; with
// TOVRA_WRITE_VERDICTS=1 the replay writes the missing verdicts instead, to be read over
// before they are committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/read.h"
#include "tests/fuzz/verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzreplay {

namespace fs = std::filesystem;

// A seed, or a verdict; far larger than a fuzzer's inputs.
std::string slurp(const fs::path& p) {
  auto read = base::ReadFileAtMost(p.string(), std::size_t(1) << 24);
  if (!read) ADD_FAILURE() << p.string() << ": " << read.error().text();
  return read ? *read : std::string();
}

TEST(FuzzReplay, EverySeedKeepsItsVerdict) {
  const char* src = std::getenv("TOVRA_TEST_SRCDIR");
  ASSERT_NE(src, nullptr);
  const char* w = std::getenv("TOVRA_WRITE_VERDICTS");
  bool write = w && std::string_view(w) == "1";
  fs::path folder = fs::path(src) / TOVRA_FUZZ_SEEDS;
  std::vector<fs::path> seeds, verdictFiles;
  for (const auto& e : fs::directory_iterator(folder))
    (e.path().extension() == ".want" ? verdictFiles : seeds).push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << folder;
  for (const fs::path& seed : seeds) {
    std::string name = seed.filename().string();
    SCOPED_TRACE(name);
    std::string bytes = slurp(seed);
    std::vector<std::string> got;
    tests::fuzz::verdicts = &got;
    std::fprintf(stderr, "seed %s\n", name.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    tests::fuzz::verdicts = nullptr;
    ASSERT_EQ(got.size(), 1u) << "the target gave " << got.size() << " verdicts, not one";
    fs::path want = seed;
    want += ".want";
    if (fs::exists(want)) {
      EXPECT_EQ(got[0], slurp(want));
    } else if (write) {
      std::ofstream(want, std::ios::binary) << got[0];
    } else {
      ADD_FAILURE() << "no verdict beside the seed (" << want.filename().string()
                    << "); TOVRA_WRITE_VERDICTS=1 writes it. It would be:\n"
                    << got[0];
    }
  }
  for (const fs::path& v : verdictFiles) {
    fs::path seed = v;
    seed.replace_extension();
    EXPECT_TRUE(fs::exists(seed)) << v.filename().string() << " is the verdict of no seed";
  }
}

}  // namespace fuzzreplay
