// The test platform: the management services on loopback, over native gRPC in
// plain text and TLS and over gRPC-Web, all answered by one Dispatcher, with a
// control API beside them.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "tests/platform/ports.h"

namespace tests::platform {

struct Options {
  std::string fixtureFile;  // JSON; none seeds nothing
  // Receives "ca.pem" (the CA to trust), "server.pem" and "server.key".
  std::string tlsDir;
  // The container registry's port when it is free (its host names it, so a host that a
  // run printed holds for the next); 0 or a busy port: a free one.
  int registryPort = 0;
};

class Platform {
 public:
  static base::Result<std::unique_ptr<Platform>> start(const Options& options);
  ~Platform();
  const Ports& ports() const;
  void shutdown();

  struct State;

 private:
  explicit Platform(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tests::platform
