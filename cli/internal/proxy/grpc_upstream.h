// gRPC calls over the plain relay's clear-text HTTP/2 connections: the same
// opaque messages as the gRPC connection carries, without a gRPC library
// between the relay and the socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/client/grpchelper/connection.h"
#include "lib/httpserve/upstream.h"

namespace tovra::proxy {

using httpserve::Upstream;

// Opens `method` ("/package.Service/Method") on `upstream` with the
// metadata of `ctx` and `extra`. A reply larger than `maxMessage` ends the
// call with RESOURCE_EXHAUSTED. With `sendsAtOnce` the caller sends its
// messages straight after, and the call's headers leave with the first.
base::Result<std::unique_ptr<client::grpchelper::RawStream>> OpenUpstreamCall(
    Upstream& upstream, const client::grpchelper::CallContext& ctx, std::string_view method,
    const client::grpchelper::Metadata& extra, size_t maxMessage, bool sendsAtOnce);

}  // namespace tovra::proxy
