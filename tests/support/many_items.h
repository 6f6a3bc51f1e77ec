// A peer's reply of many items, for the tests and the benchmarks of what such a reply costs.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// `count` copies of `item` in a JSON list, between `head` and `tail`.
inline std::string manyItems(const std::string& head, const std::string& item, std::size_t count,
                             const std::string& tail) {
  std::string out;
  out.reserve(head.size() + count * (item.size() + 1) + tail.size());
  out += head;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += item;
  }
  out += tail;
  return out;
}

}  // namespace testsupport
