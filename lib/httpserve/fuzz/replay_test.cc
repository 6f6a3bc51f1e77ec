// Replays what the fuzz runs of the server kept.
#include "lib/httpserve/fuzz/replay.h"

#include "lib/httpserve/fuzz/entry.h"

namespace fz = httpserve::fuzzing;

namespace {

// The comparison with http-parser stays in the HTTP/1.1 target, which alone links it; the
// bounds of the head are checked here as there.
TEST(FuzzReplay, HTTP1) {
  fz::ReplaySeeds("lib/httpserve/fuzz/seeds/http1_fuzz", [](std::string_view in) {
    auto out = fz::ServeHTTP1(in);
    EXPECT_EQ(fz::BoundsBroken(out), "");
    return fz::Verdict(out);
  });
}

TEST(FuzzReplay, HTTP2) {
  fz::ReplaySeeds("lib/httpserve/fuzz/seeds/http2_fuzz", [](std::string_view in) {
    auto out = fz::ServeHTTP2(in);
    EXPECT_EQ(fz::BoundsBroken(out), "");
    return fz::Verdict(out);
  });
}

}  // namespace
