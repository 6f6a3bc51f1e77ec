// Runs the test platform as a child process for a test in any folder: starts it
// on free ports with a fixture, waits until it listens, steers it through its
// control API and stops it when the harness goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "tests/platform/ports.h"

namespace tests::platform {

// A call as the platform received it.
struct RecordedRequest {
  std::string method;                                         // "/package.Service/Method"
  std::string transport;                                      // "grpc", "grpc-tls" or "grpc-web"
  std::vector<std::pair<std::string, std::string>> metadata;  // keys in lower case
  std::string request;                                        // the protobuf JSON form
  std::optional<int64_t> timeoutMs;  // time left to the caller's deadline on arrival
  // Every value of `key`, in order.
  std::vector<std::string> values(std::string_view key) const;
};

struct Failure {
  std::string method;  // empty: any method
  int code = 0;        // gRPC status code; 0 only delays
  std::string message;
  int delayMs = 0;
  int times = 1;  // 0: every call
};

class Harness {
 public:
  // `fixture` is the JSON text of the fixture file (empty for none): see
  // Dispatcher::loadFixture in registry.h.
  static base::Result<std::unique_ptr<Harness>> start(std::string_view fixture = "");
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const Ports& ports() const { return ports_; }
  // "localhost:N", which the platform's certificate names.
  static std::string address(int port);
  // The platform's own directory: fixture, ports file, log and TLS files.
  const std::string& dir() const { return dir_; }
  // The CA that signed the platform's TLS certificate.
  std::string caFile() const { return dir_ + "/ca.pem"; }

  base::Result<std::vector<RecordedRequest>> requests();
  base::Result<void> clearRequests();
  base::Result<void> fail(const Failure& failure);
  base::Result<void> clearFailures();
  // Seeds what `method` answers from now on; `entry` as in the fixture's "methods".
  base::Result<void> respond(std::string_view method, std::string_view entry);

 private:
  Harness() = default;
  base::Result<std::string> call(const char* verb, const std::string& path,
                                 const std::string& body = "");

  pid_t pid_ = -1;
  std::string dir_;
  Ports ports_;
};

}  // namespace tests::platform
