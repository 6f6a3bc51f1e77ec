// Fuzzes the JSON field reader against the full parser (see Read): any input must come to a
// verdict with no crash, sanitizer report or hang, and what the reader reads the parser must
// read alike.
#include <cstdint>
#include <string_view>

#include "lib/jsonfields/fuzz/entry.h"
#include "tests/fuzz/verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto verdict =
      jsonfields::fuzzing::Read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (verdict.starts_with("broken")) tests::fuzz::Broken(verdict);
  tests::fuzz::Verdict(verdict);
  return 0;
}
