// A test platform, a configuration in a fresh folder and a management client
// aimed at the platform, for the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/client/client.h"
#include "cli/internal/config/config.h"
#include "tests/platform/harness.h"
#include "tests/support/process.h"

namespace tovra::client::testing {

// The platform's state: two users, an organization, two projects in two
// regions, tokens of every kind. Listings without a page size give 2 entries.
extern const char* const kFixture;

enum class Transport { Grpc, GrpcWeb };

// "grpc" or "grpcweb", for the names of parameterised tests.
inline std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Grpc ? "grpc" : "grpcweb";
}

struct Env {
  explicit Env(Transport transport, const std::string& fixture = kFixture);

  // A fresh configuration store of the files in `dir`, with `env` as its
  // environment and `now` as its clock.
  base::Result<std::unique_ptr<config::Config>> openConfig();
  // A client on `conf` (the env's own when null).
  std::unique_ptr<Client> newClient(config::Config* conf = nullptr, bool debug = false);

  // The requests to `method` since the last clear, in order.
  std::vector<tests::platform::RecordedRequest> requests(const std::string& method = "");

  Transport transport;
  std::unique_ptr<tests::platform::Harness> platform;
  testsupport::TempDir dir;
  std::map<std::string, std::string> env;
  // The clock of the client and the configuration; the system's when unset.
  std::optional<Time> now;
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  std::ostringstream err;
  std::unique_ptr<config::Config> conf;
};

}  // namespace tovra::client::testing
