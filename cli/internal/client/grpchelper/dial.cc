/*
 * Picks the transport behind a connection and gathers the credentials' metadata for a call. Dial
 * only forwards its settings to one of two constructors, and requestMetadata passes a credential's
 * failure through asStatus.
 */
#include "cli/internal/client/grpchelper/transports.h"

namespace tovra::client::grpchelper {

base::Result<std::shared_ptr<Connection>> Dial(
    std::string_view host, bool insecure, bool grpcWeb, std::string_view userAgent, bool debug,
    std::ostream& errOut, std::vector<std::shared_ptr<PerRPCCredentials>> credentials) {
  if (grpcWeb) {
    // An empty list gives a null pointer, meaning no credentials.
    std::shared_ptr<PerRPCCredentials> first = credentials.empty() ? nullptr : credentials.front();
    return newGRPCWebConnection(std::string(host), insecure, std::string(userAgent),
                                std::move(first), debug, errOut);
  }
  return newNativeConnection(std::string(host), insecure, std::string(userAgent), errOut,
                             std::move(credentials));
}

base::Result<std::unique_ptr<RawStream>> Connection::NewRawStream(const CallContext&,
                                                                  std::string_view) {
  // gRPC-Web sends a call's request when it is opened and nothing after.
  return base::fail(
      statusError(Code::Unimplemented, "relayed streams need the native gRPC transport"));
}

base::Error asStatus(base::Error err) {
  // A status keeps its code and an end of stream stays recognisable; other errors become Unknown
  // with their text.
  if (grpcStatus(err) || isEndOfStream(err)) return err;
  return statusError(Code::Unknown, err.text());
}

base::Result<Metadata> requestMetadata(const std::vector<std::shared_ptr<PerRPCCredentials>>& all,
                                       const CallContext& ctx, const std::string& uri) {
  Metadata out;
  for (const auto& creds : all) {
    if (!creds) continue;
    auto entries = creds->GetRequestMetadata(ctx, {uri});
    if (!entries) return base::fail(asStatus(std::move(entries).error()));
    // Entries are appended, not merged: a key given by two credentials appears twice, in the order
    // of the credentials.
    for (auto& [k, v] : *entries) out.emplace_back(k, v);
  }
  return out;
}

}  // namespace tovra::client::grpchelper
