// Fuzzes the loop's upstream client's reading of a back office's answer
// (the response's header block, HPACK, pseudo-headers, interim answers,
// trailers, flow control) behind a valid SETTINGS: the input chooses the
// frames the back office sends for the request on stream 1 (see
// HTTP2Frames). Any input must end the request, to one of its callbacks,
// with no crash, sanitizer report or hang, within the memory bound of the
// run, and with no more fields than the client keeps.
#include <cstdint>
#include <string_view>

#include "lib/httpserve/fuzz/upstream_entry.h"
#include "tests/fuzz/verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fz = httpserve::fuzzing;
  auto a = fz::AskLoopUpstream(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto broken = fz::BoundsBroken(a); !broken.empty())
    tests::fuzz::Broken("past the bounds: " + broken);
  tests::fuzz::Verdict(fz::Verdict(a));
  return 0;
}
