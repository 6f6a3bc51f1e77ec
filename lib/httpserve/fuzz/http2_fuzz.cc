// Fuzzes the HTTP/2 server's reading of header blocks (HEADERS and
// CONTINUATION, HPACK, the bounds of a block, pseudo-headers, trailers)
// behind a valid preface: the input chooses the frames (see HTTP2Frames),
// with header lists in text for the fuzzer to vary and raw HPACK too. Any
// input must end the connection with no crash, sanitizer report or hang,
// within the memory bound of the run, and no handler may see a request past
// the bounds of its fields.
#include <cstdint>
#include <string_view>

#include "lib/httpserve/bounds.h"
#include "lib/httpserve/fuzz/entry.h"
#include "tests/fuzz/verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fz = httpserve::fuzzing;
  auto out = fz::ServeHTTP2(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto broken = fz::BoundsBroken(out); !broken.empty())
    tests::fuzz::Broken("past the bounds: " + broken);
  tests::fuzz::Verdict(fz::Verdict(out));
  return 0;
}
