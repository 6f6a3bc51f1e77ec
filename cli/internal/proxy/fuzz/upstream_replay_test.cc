// Replays what the upstream client's fuzz runs kept.
#include "cli/internal/proxy/fuzz/upstream_entry.h"
#include "lib/httpserve/fuzz/replay.h"

namespace fz = tovra::proxy::fuzzing;

namespace {

TEST(UpstreamFuzzReplay, Seeds) {
  httpserve::fuzzing::ReplaySeeds("cli/internal/proxy/fuzz/seeds/upstream_fuzz",
                                  [](std::string_view in) {
                                    // Asked once per input, so the check and the verdict judge the
                                    // same answer.
                                    auto a = fz::AskUpstream(in);
                                    EXPECT_EQ(fz::BoundsBroken(a), "");
                                    // Still reached when the check fails: EXPECT_EQ records it and
                                    // goes on, while ASSERT_EQ would not compile in a lambda
                                    // returning a value.
                                    return fz::Verdict(a);
                                  });
}

}  // namespace
