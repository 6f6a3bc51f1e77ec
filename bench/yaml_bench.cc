// What the YAML reader of descriptors and spec files costs in time and memory over files shaped
// to cost it the most, of the size such a file may have (8 MiB). Peak is the process's, so run
// one shape at a time for its own figure.
//   build/bench/yaml_bench [SHAPE [MIB]]   (shapes: scalars, records, aliases, accepted; 8 MiB)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "lib/yamljson/yamljson.h"

namespace {

// "spec: [0,0,...]"; a list of one-key records; aliases that stand for ten times their
// anchors, level upon level; or a list of 999,990 scalars, within the count.
std::string document(const std::string& shape, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  if (shape == "records") {
    out += "spec:\n";
    while (out.size() < bytes) out += "- a: 0\n";
  } else if (shape == "aliases") {
    out += "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'z'; ++c)
      out += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                         c, char(c - 1));
  } else if (shape == "accepted") {
    out += "spec: [";
    for (int i = 0; i < 999'990; ++i) out += "0,";
    out += "0]\n";
  } else {
    out += "spec: [";
    while (out.size() < bytes) out += "0,";
    out += "0]\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = argc > 1 ? argv[1] : "scalars";
  std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
  std::string text = document(shape, mib << 20);
  auto start = std::chrono::steady_clock::now();
  auto json = yamljson::ToJSON(text, yamljson::Shape{}, yamljson::Mode::lenient);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("| shape | file (KiB) | outcome | read (ms) | peak (MiB) |\n");
  std::printf("|---|---:|---|---:|---:|\n");
  std::printf("| %s | %zu | %s | %.0f | %ld |\n", shape.c_str(), text.size() >> 10,
              json ? "read" : json.error().what(), ms, usage.ru_maxrss / 1024);
  return 0;
}
