// What a fuzz target says of one input besides its checks: its verdict, one text that the
// replay of the target's seeds (tests/fuzz/replay_test.cc) holds to the file SEED.want beside
// each seed, so that a change of what the code makes of a kept input fails the replay even
// where no check of the target sees it. A libFuzzer run takes no verdict.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     ...
//     if (twoReadingsDiffer) tests::fuzz::Broken("two readings differ");
//     tests::fuzz::Verdict("read " + what);
//     return 0;
//   }
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tests::fuzz {

// Where the replay gathers the verdicts of the input it runs; none in a fuzzer run.
inline std::vector<std::string>* verdicts = nullptr;

inline void Verdict(std::string_view verdict) {
  if (verdicts) verdicts->emplace_back(verdict);
}

// A finding: the input broke a promise of the code, which `why` names. It stops the fuzzer (or
// the replay) as a crash would, so that the input is kept.
[[noreturn]] inline void Broken(std::string_view why) {
  std::fprintf(stderr, "broken: %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

// `bytes` with every byte outside printable ASCII, and the backslash, as \xHH, cut at `most`
// bytes (then "..."): peer bytes in a verdict stay one line of text.
inline std::string Shown(std::string_view bytes, std::size_t most = 256) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (bytes.size() > most) out += "...";
  return out;
}

}  // namespace tests::fuzz
