// The front ends of the platform, each handing its calls to the one Dispatcher.
#pragma once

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

// Inflates a whole gzip stream, or with `compress` deflates one; nothing on
// failure.
std::optional<std::string> zip(std::string_view in, bool compress);

// gRPC-Web over HTTP/1.1: POST /package.Service/Method.
void addGRPCWebRoutes(httplib::Server& server, Dispatcher& dispatcher);

// The control API: GET and DELETE /control/requests, POST and DELETE
// /control/fail, POST /control/respond.
void addControlRoutes(httplib::Server& server, Dispatcher& dispatcher);

}  // namespace tests::platform
