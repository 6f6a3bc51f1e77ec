// Replays what the fuzz runs of the JSON field reader kept, through the checks the target
// makes.
#include "lib/httpserve/fuzz/replay.h"

#include "lib/jsonfields/fuzz/entry.h"

namespace {

TEST(FuzzReplay, JSONFields) {
  httpserve::fuzzing::ReplaySeeds("lib/jsonfields/fuzz/seeds/jsonfields_fuzz",
                                  [](std::string_view in) {
                                    std::string verdict = jsonfields::fuzzing::Read(in);
                                    EXPECT_FALSE(verdict.starts_with("broken")) << verdict;
                                    return verdict;
                                  });
}

}  // namespace
