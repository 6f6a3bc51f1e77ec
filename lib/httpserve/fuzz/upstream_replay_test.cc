// Replays what the upstream client's fuzz runs kept.
#include "lib/httpserve/fuzz/replay.h"
#include "lib/httpserve/fuzz/upstream_entry.h"

namespace fz = httpserve::fuzzing;

namespace {

TEST(UpstreamFuzzReplay, Seeds) {
  fz::ReplaySeeds("lib/httpserve/fuzz/seeds/upstream_fuzz", [](std::string_view in) {
    auto a = fz::AskUpstream(in);
    EXPECT_EQ(fz::BoundsBroken(a), "");
    return fz::Verdict(a);
  });
}

}  // namespace
