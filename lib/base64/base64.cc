/*
 * Encodes through OpenSSL and decodes with a table of its own, built at compile time from the
 * alphabet. Decode turns four characters into up to three bytes at a time, skips line breaks,
 * requires padding and accepts only line breaks after it. Its failures go through corrupt, which
 * puts the offset in the text.
 */
#include "lib/base64/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> decodeMap() {
  std::array<std::uint8_t, 256> m{};
  // 0xFF marks characters outside the alphabet; real values end at 63.
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = std::uint8_t(i);
  return m;
}
constexpr auto kDecode = decodeMap();

bool isNewline(char c) { return c == '\n' || c == '\r'; }

std::unexpected<base::Error> corrupt(std::size_t offset) {
  return base::failf("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string Encode(std::string_view data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: one byte needs 4 * 1 + 1 = 5, cut back to 4 below.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(std::size_t(n));
  return out;
}

// Quantum by quantum, so that the offset of a failure is the one users of the platform's
// tools are used to seeing.
base::Result<std::string> Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Without line breaks in it, this is where the unfinished quantum starts: "YWJ" fails at 3
        // - 3 = 0.
        return corrupt(si - j);  // padding is required
      }
      char in = src[si++];
      std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Undoes the loop's increment, so a line break takes no place in the quantum.
        --j;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding: this is the last quantum.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // trailing garbage
      // The number of data characters before the padding: 2 yield one byte, 3 yield two.
      dlen = j;
      break;
    }
    // "YWJj" has the values 24, 22, 9 and 35, which pack to 0x616263, "abc".
    std::uint32_t val = std::uint32_t(dbuf[0]) << 18 | std::uint32_t(dbuf[1]) << 12 |
                        std::uint32_t(dbuf[2]) << 6 | dbuf[3];
    out += char(val >> 16);
    if (dlen >= 3) out += char(val >> 8);
    if (dlen == 4) out += char(val);
  }
  return out;
}

}  // namespace base64
