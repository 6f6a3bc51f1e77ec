// Replays what the fuzz runs of the server kept.
#include "lib/httpserve/fuzz/replay.h"

#include "lib/httpserve/fuzz/entry.h"

namespace fz = httpserve::fuzzing;

namespace {

TEST(FuzzReplay, HTTP1) {
  fz::ReplaySeeds("lib/httpserve/fuzz/seeds/http1_fuzz",
                  [](std::string_view in) { return fz::Verdict(fz::ServeHTTP1(in)); });
}

TEST(FuzzReplay, HTTP2) {
  fz::ReplaySeeds("lib/httpserve/fuzz/seeds/http2_fuzz",
                  [](std::string_view in) { return fz::Verdict(fz::ServeHTTP2(in)); });
}

}  // namespace
