// Pieces that every operation of the client shares: the call of a remote
// operation and the reading of token expiries. Private to the client.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cli/internal/client/client.h"
#include "lib/base/error.h"

namespace tovra::client {

template <class Stub>
const Stub& Client::stub() const {
  if constexpr (std::is_same_v<Stub, users::v1alpha::UsersClient>)
    return *usersClient_;
  else if constexpr (std::is_same_v<Stub, projects::v1alpha::ProjectsClient>)
    return *projectsClient_;
  else if constexpr (std::is_same_v<Stub, admin::v1alpha::AdminClient>)
    return *adminClient_;
  else if constexpr (std::is_same_v<Stub, organizations::v1alpha::OrganizationsClient>)
    return *organizationsClient_;
  else if constexpr (std::is_same_v<Stub, auth::v1alpha::AuthClient>)
    return *authClient_;
  else if constexpr (std::is_same_v<Stub, billing::v1alpha::TrialClient>)
    return *trialClient_;
  else
    static_assert(std::is_void_v<Stub>, "not a stub of the management connection");
}

template <class Stub, class Request, class Reply, class... Args>
base::Result<Reply> Client::callIn(const CallContext& ctx, Method<Stub, Request, Reply> method,
                                   const Request& request,
                                   fmt::format_string<Args..., const std::string&> context,
                                   Args&&... args) {
  base::Result<Reply> reply = (stub<Stub>().*method)(ctx, request, {});
  if (!reply)
    return base::fail(base::wrapf(std::move(reply).error(), context, std::forward<Args>(args)...));
  return reply;
}

template <Client::Credential credential, class Stub, class Request, class Reply, class... Args>
base::Result<Reply> Client::call(Method<Stub, Request, Reply> method, const Request& request,
                                 fmt::format_string<Args..., const std::string&> context,
                                 Args&&... args) {
  ScopedContext ctx = TRY(contextFor(credential));
  return callIn(ctx, method, request, context, std::forward<Args>(args)...);
}

// The whole seconds of a timestamp as a point in time; nothing when it lies
// outside what a time point holds or outside the years 1 to 9999.
std::optional<Time> timeFromTimestamp(const google::protobuf::Timestamp& ts);

// The expiry of a token reply. A reply without one would pass for a token
// that expired long ago and be fetched again on every call, so it is refused.
template <class Reply>
base::Result<Time> expiryOf(const Reply& reply, std::string_view context) {
  if (!reply.has_expire_time()) return base::failf("{}: the reply carries no expiry time", context);
  std::optional<Time> t = timeFromTimestamp(reply.expire_time());
  if (!t) return base::failf("{}: the reply's expiry time is out of range", context);
  return *t;
}

}  // namespace tovra::client
