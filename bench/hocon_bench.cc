// How long the HOCON reader takes over documents shaped to cost it the most,
// each of the size that a local run's service file may have; a run reads
// every service file once a second.
//   build/bench/hocon_bench [BYTES]     (default: the service file limit)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "cli/cmd/tovra/local/local_console.h"
#include "lib/hocon/hocon.h"

namespace {

using Clock = std::chrono::steady_clock;

// `line(k)` repeated, numbered from 0, while the text stays within `size`.
std::string fill(size_t size, std::string head, const std::function<std::string(int)>& line,
                 std::string tail = "") {
  std::string text = std::move(head);
  for (int k = 0;; ++k) {
    std::string next = line(k);
    if (text.size() + next.size() + tail.size() > size) break;
    text += next;
  }
  return text + tail;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : tovra::cmd::serviceFileLimit;
  struct Shape {
    const char* name;
    std::string text;
  } shapes[] = {
      {"distinct keys", fill(size, "", [](int k) { return "k" + std::to_string(k) + " = 1\n"; })},
      {"keys of one object",
       fill(
           size, "a {", [](int k) { return "k" + std::to_string(k) + " = 1,"; }, "}")},
      {"merges into one object",
       fill(size, "", [](int k) { return "a { k" + std::to_string(k) + " = 1 }\n"; })},
      {"appends", fill(size, "", [](int) { return "a += 1\n"; })},
      {"array items", fill(
                          size, "a = [", [](int) { return "1,"; }, "]")},
      {"substitutions", fill(size, "a { x = 1 }\n", [](int) { return "b = ${a}\n"; })},
      {"forward substitutions",
       fill(
           size, "", [](int k) { return "k" + std::to_string(k) + " = ${a}\n"; }, "a { x = 1 }\n")},
      {"nesting to the limit", "a = " + std::string(hocon::Limits{}.maxDepth - 1, '[') +
                                   std::string(hocon::Limits{}.maxDepth - 1, ']')},
  };
  std::printf("%-24s %8s %10s\n", "shape", "bytes", "ms/parse");
  for (const Shape& s : shapes) {
    int rounds = 0;
    auto start = Clock::now();
    do {
      auto doc = hocon::Parse(s.text);
      if (!doc) {
        std::fprintf(stderr, "%s: %s\n", s.name, doc.error().text().c_str());
        return 1;
      }
      ++rounds;
    } while (Clock::now() - start < std::chrono::milliseconds(500));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
    std::printf("%-24s %8zu %10.2f\n", s.name, s.text.size(), ms);
  }
}
