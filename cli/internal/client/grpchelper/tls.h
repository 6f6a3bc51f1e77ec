// The TLS pieces shared by both transports: which roots to trust, and the check
// that a TLS peer speaks HTTP/2, without which gRPC cannot work.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tovra::client::grpchelper {

// The PEM file to trust instead of the system's roots:
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, else SSL_CERT_FILE; empty when neither is set.
std::string trustedRootsFile();

// Runs a TLS handshake with `authority` offering "h2" (and, when the peer
// refuses that, "h2" and "http/1.1"), verifying the peer as the gRPC channel
// does. When a handshake succeeds without agreeing on "h2", prints the hint for users behind an
// intercepting proxy to `errOut` and returns the error that explains it. When it agrees on "h2", or
// fails for any other reason (unreachable, certificate), returns nothing: the channel's own error
// then tells the story.
std::optional<base::Error> checkALPN(std::string_view authority, std::chrono::milliseconds timeout,
                                     std::ostream& errOut);

}  // namespace tovra::client::grpchelper
