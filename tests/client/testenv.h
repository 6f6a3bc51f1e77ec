// A test platform, a configuration in a fresh folder and a management client
// aimed at the platform, for the client's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

enum class Transport { GRPC, GRPCWeb };

// The token a call carries.
enum class Auth { Access, Refresh, None };

// Drops the result: a table checks what was sent, and that it worked.
template <class T>
base::Result<void> done(base::Result<T> r) {
  if (!r) return base::fail(std::move(r).error());
  return {};
}

// One operation of a table of operations.
struct Op {
  const char* name;
  std::string method;  // the call whose request is checked (the last of the operation)
  std::function<base::Result<void>(Client&)> run;
  std::string request;  // that request in the protobuf JSON form
  Auth auth;
  std::string error;  // the text when `method` fails with PermissionDenied "nope"
};

// The text of the failure that Env::check injects.
extern const std::string nope;

// "grpc" or "grpcweb", for the names of parameterised tests.
inline std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::GRPC ? "grpc" : "grpcweb";
}

struct Env {
  explicit Env(Transport transport, const std::string& fixture = kFixture);

  // A fresh configuration store of the files in `dir`, with `env` as its
  // environment and `now` as its clock.
  base::Result<std::unique_ptr<config::Config>> openConfig();
  // A client on `conf` (the env's own when null).
  std::unique_ptr<Client> newClient(config::Config* conf = nullptr, bool debug = false);

  // Runs `op` on `c` (signed in as users/u1 with "access-u1" and "refresh-u1")
  // twice: with `op.method` failing, for the error's text and status code, and
  // working, for the request, its token and its command metadata.
  void check(Client& c, const Op& op);
  // check of each of `ops` in turn, on one client signed in as users/u1.
  void checkAll(const std::vector<Op>& ops);
  // Each operation that needs a token fails without one, and nothing is sent.
  void checkNothingIsSent(Client& c, const std::vector<Op>& ops);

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
  // What the clients print as results.
  std::ostringstream out;
  std::unique_ptr<config::Config> conf;
};

}  // namespace tovra::client::testing
