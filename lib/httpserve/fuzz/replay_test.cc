// Replays what the fuzz runs of the server and of the upstream client kept.
#include "lib/httpserve/fuzz/replay.h"

#include "lib/httpserve/fuzz/entry.h"
#include "lib/httpserve/fuzz/upstream_entry.h"

namespace fz = httpserve::fuzzing;

namespace {

// Each seed of `target` through `serve`, held to the target's bounds and to its verdict.
template <class Serve>
void replayThrough(const std::string& target, Serve serve) {
  fz::ReplaySeeds("lib/httpserve/fuzz/seeds/" + target, [&](std::string_view in) {
    auto out = serve(in);
    EXPECT_EQ(fz::BoundsBroken(out), "");
    return fz::Verdict(out);
  });
}

// The comparison with http-parser stays in the HTTP/1.1 target, which alone links it; the
// bounds of the head are checked here as there.
TEST(FuzzReplay, HTTP1) { replayThrough("http1_fuzz", fz::ServeHTTP1); }

TEST(FuzzReplay, HTTP2) { replayThrough("http2_fuzz", fz::ServeHTTP2); }

TEST(UpstreamFuzzReplay, Seeds) { replayThrough("upstream_fuzz", fz::AskUpstream); }

}  // namespace
