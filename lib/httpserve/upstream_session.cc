/*
 * Holds an HTTP/2 client session to its limits and moves bytes and fields between nghttp2 and
 * plain structs. A session is built once with its windows set. After that, answer fields pass
 * through Answer, which switches from headers to trailers when the head ends, and body bytes leave
 * through Body as nghttp2 asks for them. None of it locks, so calls on one session or struct must
 * be serialized by the caller.
 */
#include "lib/httpserve/upstream_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lib/httpserve/bounds.h"
#include "lib/httpserve/h2socket.h"
#include "lib/httpserve/upstream.h"

namespace httpserve::upstream {

nghttp2_session* NewSession(const SessionCallbacks& callbacks, void* ud) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, callbacks.header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, callbacks.frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, callbacks.data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, callbacks.close);
  if (callbacks.frameSent)
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, callbacks.frameSent);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // From here on nghttp2 returns no window by itself: received bytes that are never consumed, even
  // discarded ones, shrink the window until the peer stalls.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, cbs, ud, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(bounds::kMaxFieldList)}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 is the connection, whose window SETTINGS cannot change; without this call it would
  // stay at the protocol's 65535 bytes.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
  return session;
}

bool Answer::field(std::string_view name, std::string_view value) {
  bool pseudo = name.starts_with(':');  // kept apart, or not at all
  list += bounds::fieldCost(name.size(), value.size());
  // The cost is added before the test and pseudo-headers count towards it, but not towards the
  // number of fields. With `>=`, exactly kMaxFields fit, since the field is not yet stored.
  if (name.size() + value.size() > bounds::kMaxField || list > bounds::kMaxFieldList ||
      (!pseudo && (headDone ? trailers : headers).size() >= bounds::kMaxFields))
    return false;
  if (name == ":status") {
    status = std::atoi(std::string(value).c_str());
    // After a 103 with a link field, the 200 that follows starts again here: the link is dropped
    // and only the new block is counted.
    list = bounds::fieldCost(name.size(), value.size());  // an interim answer's block is its own
    headers.clear();
    headers.reserve(16);
  } else if (!pseudo) {
    (headDone ? trailers : headers).push_back({std::string(name), std::string(value)});
  }
  return true;
}

bool Answer::headersEnded() {
  if (headDone || status < 200) return false;
  headDone = true;
  list = 0;  // the trailers' block is counted on its own
  return true;
}

// With pieces of 6 and 8 bytes and a length of 10, this copies 6 and then 4, leaves outFront at 4
// and lowers unsent by 10.
ssize_t Body::take(uint8_t* buf, size_t length, uint32_t* flags) {
  size_t n = 0;
  while (n < length && !out.empty()) {
    std::string& front = out.front();
    size_t part = std::min(length - n, front.size() - outFront);
    std::memcpy(buf + n, front.data() + outFront, part);
    n += part;
    outFront += part;
    if (outFront == front.size()) {
      out.pop_front();
      outFront = 0;
    }
  }
  unsent -= n;
  // Once deferred, nghttp2 does not ask again until nghttp2_session_resume_data is called, so
  // whoever adds to `out` or sets outEnd must call it. An ended, empty body returns 0 with the EOF
  // flag instead.
  if (n == 0 && !outEnd) return NGHTTP2_ERR_DEFERRED;
  if (out.empty() && outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void ResetPastBounds(nghttp2_session* session, int32_t id) {
  // Only queued here; it leaves when the session is next flushed.
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
}

std::string ResetWhy(uint32_t code) {
  return fmt::format("the upstream stream was reset: {}", nghttp2_http2_strerror(code));
}

base::Error Unanswered(std::string why, bool refused) {
  return base::Error::withDetail(std::move(why), UpstreamUnanswered{refused});
}

RequestHead::RequestHead(std::string_view method, std::string_view path, std::string_view authority,
                         const Fields& headers)
    : fields(headers.size()) {
  nva.reserve(4 + headers.size());
  // HTTP/2 requires pseudo-headers before the regular fields.
  nva.insert(nva.end(), {h2::Field(":method", method), h2::Field(":scheme", "http"),
                         h2::Field(":authority", authority), h2::Field(":path", path)});
  for (const auto& f : headers) nva.push_back(h2::Field(f.name, f.value));
  for (const auto& nv : nva) list += bounds::fieldCost(nv.namelen, nv.valuelen);
}

bool RequestHead::pastBounds() const {
  return fields > bounds::kMaxFields || list > bounds::kMaxFieldList;
}

bool RequestHead::pastPeer(nghttp2_session* session) const {
  // Until the peer announces a limit, nghttp2 reports the largest 32-bit value, so the request
  // passes.
  return list > nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
}

base::Error FieldsTooLarge() {
  return base::Error::withDetail("the request's header fields are larger than the upstream takes",
                                 UpstreamFieldsTooLarge{});
}

}  // namespace httpserve::upstream
