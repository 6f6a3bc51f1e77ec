/*
 * Builds the error values for failed gRPC calls and reads them back. statusError puts a Status
 * detail behind a printable text; grpcCode and grpcMessage look for that detail through grpcStatus
 * and fall back to Unknown and the error's own text.
 */
#include "cli/internal/client/grpchelper/status.h"

#include <array>

#include "lib/strconv/strconv.h"

namespace tovra::client::grpchelper {
namespace {

// Indexed by the numeric code, so the order must follow enum Code: entry 5 is NotFound.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// An empty marker: isEndOfStream looks for this type, so an error whose text merely reads "EOF"
// does not match.
struct EndOfStream {};

// The message is most often the server's, and stays on the error's line.
std::string statusText(Code code, std::string_view message) {
  return fmt::format("rpc error: code = {} desc = {}", codeName(code),
                     strconv::EscapeControls(message, false));
}

}  // namespace

std::string codeName(Code code) {
  // 16 gives "Unauthenticated"; 17 is past the table and gives "Code(17)".
  auto n = static_cast<uint32_t>(code);
  if (n < kCodeNames.size()) return std::string(kCodeNames[n]);
  return fmt::format("Code({})", n);
}

base::Error statusError(Code code, std::string message) {
  // Built first, since the message is moved into the Status on the next line.
  std::string text = statusText(code, message);
  return base::Error::withDetail(std::move(text), Status{code, std::move(message)});
}

const Status* grpcStatus(const base::Error& err) { return err.as<Status>(); }

Code grpcCode(const base::Error& err) {
  const Status* s = grpcStatus(err);
  return s ? s->code : Code::Unknown;
}

std::string grpcMessage(const base::Error& err) {
  const Status* s = grpcStatus(err);
  return s ? s->message : err.text();
}

base::Error endOfStreamError() { return base::Error::withDetail("EOF", EndOfStream{}); }

bool isEndOfStream(const base::Error& err) { return err.as<EndOfStream>() != nullptr; }

}  // namespace tovra::client::grpchelper
