/*
 * Turns bytes into padded base64 text and back, using a reverse table computed at compile time
 * from the alphabet. Encoding accepts every input; decoding skips line breaks, insists on padding
 * and answers the first problem with an input offset. Neither direction keeps state between calls.
 */
#include "lib/k8s/base64.h"

#include <array>
#include <cstdint>

namespace k8s::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF marks bytes outside the alphabet and cannot clash with a real value, as those end at 63.
// '=' and line breaks get it too, so decode tells them apart after the lookup.
constexpr std::array<std::uint8_t, 256> decodeMap() {
  std::array<std::uint8_t, 256> m{};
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

std::string encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Through unsigned char, as a negative char would spread its sign bits over the other bytes of
  // the group.
  auto at = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += kAlphabet[v >> 6 & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero: the single byte 'M' (0x4D) becomes "TQ==".
    std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// Quantum by quantum, so that the offset of a failure is the one users of the platform's
// tools are used to seeing.
base::Result<std::string> decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // "TWFuTQ" ends with j at 2 and reports offset 4, where its unfinished quantum starts.
        return corrupt(si - j);  // padding is required
      }
      char in = src[si++];
      std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Cancels the loop's increment, so a line break takes no place in the quantum.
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
      // Two characters before the padding yield one byte, three yield two. Leftover low bits are
      // dropped, so "TR==" decodes to 'M' as "TQ==" does.
      dlen = j;
      break;
    }
    std::uint32_t val = std::uint32_t(dbuf[0]) << 18 | std::uint32_t(dbuf[1]) << 12 |
                        std::uint32_t(dbuf[2]) << 6 | dbuf[3];
    out += char(val >> 16);
    if (dlen >= 3) out += char(val >> 8);
    if (dlen == 4) out += char(val);
  }
  return out;
}

}  // namespace k8s::base64
