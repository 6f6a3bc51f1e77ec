// The gRPC web interface that `services proxy --grpcui` serves under "/ui/":
// one page, compiled into the program, that lists the service's methods,
// offers each request as an editable JSON template made from its descriptor,
// calls the method and shows the replies, the status and the trailers.
//
// It knows nothing of the server that carries it: the proxy hands each
// request under "/ui/" to a UIHolder as a UIRequest and writes back the
// UIResponse. Calls go out through an Invoker, which the proxy points at its
// own port so that they are relayed like any other gRPC call.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace tovra::backoffice {
class Client;
}

namespace tovra::cmd {

using UIHeaders = std::vector<std::pair<std::string, std::string>>;

struct UIRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the request URI as received, "/ui/..." with its query
  UIHeaders headers;   // names in any letter case
  std::string body;
};

struct UIResponse {
  int status = 200;
  UIHeaders headers;
  std::string body;
};

// What one gRPC call gave back: the serialized replies in order, the status
// and the header and trailer metadata.
struct InvokeResult {
  std::vector<std::string> messages;
  int code = 0;
  std::string message;
  UIHeaders headers;
  UIHeaders trailers;
};

// Calls `method` ("/package.Service/Method") with the serialized request
// messages (one for a unary or server-streaming method), half-closes and
// collects everything the server sends. A failed call is an InvokeResult with
// its code, not an error; errors are for calls that could not be made at all.
using Invoker = std::function<base::Result<InvokeResult>(const std::string& method,
                                                         const std::vector<std::string>& requests)>;

// An Invoker over a plain-text gRPC connection to `target` ("127.0.0.1:PORT"),
// dialled at the first call.
Invoker channelInvoker(const std::string& target);

// The interface built from one snapshot of a service's schema.
class UIHandler {
 public:
  virtual ~UIHandler() = default;
  // `req.path` still starts with "/ui".
  virtual UIResponse serve(const UIRequest& req) const = 0;
};

// From a serialized descriptor set, as discovery reports it, with
// `serviceName` shown as the target.
base::Result<std::shared_ptr<const UIHandler>> newUIHandler(const std::string& serviceName,
                                                            const std::string& descriptorSet,
                                                            Invoker invoker);

// Asks the back office for the service's discovery data and builds the
// interface from its schema.
base::Result<std::shared_ptr<const UIHandler>> getGrpcuiHandler(const backoffice::Client& bo,
                                                                const std::string& serviceName,
                                                                Invoker invoker);

// "http://127.0.0.1:PORT/ui/", where the interface of the proxy on `port` is.
std::string grpcuiAddress(int port);

// Opens the interface in the user's browser and returns the line that tells
// the user so, or where to go when no browser could be opened.
std::string openGrpcui(int port);

// The current interface of a running proxy on `port`. Requests for exactly
// "/ui/" rebuild it first; a failed rebuild is told to `warn` and the old one
// stays. Requests whose Origin is not this proxy's own page are refused.
class UIHolder {
 public:
  using Build = std::function<base::Result<std::shared_ptr<const UIHandler>>()>;
  using Warn = std::function<void(const std::string& line)>;

  UIHolder(Build build, int port, Warn warn);
  // Builds the first interface; its error ends the proxy before it listens.
  base::Result<void> init();
  // For every request whose URI begins with "/ui/".
  UIResponse serve(const UIRequest& req);

 private:
  Build build_;
  int port_;
  Warn warn_;
  std::shared_mutex mu_;
  std::shared_ptr<const UIHandler> current_;
};

}  // namespace tovra::cmd
