/*
 * Turns a failed HTTP response into an error that carries a Status, and answers questions about
 * such errors. A response body is either read as a Status, with its gaps filled from the HTTP
 * code, or replaced by a Status made up from that code. Both paths end in the same constructor of
 * errors, which attaches the record as a detail. The predicates find that detail again on the
 * error's chain and compare its reason, falling back to the code when the reason is not a known
 * one.
 */
#include "lib/k8s/status.h"

#include "lib/k8s/codec.h"
#include "lib/strconv/strconv.h"

namespace k8s {

template <class V>
void fields(V& v, StatusCause& s) {
  v("reason", s.reason, omitEmpty);
  v("message", s.message, omitEmpty);
  v("field", s.field, omitEmpty);
}

template <class V>
void fields(V& v, StatusDetails& s) {
  v("name", s.name, omitEmpty);
  v("group", s.group, omitEmpty);
  v("kind", s.kind, omitEmpty);
  v("uid", s.uid, omitEmpty);
  v("causes", s.causes, omitEmpty);
  v("retryAfterSeconds", s.retryAfterSeconds, omitEmpty);
}

template <class V>
void fields(V& v, Status& s) {
  // The kind and apiVersion sit at the top level of the JSON, beside the other fields, not in an
  // object of their own.
  v.inlined(s.typeMeta);
  v("metadata", s.listMeta, always);
  v("status", s.status, omitEmpty);
  v("message", s.message, omitEmpty);
  v("reason", s.reason, omitEmpty);
  v("details", s.details, omitEmpty);
  v("code", s.code, omitEmpty);
}

}  // namespace k8s

// The header declares the JSON functions of Status as extern templates, so they have to be
// instantiated here, where the field lists above are visible.
K8S_JSON_CODEC(k8s::Status)
K8S_JSON_CODEC(k8s::StatusDetails)
K8S_JSON_CODEC(k8s::StatusCause)

namespace k8s {
namespace {

// What is kept of a server's message.
constexpr std::size_t kMaxMessage = 4096;

// The reason is a view and must point at storage that lives on, as the reason constants do. The
// message is owned because one of them is formatted on the spot.
struct Derived {
  std::string_view reason;
  std::string message;
};

// The method matters for 409 alone: a POST that conflicts met an existing object, while a PUT or a
// DELETE met a different state of it. Every code gets a message, but one outside the cases and
// below 500 gets the empty reason.
Derived derive(int code, std::string_view method) {
  switch (code) {
    case 400:
      return {reason::BadRequest, "the server rejected our request for an unknown reason"};
    case 401:
      return {reason::Unauthorized, "the server has asked for the client to provide credentials"};
    case 403:
      return {reason::Forbidden, "the server does not allow access to the requested resource"};
    case 404:
      return {reason::NotFound, "the server could not find the requested resource"};
    case 405:
      return {reason::MethodNotAllowed,
              "the server does not allow this method on the requested resource"};
    case 406:
      return {reason::NotAcceptable,
              "the server was unable to respond with a content type that the client supports"};
    case 409:
      return {method == "POST" ? reason::AlreadyExists : reason::Conflict,
              "the server reported a conflict"};
    case 410:
      return {reason::Gone, "the server no longer has the requested resource"};
    case 413:
      return {reason::RequestEntityTooLarge, "the request is larger than the server accepts"};
    case 415:
      return {reason::UnsupportedMediaType,
              "the server does not accept the content type of the request"};
    case 422:
      return {reason::Invalid, "the server rejected our request due to an error in our request"};
    case 429:
      return {reason::TooManyRequests,
              "the server has received too many requests and has asked us to try again later"};
    case 503:
      return {reason::ServiceUnavailable, "the server is currently unable to handle the request"};
    case 504:
      return {reason::Timeout,
              "the server was unable to return a response in the time allotted, but may still "
              "be processing the request"};
  }
  // Reached only by codes that have no case of their own: 500 and 502 become InternalError, while
  // 503 and 504 have already returned above.
  if (code >= 500)
    return {reason::InternalError,
            "an error on the server has prevented the request from "
            "succeeding"};
  return {reason::Unknown,
          fmt::format("the server responded with the status code {} but did not return more "
                      "information",
                      code)};
}

// The code that stands for a reason, for the checks of statuses that give no reason.
int codeFor(std::string_view r) {
  // AlreadyExists, ServerTimeout and Expired have no line here and give 0. A bare 409 therefore
  // counts as Conflict, since nothing in the code alone tells the two conflicts apart.
  if (r == reason::Unauthorized) return 401;
  if (r == reason::Forbidden) return 403;
  if (r == reason::NotFound) return 404;
  if (r == reason::Conflict) return 409;
  if (r == reason::Gone) return 410;
  if (r == reason::Invalid) return 422;
  if (r == reason::BadRequest) return 400;
  if (r == reason::MethodNotAllowed) return 405;
  if (r == reason::NotAcceptable) return 406;
  if (r == reason::RequestEntityTooLarge) return 413;
  if (r == reason::UnsupportedMediaType) return 415;
  if (r == reason::TooManyRequests) return 429;
  if (r == reason::InternalError) return 500;
  if (r == reason::ServiceUnavailable) return 503;
  if (r == reason::Timeout) return 504;
  return 0;
}

// The empty reason is not in the list, so a status without a reason counts as unknown and is
// judged by its code. A reason constant added to the header must be added here as well, or
// statuses that carry it would also match by code.
bool knownReason(std::string_view r) {
  for (std::string_view k :
       {reason::Unauthorized, reason::Forbidden, reason::NotFound, reason::AlreadyExists,
        reason::Conflict, reason::Gone, reason::Invalid, reason::ServerTimeout, reason::Timeout,
        reason::TooManyRequests, reason::BadRequest, reason::MethodNotAllowed,
        reason::NotAcceptable, reason::RequestEntityTooLarge, reason::UnsupportedMediaType,
        reason::InternalError, reason::Expired, reason::ServiceUnavailable})
    if (r == k) return true;
  return false;
}

// A reason the conventions do not name (a newer server's, or none) leaves the code to speak.
bool hasReason(const base::Error& err, std::string_view r) {
  const Status* s = APIStatus(err);
  if (!s) return false;
  if (s->reason == r) return true;
  // The code is consulted only when the status's own reason is unknown. With reason "QuotaGone"
  // and code 403, a check for Forbidden compares 403 with 403 and holds. With reason "Expired" and
  // code 410, a check for Gone fails, because Expired is a known reason. The test against 0 keeps
  // reasons that have no code from matching a status whose code was never set.
  int code = codeFor(r);
  return !knownReason(s->reason) && code != 0 && s->code == code;
}

}  // namespace

base::Error StatusError(Status status) {
  // The server's words make one line of a message: a line end of theirs is escaped with the
  // controls, or it would start a line that reads as the program's own.
  std::string text = !status.message.empty()  ? strconv::EscapeControls(status.message, false)
                     : !status.reason.empty() ? strconv::EscapeControls(status.reason, false)
                                              : fmt::format("status code {}", status.code);
  // The text must be complete before the status is moved from. Only the text is escaped; the
  // detail keeps the message and reason unescaped.
  return base::Error::withDetail(std::move(text), std::move(status));
}

const Status* APIStatus(const base::Error& err) { return err.as<Status>(); }

std::string_view ReasonForError(const base::Error& err) {
  // The view returned points into the status that the error holds, so it must not be used after
  // that error is gone.
  const Status* s = APIStatus(err);
  return s ? std::string_view(s->reason) : reason::Unknown;
}

bool IsNotFound(const base::Error& err) { return hasReason(err, reason::NotFound); }
bool IsAlreadyExists(const base::Error& err) { return hasReason(err, reason::AlreadyExists); }
bool IsConflict(const base::Error& err) { return hasReason(err, reason::Conflict); }
bool IsInvalid(const base::Error& err) { return hasReason(err, reason::Invalid); }
bool IsForbidden(const base::Error& err) { return hasReason(err, reason::Forbidden); }
bool IsUnauthorized(const base::Error& err) { return hasReason(err, reason::Unauthorized); }
bool IsBadRequest(const base::Error& err) { return hasReason(err, reason::BadRequest); }
bool IsGone(const base::Error& err) { return hasReason(err, reason::Gone); }
// Expired has no code of its own, so this holds only when the status names that reason; a 410 with
// an unknown reason answers IsGone instead.
bool IsResourceExpired(const base::Error& err) { return hasReason(err, reason::Expired); }
bool IsMethodNotSupported(const base::Error& err) {
  return hasReason(err, reason::MethodNotAllowed);
}
bool IsNotAcceptable(const base::Error& err) { return hasReason(err, reason::NotAcceptable); }
bool IsUnsupportedMediaType(const base::Error& err) {
  return hasReason(err, reason::UnsupportedMediaType);
}
bool IsRequestEntityTooLarge(const base::Error& err) {
  return hasReason(err, reason::RequestEntityTooLarge);
}
bool IsTimeout(const base::Error& err) { return hasReason(err, reason::Timeout); }
bool IsServerTimeout(const base::Error& err) { return hasReason(err, reason::ServerTimeout); }
bool IsTooManyRequests(const base::Error& err) { return hasReason(err, reason::TooManyRequests); }
bool IsInternalError(const base::Error& err) { return hasReason(err, reason::InternalError); }
bool IsServiceUnavailable(const base::Error& err) {
  return hasReason(err, reason::ServiceUnavailable);
}

base::Error errorFromResponse(int httpCode, std::string_view method, std::string_view body) {
  // Parsing alone does not prove that the body is a Status: other JSON, such as {"error":"x"}, may
  // parse with its fields left empty. The kind decides, and anything else is treated as plain text
  // below.
  if (auto status = fromJSON<Status>(body); status && status->typeMeta.kind == "Status") {
    Status s = std::move(*status);
    // The code is settled before anything is derived from it. One given in the body wins over the
    // HTTP code, and the reason and message then follow the body's code.
    if (s.code == 0) s.code = httpCode;
    Derived d = derive(s.code, method);
    // A reason the server gave is kept even when it is not a known one, so that callers can still
    // read it.
    if (s.reason.empty()) s.reason = std::string(d.reason);
    if (s.message.empty()) s.message = std::move(d.message);
    // This text is the server's choice and may be of any length, so it is cut before it becomes
    // both the error's text and the stored message.
    s.message = strconv::Shorten(s.message, kMaxMessage);
    return StatusError(std::move(s));
  }
  Derived d = derive(httpCode, method);
  Status s;
  s.typeMeta = {"Status", "v1"};
  s.status = "Failure";
  s.code = httpCode;
  s.reason = std::string(d.reason);
  s.message = std::move(d.message);
  // An empty snippet adds neither the colon nor the details. For a 404 with the body "404 page not
  // found" and a line end, the message ends in ": 404 page not found" and the same snippet becomes
  // the single cause.
  if (std::string snippet = strconv::Snippet(body); !snippet.empty()) {
    s.message += ": " + snippet;
    s.details = StatusDetails{};
    s.details->causes.push_back({"UnexpectedServerResponse", snippet, ""});
  }
  return StatusError(std::move(s));
}

}  // namespace k8s
