// tovra-test-platform --ports-file FILE [--fixture FILE] [--tls-dir DIR] [--parent PID]
//                     [--registry-port PORT]
//
// Serves the management services and the regional resource API on loopback
// until SIGTERM or SIGINT. Once it listens, it writes its ports (see ports.h)
// to the ports file (whole, by renaming), and the CAs to trust to DIR/ca.pem
// and DIR/regional-ca.pem (DIR defaults to the ports file's directory); the container
// engine's API listens on DIR/engine.sock. With --parent it ends when process
// PID (the one that started it) does, however that one ends. With --registry-port the
// container registry listens on PORT when it is free.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/platform/platform.h"

// Read by AddressSanitizer's runtime, when the build has it, before the environment's options.
// The platform is the tests' peer, not what they test: its leaks at exit, the allocation
// stacks of a report and the delay before freed memory is used again are not worth the fifth
// of its start and stop that they cost, in a platform started for every test case.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:malloc_context_size=0:quarantine_size_mb=0";
}

namespace {

int usage() {
  std::fputs(
      "usage: tovra-test-platform --ports-file FILE [--fixture FILE] [--tls-dir DIR] "
      "[--parent PID] [--registry-port PORT]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string portsFile;
  tests::platform::Options options;
  pid_t parent = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--ports-file")
      portsFile = argv[++i];
    else if (arg == "--fixture")
      options.fixtureFile = argv[++i];
    else if (arg == "--tls-dir")
      options.tlsDir = argv[++i];
    else if (arg == "--parent")
      parent = std::atoi(argv[++i]);
    else if (arg == "--registry-port")
      options.registryPort = std::atoi(argv[++i]);
    else
      return usage();
  }
  if (portsFile.empty()) return usage();
  if (options.tlsDir.empty())
    options.tlsDir = std::filesystem::absolute(portsFile).parent_path().string();

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A test killed at its timeout, or a benchmark stopped with ^C, leaves no
  // platform behind. The check after catches a parent gone already.
  if (parent > 0 && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)) return 1;

  auto platform = tests::platform::Platform::start(options);
  if (!platform) {
    std::fprintf(stderr, "tovra-test-platform: %s\n", platform.error().what());
    return 1;
  }
  const auto& p = (*platform)->ports();
  nlohmann::json ports = {{"grpc", p.grpc},
                          {"grpcTls", p.grpcTLS},
                          {"grpcWeb", p.grpcWeb},
                          {"http", p.http},
                          {"regional", p.regional},
                          {"regionalHttp", p.regionalHTTP},
                          {"backofficeProxy", p.backofficeProxy}};
  std::string tmp = portsFile + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << ports.dump() << "\n";
  }
  if (std::rename(tmp.c_str(), portsFile.c_str()) != 0) {
    std::fprintf(stderr, "tovra-test-platform: unable to write %s\n", portsFile.c_str());
    return 1;
  }
  std::fprintf(stderr, "tovra-test-platform: listening on %s\n", ports.dump().c_str());

  int sig = 0;
  sigwait(&stop, &sig);
  (*platform)->shutdown();
  return 0;
}
