// Runs the test platform as a child process for a test in any folder: starts it
// on free ports with a fixture, waits until it listens, steers it through its
// control API and stops it when the harness goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// A request as one of the platform's HTTP fakes (http_fake.h) received it.
struct HTTPRequest {
  std::string transport;  // "https", "http", or "unix" (the container engine)
  std::string method;
  std::string path;
  std::string query;                                         // as sent, escaped
  std::map<std::string, std::string> params;                 // the query decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The first value of header `name` (lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Failure {
  std::string method{};  // empty: any method
  int code = 0;          // gRPC status code; 0 only delays
  std::string message{};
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
  // The platform's process, for a bench that places it on a core.
  pid_t pid() const { return pid_; }

  base::Result<std::vector<RecordedRequest>> requests();
  base::Result<void> clearRequests();
  base::Result<void> fail(const Failure& failure);
  base::Result<void> clearFailures();
  // Seeds what `method` answers from now on; `entry` as in the fixture's "methods".
  base::Result<void> respond(std::string_view method, std::string_view entry);

  // The HTTP fakes, each by its name (kRegional, kContainerRegistry, in the fake's
  // *_harness.h): what it received, in order.
  base::Result<std::vector<HTTPRequest>> httpRequests(std::string_view fake) const;
  // The same as "METHOD path" lines, for a test that compares the whole sequence, so that an
  // extra or a missing call fails it.
  base::Result<std::vector<std::string>> httpCalls(std::string_view fake) const;
  base::Result<void> clearHTTPRequests(std::string_view fake) const;
  base::Result<void> clearHTTPFailures(std::string_view fake) const;
  // POSTs `body` to /control/`fake`/`what`: "fail" with a rule of http_fake.h, or one of the
  // fake's own routes.
  base::Result<void> httpControl(std::string_view fake, std::string_view what,
                                 const nlohmann::json& body) const;
  base::Result<void> httpControl(std::string_view fake, std::string_view what) const;

 private:
  Harness() = default;
  base::Result<std::string> call(const char* verb, const std::string& path,
                                 const std::string& body = "") const;

  pid_t pid_ = -1;
  std::string dir_;
  Ports ports_;
};

}  // namespace tests::platform
