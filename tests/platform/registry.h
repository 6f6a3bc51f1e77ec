// How the platform answers a call. Every transport hands its calls to one
// Dispatcher, which records them, applies injected failures and delays, and
// answers from a registered handler or else from the fixture's canned replies.
// A later feature that needs state registers handlers for its methods here.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace tests::platform {

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Status {
  int code = 0;  // a gRPC status code; 0 is success
  std::string message;
};

struct CallInfo {
  std::string method;     // "/package.Service/Method"
  std::string transport;  // "grpc", "grpc-tls" or "grpc-web"
  Metadata metadata;      // keys in lower case
  // Time left until the caller's deadline when the call arrived, if it sent one.
  std::optional<std::chrono::milliseconds> timeout;
  // The first value of `key`, or "".
  std::string value(std::string_view key) const;
};

// Where a handler sends its replies. send returns false once the caller has gone.
class Replies {
 public:
  virtual ~Replies() = default;
  virtual bool send(const google::protobuf::Message& reply) = 0;
  virtual bool cancelled() const = 0;
};

using Handler =
    std::function<Status(const google::protobuf::Message& request, const CallInfo&, Replies&)>;

class Registry {
 public:
  void add(std::string method, Handler handler) {
    handlers_[std::move(method)] = std::move(handler);
  }

  // A typed unary handler: fills `reply` or returns a failure status.
  template <class Req, class Resp>
  void unary(std::string method, std::function<Status(const Req&, const CallInfo&, Resp&)> fn) {
    add(std::move(method),
        [fn](const google::protobuf::Message& req, const CallInfo& call, Replies& out) {
          Resp reply;
          Status st = fn(static_cast<const Req&>(req), call, reply);
          if (st.code == 0) out.send(reply);
          return st;
        });
  }

  const Handler* find(const std::string& method) const {
    auto it = handlers_.find(method);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Handler> handlers_;
};

// What the fixture or the control API says a method answers.
struct Canned {
  std::vector<std::string> replies;  // serialized messages, in order
  std::optional<Status> status;      // sent after the replies; success when absent
  bool overHandler = false;          // answered so even where a handler with state serves
};

struct FailRule {
  std::string method;  // empty: any method
  Status status;       // code 0: only the delay
  std::chrono::milliseconds delay{0};
  int times = 1;  // calls it applies to; 0 for every call
};

struct Recorded {
  CallInfo call;
  nlohmann::json request;  // the protobuf JSON form
};

class Dispatcher {
 public:
  explicit Dispatcher(Registry registry) : registry_(std::move(registry)) {}
  // The handlers, given once before the first call (a server may listen
  // already, so that the fixture can name its address).
  void setRegistry(Registry registry) { registry_ = std::move(registry); }

  // `entry` is one method's fixture entry: {"response": {...}} for one reply,
  // {"responses": [...]} for a stream, and/or {"status": {"code": 5, "message": "..."}};
  // with "overHandler": true it answers instead of the method's handler with state.
  base::Result<void> setCanned(const std::string& method, const nlohmann::json& entry);
  // The whole fixture: {"methods": {method: entry, ...}, "failures": [rule, ...]}.
  base::Result<void> loadFixture(const nlohmann::json& fixture);
  void addFailure(FailRule rule);
  void clearFailures();
  nlohmann::json requests() const;
  void clearRequests();

  // One call from any transport: decodes `request`, records it, and answers.
  Status dispatch(const CallInfo& call, const std::string& request, Replies& out);
  // Ends the injected delays under way, so that the platform stops at once.
  void stop() { stopping_ = true; }

 private:
  std::optional<FailRule> takeFailure(const std::string& method);

  Registry registry_;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mu_;
  std::map<std::string, Canned> canned_;
  std::vector<FailRule> failures_;
  std::vector<Recorded> recorded_;
};

// Decodes the protobuf JSON form of a message, as fixtures write it, into `out`; the error is
// the decoder's own text.
base::Result<void> messageFromJSON(const nlohmann::json& json, google::protobuf::Message& out);

// The handlers with state, registered before the platform starts; `fixture`
// is the whole fixture file, whose other sections such handlers may read.
void registerHandlers(Registry& registry, const nlohmann::json& fixture);

}  // namespace tests::platform
