// Pieces that every operation of the client shares: the error texts around a
// remote error and the reading of token expiries. Private to the client.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/internal/client/client.h"
#include "lib/base/error.h"

namespace tovra::client {

// A text around the remote error whose status stays readable to callers
// (grpcCode): the cause's text is the format's last argument.
template <class... Args>
std::unexpected<base::Error> failw(base::Error cause,
                                   fmt::format_string<Args..., const std::string&> f,
                                   Args&&... args) {
  return base::fail(base::wrapf(std::move(cause), f, std::forward<Args>(args)...));
}

// The same text keeping only the cause's words.
template <class... Args>
std::unexpected<base::Error> failv(const base::Error& cause,
                                   fmt::format_string<Args..., const std::string&> f,
                                   Args&&... args) {
  return base::fail(base::Error(fmt::format(f, std::forward<Args>(args)..., cause.text())));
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
