// The two implementations behind Dial.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/client/grpchelper/connection.h"

namespace tovra::client::grpchelper {

std::shared_ptr<Connection> newNativeConnection(
    std::string host, bool insecure, std::string userAgent, std::ostream& errOut,
    std::vector<std::shared_ptr<PerRPCCredentials>> credentials);

std::shared_ptr<Connection> newGRPCWebConnection(std::string authority, bool insecure,
                                                 std::string userAgent,
                                                 std::shared_ptr<PerRPCCredentials> credentials,
                                                 bool debug, std::ostream& errOut);

// Every entry of `credentials` for one call to `uri`; an error of the
// credentials becomes the call's status (Unknown unless it carries one).
base::Result<Metadata> requestMetadata(const std::vector<std::shared_ptr<PerRPCCredentials>>& all,
                                       const CallContext& ctx, const std::string& uri);

// An error as a call status: unchanged when it carries a status or is the end
// of a stream, else Unknown with the error's text.
base::Error asStatus(base::Error err);

}  // namespace tovra::client::grpchelper
