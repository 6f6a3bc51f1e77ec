// services proxy: a local HTTP server that relays every request to one
// deployed service through its region's back-office proxy, with the user's
// credentials added.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/cmd/tovra/commands.h"
#include "lib/base/error.h"
#include "lib/httpserve/server.h"

namespace tovra::backoffice {
class Client;
}
namespace tovra::client::grpchelper {
class Connection;
}

namespace tovra::cmd {

// Builds the handler of the gRPC web interface from the service's discovery
// data: `self` is a plain connection to the proxy's own port, through which
// the interface's calls go. The handler sees request paths with the leading
// "/ui" removed.
using grpcuiHandlerBuilder = std::function<base::Result<httpserve::Handler>(
    const backoffice::Client& bo, const std::string& serviceName,
    std::shared_ptr<client::grpchelper::Connection> self)>;

// Without a builder, --grpcui is refused.
Command serviceProxyCommand(App& app, grpcuiHandlerBuilder grpcui = {});

// Whether `authority` (a Host header or :authority, with or without a port)
// names this machine's loopback: 127.0.0.1, localhost or [::1].
bool isLoopbackAuthority(std::string_view authority);
// Whether a page at `origin` may use the web interface of the proxy on
// `port`: "http://" and a loopback host with that port.
bool isUIOrigin(std::string_view origin, int port);
// Whether a listener on `address` is reachable from this machine only.
bool isLoopbackAddress(std::string_view address);
// A grpc-message value: bytes outside printable ASCII and "%" as "%XX".
std::string percentEncodeGrpcMessage(std::string_view message);

}  // namespace tovra::cmd
