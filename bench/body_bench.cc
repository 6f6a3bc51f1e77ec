// How fast large answers of the regional resource API are read: a failure whose Status message
// is N MiB, read through the typed client set over HTTPS on loopback. The time per MiB should
// not grow with N.
//   build/bench/body_bench [MIB...]     (default 1 4 8 15: an answer is read up to 16 MiB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/k8s/status.h"
#include "operators/deployment/client/clientset/clientset.h"
#include "tests/platform/regional_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFixture = R"({"regional": {"objects": [
  {"apiVersion": "tovra.io/v1alpha1", "kind": "TovraService",
   "metadata": {"name": "shop", "namespace": "p1"}, "spec": {}}]}})";

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1, 4, 8, 15};
  auto platform = tests::platform::Harness::start(kFixture);
  if (!platform) {
    std::fprintf(stderr, "%s\n", platform.error().what());
    return 1;
  }
  auto& h = **platform;
  k8s::Config config;
  config.host = "https://localhost:" + std::to_string(h.ports().regional);
  config.tls.caData = tests::platform::regionalCA(h);
  config.bearerToken = "bench";
  config.userAgent = "tovra/bench";
  auto cs = tovra::deployment::clientset::Clientset::NewForConfig(config);
  if (!cs) {
    std::fprintf(stderr, "%s\n", cs.error().what());
    return 1;
  }
  auto services = cs->TovraV1alpha1().TovraServices("p1");

  std::printf("| Status message (MiB) | read (ms) | MiB/s |\n");
  std::printf("|---:|---:|---:|\n");
  for (int mib : sizes) {
    if (mib < 1) continue;
    nlohmann::json rule = {{"status", 422},
                           {"reason", "Invalid"},
                           {"message", std::string(size_t(mib) << 20, 'm')},
                           {"times", 0}};
    auto told = h.httpControl(tests::platform::kRegional, "fail", rule);
    if (!told) {
      std::fprintf(stderr, "%s\n", told.error().what());
      return 1;
    }
    // The first read warms the connection and the platform's copy of the answer.
    (void)services.Get(k8s::Context::withTimeout(std::chrono::seconds(60)), "shop");
    auto start = Clock::now();
    auto r = services.Get(k8s::Context::withTimeout(std::chrono::seconds(60)), "shop");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r || !k8s::IsInvalid(r.error())) {
      std::fprintf(stderr, "%d MiB: not the Invalid failure asked for\n", mib);
      return 1;
    }
    std::printf("| %d | %.1f | %.0f |\n", mib, ms, mib / (ms / 1000));
    (void)h.clearHTTPFailures(tests::platform::kRegional);
    (void)h.clearHTTPRequests(tests::platform::kRegional);
  }
  return 0;
}
