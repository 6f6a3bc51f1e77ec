// What one management call costs over each transport against the local test platform: the
// dial (no connection yet), the first call (connection and handshake) and the median and 90th
// percentile of the calls after it.
//   build/bench/transport_bench [CALLS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/client/grpchelper/connection.h"
#include "tests/platform/harness.h"
#include "tovra/projects/v1alpha/projects.tovra.pb.h"

namespace {

namespace gh = tovra::client::grpchelper;
namespace projects = tovra::projects::v1alpha;
using Clock = std::chrono::steady_clock;
using tests::platform::Ports;

// One row of the run table. port points to a member of Ports, so a row can say which port it dials
// while the number itself is read from the running harness as h.ports().*t.port.
struct Transport {
  const char* name;
  bool grpcWeb;
  bool insecure;
  int Ports::*port;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  // atoi gives 0 for text that is not a number, so that, zero and negative counts fall back to
  // 1000. At least one sample must exist for the percentile lookups below.
  if (calls < 1) calls = 1000;
  auto platform = tests::platform::Harness::start();
  if (!platform) {
    std::fprintf(stderr, "%s\n", platform.error().what());
    return 1;
  }
  auto& h = **platform;
  // gRPC takes its default root certificates from the file named here, so the variable has to be
  // set before the TLS row dials.
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", h.caFile().c_str(), 1);
  // One canned answer serves the three rows, since each of them calls this same method.
  auto seeded = h.respond("/tovra.projects.v1alpha.Projects/GetProject",
                          R"({"response": {"name": "projects/p"}})");
  if (!seeded) {
    std::fprintf(stderr, "%s\n", seeded.error().what());
    return 1;
  }

  const Transport transports[] = {
      {"grpc over TLS", false, false, &Ports::grpcTLS},
      {"grpc, plain text", false, true, &Ports::grpc},
      {"grpc-web, plain text", true, true, &Ports::grpcWeb},
  };
  std::printf("%d unary calls after the first, on loopback\n\n", calls);
  std::printf("| transport | dial (us) | first call (us) | median (us) | p90 (us) |\n");
  std::printf("|:---|---:|---:|---:|---:|\n");
  for (const Transport& t : transports) {
    std::ostringstream err;
    auto dialStart = Clock::now();
    auto conn =
        gh::Dial(h.address(h.ports().*t.port), t.insecure, t.grpcWeb, "tovra/bench", false, err);
    auto dialTook = Clock::now() - dialStart;
    if (!conn) {
      std::fprintf(stderr, "%s: %s\n", t.name, conn.error().what());
      return 1;
    }
    projects::ProjectsClient client(*conn);
    auto firstStart = Clock::now();
    auto first = client.GetProject(gh::CallContext::withTimeout(std::chrono::seconds(10)), {});
    auto firstTook = Clock::now() - firstStart;
    if (!first) {
      std::fprintf(stderr, "%s: %s\n", t.name, first.error().what());
      return 1;
    }
    std::vector<double> us;
    // Reserving up front keeps vector growth from reallocating between timed calls.
    us.reserve(calls);
    for (int i = 0; i < calls; ++i) {
      auto start = Clock::now();
      auto r = client.GetProject(gh::CallContext::withTimeout(std::chrono::seconds(10)), {});
      // The time is stored before the result is checked, but a failed call ends the program before
      // its row is printed.
      us.push_back(micros(Clock::now() - start));
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", t.name, r.error().what());
        return 1;
      }
    }
    // The percentiles are read by position, so the samples must be in order. With 1000 calls they
    // are us[500] and us[900]; with one call both are us[0].
    std::sort(us.begin(), us.end());
    std::printf("| %s | %.1f | %.0f | %.0f | %.0f |\n", t.name, micros(dialTook), micros(firstTook),
                us[us.size() / 2], us[us.size() * 9 / 10]);
    // The platform records every call; keep its memory flat between transports.
    (void)h.clearRequests();
  }
  return 0;
}
