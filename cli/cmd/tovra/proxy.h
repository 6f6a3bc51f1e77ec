// services proxy: a local HTTP server that relays every request to one
// deployed service through its region's back-office proxy, with the user's
// credentials added.
#pragma once

#include <string>
#include <string_view>

#include "cli/cmd/tovra/commands.h"

namespace tovra::cmd {

Command serviceProxyCommand(App& app);

// Whether `authority` (a Host header or :authority, with or without a port)
// names this machine's loopback: 127.0.0.1, localhost or [::1].
bool isLoopbackAuthority(std::string_view authority);
// Whether a listener on `address` is reachable from this machine only.
bool isLoopbackAddress(std::string_view address);
// A grpc-message value: bytes outside printable ASCII and "%" as "%XX".
std::string percentEncodeGrpcMessage(std::string_view message);

}  // namespace tovra::cmd
