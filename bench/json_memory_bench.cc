// What a parsed JSON document costs in memory, beside its size: the resource API's reader
// (lib/k8s) over documents shaped to cost it the most per byte, within the 64 MiB a reply
// may take. Peak is the process's, so run one shape at a time for its own figure.
//   build/bench/json_memory_bench [SHAPE [MIB]]   (shapes: array, object, nested; 64 MiB)
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/k8s/json_value.h"

namespace {

// "[0,0,...]", "{"x":[0,0,...]}" or "[[0,0],[0,0],...]" of about `bytes`.
std::string document(const std::string& shape, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  if (shape == "object") out += "{\"x\":";
  out += '[';
  const char* piece = shape == "nested" ? "[0,0]," : "0,";
  while (out.size() < bytes) out += piece;
  out.pop_back();
  out += ']';
  if (shape == "object") out += '}';
  return out;
}

std::size_t values(const k8s::json::Value& v) {
  std::size_t n = 1;
  for (const auto& item : v.items) n += values(item);
  for (const auto& m : v.members) n += values(m.value);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = argc > 1 ? argv[1] : "array";
  std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  std::string text = document(shape, mib << 20);
  // Large blocks are mapped apart from the heap's arena.
  auto inUse = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  std::size_t before = inUse();
  auto start = std::chrono::steady_clock::now();
  auto parsed = k8s::json::parse(text);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::size_t held = inUse() - before;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "| shape | document (MiB) | outcome | values | bytes a value | parse (ms) | peak (MiB) |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|\n");
  std::size_t n = parsed ? values(*parsed) : 0;
  std::printf("| %s | %zu | %s | %zu | %.1f | %.0f | %ld |\n", shape.c_str(), mib,
              parsed ? "parsed" : parsed.error().what(), n, n ? double(held) / double(n) : 0.0, ms,
              usage.ru_maxrss / 1024);
  return 0;
}
