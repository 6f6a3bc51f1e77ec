// Fuzzes the HOCON reader with a document and the files it includes (see
// Read). Any input must come to a verdict with no crash, sanitizer report or
// hang, within the memory bound of the run, and keep the reader's promises.
#include <cstdint>
#include <string_view>

#include "lib/hocon/fuzz/entry.h"
#include "tests/fuzz/verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto verdict = hocon::fuzzing::Read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (verdict.starts_with("broken")) tests::fuzz::Broken(verdict);
  tests::fuzz::Verdict(verdict);
  return 0;
}
