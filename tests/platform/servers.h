// The front ends of the platform, each handing its calls to the one Dispatcher.
#pragma once

#include <memory>
#include <string>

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

// gRPC-Web over HTTP/1.1: POST /package.Service/Method.
void addGRPCWebRoutes(httplib::Server& server, Dispatcher& dispatcher);

// The control API: GET and DELETE /control/requests, POST and DELETE
// /control/fail, POST /control/respond.
void addControlRoutes(httplib::Server& server, Dispatcher& dispatcher);

}  // namespace tests::platform
