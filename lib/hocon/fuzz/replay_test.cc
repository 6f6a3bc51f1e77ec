// Replays what the fuzz runs of the HOCON reader kept, through the checks the
// target makes.
#include "lib/httpserve/fuzz/replay.h"

#include "lib/hocon/fuzz/entry.h"

namespace {

TEST(FuzzReplay, HOCON) {
  httpserve::fuzzing::ReplaySeeds("lib/hocon/fuzz/seeds/hocon_fuzz", [](std::string_view in) {
    std::string verdict = hocon::fuzzing::Read(in);
    EXPECT_FALSE(verdict.starts_with("broken")) << verdict;
    return verdict;
  });
}

}  // namespace
