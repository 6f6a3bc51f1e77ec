// What a peer's reply costs in memory, beside its size, and how long it takes to read: the
// resource API's parse tree (lib/k8s) over documents shaped to cost it the most per byte within
// the 64 MiB a reply may take, and each list road over a list of many minimal items, read as
// the road reads it: a regional list into its records, the registry's list as its reply is
// checked and parsed, a management list as its reply's bytes are checked and parsed. Peak is
// the process's, so run one shape at a time for its own figure.
//   build/bench/json_memory_bench [SHAPE [SIZE [unbounded]]]
//     tree shapes (SIZE in MiB, 64 by default): array, object, nested
//     list shapes (SIZE in items, 2,000,000 by default): services ({} items), named (items of
//     a 25-letter name), pods, events, registry ({"a":[]} items), registry-empty ({} items),
//     registry-texts ("" items), projects (empty projects, 0a 00 each)
//   unbounded: a regional list read into its records whatever they take, and a management
//   reply parsed without its items counted first, as both were read before their bounds; what
//   a record costs then shows.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/internal/client/grpchelper/reply_items.h"
#include "lib/base/depth.h"
#include "lib/k8s/core.h"
#include "lib/k8s/json_value.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "tests/support/many_items.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace {

using testsupport::manyItems;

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

// The heap in use; large blocks are mapped apart from the heap's arena.
std::size_t inUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// One road over `text`: the outcome ("read" or the error) and the number of things it counts
// in what it holds (values or items); what it read is held until the figures are taken.
struct Read {
  std::string outcome;
  std::size_t count = 0;
  std::function<void()> release;
};

bool unbounded = false;

template <class T>
Read records(const std::string& text, std::size_t items) {
  k8s::DecodeOptions options;
  if (unbounded) options.maxRecordBytes = std::numeric_limits<std::size_t>::max();
  auto read = std::make_shared<base::Result<T>>(k8s::fromJSON<T>(text, options));
  if (!*read) return {read->error().text(), 0, [] {}};
  return {"read", items, [read] {}};
}

// The registry's road: the reply checked, then parsed.
Read registry(const std::string& text, std::size_t items) {
  if (auto size = base::CheckJSONSize(text, std::size_t(1) << 20); !size)
    return {size.error().text(), 0, [] {}};
  auto doc = std::make_shared<nlohmann::json>(nlohmann::json::parse(text));
  return {"read", items, [doc] {}};
}

Read projects(const std::string& bytes, std::size_t items) {
  auto reply = std::make_shared<tovra::projects::v1alpha::ListProjectsResponse>();
  auto parsed = unbounded ? base::Result<bool>(reply->ParseFromString(bytes))
                          : tovra::client::grpchelper::ParseReply(bytes, *reply);
  if (!parsed) return {parsed.error().text(), 0, [] {}};
  if (!*parsed) return {"invalid wire-format data", 0, [] {}};
  return {"read", items, [reply] {}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = argc > 1 ? argv[1] : "array";
  bool tree = shape == "array" || shape == "object" || shape == "nested";
  std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : tree ? 64 : 2'000'000;
  unbounded = argc > 3 && std::string(argv[3]) == "unbounded";
  std::string text;
  std::function<Read()> road;
  const std::string items = R"({"kind":"List","items":[)";
  if (tree) {
    text = document(shape, size << 20);
    road = [&] {
      auto parsed = std::make_shared<base::Result<k8s::json::Value>>(k8s::json::parse(text));
      if (!*parsed) return Read{parsed->error().text(), 0, [] {}};
      return Read{"parsed", values(**parsed), [parsed] {}};
    };
  } else if (shape == "services" || shape == "named") {
    std::string item =
        shape == "named" ? R"({"metadata":{"name":")" + std::string(25, 'n') + "\"}}" : "{}";
    text = manyItems(items, item, size, "]}");
    road = [&] { return records<tovra::deployment::v1alpha1::TovraServiceList>(text, size); };
  } else if (shape == "pods") {
    text = manyItems(items, "{}", size, "]}");
    road = [&] { return records<k8s::PodList>(text, size); };
  } else if (shape == "events") {
    text = manyItems(items, "{}", size, "]}");
    road = [&] { return records<k8s::EventList>(text, size); };
  } else if (shape == "registry" || shape == "registry-empty" || shape == "registry-texts") {
    std::string item = shape == "registry"         ? R"({"a":[]})"
                       : shape == "registry-empty" ? "{}"
                                                   : "\"\"";
    text = manyItems(R"({"images":[)", item, size, "]}");
    road = [&] { return registry(text, size); };
  } else if (shape == "projects") {
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) text += std::string("\x0a\x00", 2);
    road = [&] { return projects(text, size); };
  } else {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    return 2;
  }

  std::size_t before = inUse();
  auto start = std::chrono::steady_clock::now();
  Read read = road();
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::size_t held = inUse() - before;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("| shape | text (MiB) | outcome | %s | bytes a %s | read (ms) | peak (MiB) |\n",
              tree ? "values" : "items", tree ? "value" : "item");
  std::printf("|---|---:|---|---:|---:|---:|---:|\n");
  std::size_t n = read.count;
  std::printf("| %s%s | %.1f | %s | %zu | %.1f | %.0f | %ld |\n", shape.c_str(),
              unbounded ? " (unbounded)" : "", double(text.size()) / (1 << 20),
              read.outcome.substr(0, 120).c_str(), n, n ? double(held) / double(n) : 0.0, ms,
              usage.ru_maxrss / 1024);
  read.release();
  return 0;
}
