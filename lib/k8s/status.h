// Status errors of a resource API: the server's Status record (reason, code, message and
// details) carried as a detail of base::Error, so that callers branch on the reason through
// any number of wrappings ("unable to get service: ..." still answers IsNotFound).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/meta.h"
#include "lib/k8s/object.h"

namespace k8s {

// The reasons of the API conventions. An empty reason is Unknown.
namespace reason {
inline constexpr std::string_view Unknown = "";
inline constexpr std::string_view Unauthorized = "Unauthorized";
inline constexpr std::string_view Forbidden = "Forbidden";
inline constexpr std::string_view NotFound = "NotFound";
inline constexpr std::string_view AlreadyExists = "AlreadyExists";
inline constexpr std::string_view Conflict = "Conflict";
inline constexpr std::string_view Gone = "Gone";
inline constexpr std::string_view Invalid = "Invalid";
inline constexpr std::string_view ServerTimeout = "ServerTimeout";
inline constexpr std::string_view Timeout = "Timeout";
inline constexpr std::string_view TooManyRequests = "TooManyRequests";
inline constexpr std::string_view BadRequest = "BadRequest";
inline constexpr std::string_view MethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view NotAcceptable = "NotAcceptable";
inline constexpr std::string_view RequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view UnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view InternalError = "InternalError";
inline constexpr std::string_view Expired = "Expired";
inline constexpr std::string_view ServiceUnavailable = "ServiceUnavailable";
}  // namespace reason

struct StatusCause {
  std::string reason{};  // "type" of the cause, e.g. "FieldValueInvalid"
  std::string message{};
  std::string field{};
  bool operator==(const StatusCause&) const = default;
};

struct StatusDetails {
  std::string name{};
  std::string group{};
  std::string kind{};
  std::string uid{};
  std::vector<StatusCause> causes{};
  std::int32_t retryAfterSeconds = 0;
  bool operator==(const StatusDetails&) const = default;
};

class Status final : public ListKind<Status> {
 public:
  TypeMeta typeMeta{};
  ListMeta listMeta{};
  std::string status{};  // "Success" or "Failure"
  std::string message{};
  std::string reason{};
  std::optional<StatusDetails> details{};
  std::int32_t code = 0;
};

}  // namespace k8s

// Defined with the record's fields in status.cc.
extern template std::string k8s::toJSON<k8s::Status>(const k8s::Status&);
extern template base::Result<k8s::Status> k8s::fromJSON<k8s::Status>(std::string_view,
                                                                     const k8s::DecodeOptions&);

namespace k8s {

// An error whose text is the status's message (or, when it has none, its reason) on one line,
// its controls and line ends escaped, and whose detail is the status as the server wrote it.
base::Error StatusError(Status status);
// The status on the error's chain, or null when none of its errors came from the server.
const Status* APIStatus(const base::Error& err);
// The reason of the status on the chain; Unknown ("") when there is none.
std::string_view ReasonForError(const base::Error& err);

// Each is true when the chain carries a status of that reason, or of a reason that is none of
// those above (Unknown included) with the HTTP code that stands for it.
bool IsNotFound(const base::Error& err);
bool IsAlreadyExists(const base::Error& err);
bool IsConflict(const base::Error& err);
bool IsInvalid(const base::Error& err);
bool IsForbidden(const base::Error& err);
bool IsUnauthorized(const base::Error& err);
bool IsBadRequest(const base::Error& err);
bool IsGone(const base::Error& err);
bool IsResourceExpired(const base::Error& err);
bool IsMethodNotSupported(const base::Error& err);
bool IsNotAcceptable(const base::Error& err);
bool IsUnsupportedMediaType(const base::Error& err);
bool IsRequestEntityTooLarge(const base::Error& err);
bool IsTimeout(const base::Error& err);
bool IsServerTimeout(const base::Error& err);
bool IsTooManyRequests(const base::Error& err);
bool IsInternalError(const base::Error& err);
bool IsServiceUnavailable(const base::Error& err);

// The status error of a response with a non-success HTTP code. A body that is a Status gives
// that status (its missing reason and code derived from `httpCode`); any other body gives the
// reason and a message that stand for the code, with the start of the body as a cause. A
// message longer than a few KiB is cut short, so that a runaway server cannot flood the
// user's terminal. `method` tells a conflict of a POST (AlreadyExists) from others.
base::Error errorFromResponse(int httpCode, std::string_view method, std::string_view body);

}  // namespace k8s
