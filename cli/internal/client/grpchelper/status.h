// gRPC call statuses as error values. Both transports report a failed call as
// a base::Error carrying a Status detail, so callers branch on the code with
// grpcCode(err) however many layers of context were wrapped around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tovra::client::grpchelper {

// The gRPC status codes. A peer may send any 32-bit number; those without a
// name here are kept as they came.
enum class Code : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NotFound", "DeadlineExceeded", ...; "Code(42)" for a number without a name.
std::string codeName(Code code);

// The typed detail of a status error.
struct Status {
  Code code = Code::OK;
  std::string message;
};

// An error whose text reads "rpc error: code = NotFound desc = <message>".
base::Error statusError(Code code, std::string message);

// The status carried by `err` or any of its causes; nullptr when there is none.
const Status* grpcStatus(const base::Error& err);

// The code of the status carried by `err`, Unknown when it carries none.
Code grpcCode(const base::Error& err);

// The message of the carried status; the error's own text when it carries none.
std::string grpcMessage(const base::Error& err);

// The end of a stream reached where a message was required (a unary reply that
// never came): text "EOF", no status. Streams report their normal end as a
// result, not as this error.
base::Error endOfStreamError();
bool isEndOfStream(const base::Error& err);

}  // namespace tovra::client::grpchelper
