// The front ends of the platform, each handing its calls to the one Dispatcher.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/platform/registry.h"

namespace grpc {
class CallbackGenericService;
}
namespace httplib {
class Server;
}

namespace tests::platform {

// Native gRPC: every method of every linked schema, served generically.
std::unique_ptr<grpc::CallbackGenericService> newGRPCService(Dispatcher& dispatcher,
                                                             std::string transport);

// The largest message the platform inflates, as a gRPC peer's default.
inline constexpr size_t kMaxInflatedMessage = 4 << 20;

// gRPC-Web over HTTP/1.1: POST /package.Service/Method.
void addGRPCWebRoutes(httplib::Server& server, Dispatcher& dispatcher);

// The control API: GET and DELETE /control/requests, POST and DELETE
// /control/fail, POST /control/respond.
void addControlRoutes(httplib::Server& server, Dispatcher& dispatcher);

}  // namespace tests::platform
