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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace tovra::backoffice {
class Client;
}

namespace tovra::cmd {

using UIHeaders = std::vector<std::pair<std::string, std::string>>;

// Ends a call from another thread: the browser that asked for it went away.
class CallCancel {
 public:
  // From any thread, any number of times.
  void cancel();
  // Runs `f` at cancel(), at once when that came already, until detach().
  void attach(std::function<void()> f);
  // After it `f` is neither running nor run.
  void detach();

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  std::function<void()> f_;
};

struct UIRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the request URI as received, "/ui/..." with its query
  UIHeaders headers;   // names in any letter case
  std::string body;
  // Cancels the request's call, if it makes one; none is a client that stays.
  std::shared_ptr<CallCancel> cancel = nullptr;
};

struct UIResponse {
  int status = 200;
  UIHeaders headers;
  std::string body;
};

// What one gRPC call gave back: the serialized replies in order, the status
// and the header and trailer metadata. `cut`: the server sent more replies
// than are kept, and the call was cancelled at the first one past the bound.
struct InvokeResult {
  std::vector<std::string> messages;
  bool cut = false;
  int code = 0;
  std::string message;
  UIHeaders headers;
  UIHeaders trailers;
};

// Calls `method` ("/package.Service/Method") with the serialized request
// messages (one for a unary or server-streaming method), half-closes and
// collects what the server sends. A failed call is an InvokeResult with its
// code, not an error; errors are for calls that could not be made at all.
// `cancel` (may be null) ends the call from another thread.
using Invoker = std::function<base::Result<InvokeResult>(
    const std::string& method, const std::vector<std::string>& requests, CallCancel* cancel)>;

// The bounds of the interface's calls, each made for a browser, to a service
// that may never answer or never stop answering.
struct UICallLimits {
  // A call still under way after this ends with DEADLINE_EXCEEDED.
  std::chrono::milliseconds timeout = std::chrono::minutes(1);
  // The replies kept of one call, and their bytes: the call is cancelled at
  // the first reply past either, and the page says the rest was cut.
  size_t maxReplies = 1000;
  size_t maxReplyBytes = 4 << 20;
  // The body of a request to the interface (a call's requests, in JSON);
  // a larger one is refused with 413.
  size_t maxRequestBytes = 4 << 20;
};

// An Invoker over a plain-text gRPC connection to `target` ("127.0.0.1:PORT"),
// dialled at the first call.
Invoker channelInvoker(const std::string& target, UICallLimits limits = {});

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

// Asks the back office for the service's discovery data, within `timeout`
// (none when zero), and builds the interface from its schema.
base::Result<std::shared_ptr<const UIHandler>> getGrpcuiHandler(
    const backoffice::Client& bo, const std::string& serviceName, Invoker invoker,
    std::chrono::milliseconds timeout = {});

// "http://127.0.0.1:PORT/ui/", where the interface of the proxy on `port` is.
std::string grpcuiAddress(int port);

// Opens the interface in the user's browser and returns the line that tells
// the user so, or where to go when no browser could be opened.
std::string openGrpcui(int port);

// The current interface of a running proxy on `port`. Requests for exactly
// "/ui/" rebuild it first; a failed rebuild is told to `warn` and the old one
// stays. Requests whose Origin is not this proxy's own page are refused. A
// request is served by the interface current when it came, held only by it,
// so that a call that takes long keeps nothing else waiting.
class UIHolder {
 public:
  using Build = std::function<base::Result<std::shared_ptr<const UIHandler>>()>;
  using Warn = std::function<void(const std::string& line)>;

  UIHolder(Build build, int port, Warn warn);
  // Builds the first interface; its error ends the proxy before it listens.
  base::Result<void> init();
  // The port the proxy took, when it differs from the one asked for (0);
  // before the first request.
  void setPort(int port) { port_ = port; }
  // For every request whose URI begins with "/ui/".
  UIResponse serve(const UIRequest& req);

 private:
  Build build_;
  std::atomic<int> port_;
  Warn warn_;
  std::mutex mu_;
  std::shared_ptr<const UIHandler> current_;
};

}  // namespace tovra::cmd
