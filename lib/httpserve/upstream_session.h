// What the two clients of an upstream (upstream.cc, whose connections the
// pool's threads share, and loop_upstream.cc, whose connections a loop owns)
// keep and check the same way on an HTTP/2 session: its settings and flow
// control, the bounds of an answer's header blocks, the bounds of a
// request's, and how a stream that ended unanswered is told. Only the two
// clients include it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/httpserve/server.h"

namespace httpserve::upstream {

// Of a request body, per stream: what a writer may have given that has not
// gone out yet.
constexpr size_t kMaxUnsent = 1 << 20;
// What upstream may send a stream before its reader takes it: the most of an
// answer a stream holds. The connection's window is given back as data
// comes, so that one unread answer never holds the others.
constexpr int32_t kWindow = 1 << 20;

// What a client's session calls, with its `ud`.
struct SessionCallbacks {
  nghttp2_on_header_callback header;
  nghttp2_on_frame_recv_callback frame;
  nghttp2_on_data_chunk_recv_callback data;
  nghttp2_on_stream_close_callback close;
  nghttp2_on_frame_send_callback frameSent = nullptr;
};
// A client session: no push, the stream window above, the header list the
// bounds allow (bounds.h), and windows given back by hand
// (nghttp2_session_consume_*), as the readers take the data.
nghttp2_session* NewSession(const SessionCallbacks& callbacks, void* ud);

// An answer's head and trailers as their blocks are decoded, within the
// bounds (bounds.h) the server puts on a request's, so that what comes can be
// passed on.
struct Answer {
  int status = 0;
  Fields headers, trailers;
  size_t list = 0;  // what the block being read adds to a header list
  bool headDone = false;

  // One field of a HEADERS frame; false past the bounds, when the stream is
  // to be reset (ResetPastBounds) and the connection take no new stream:
  // the rest of the block may go on past what nghttp2 takes of one, which
  // ends the connection, and a request put on it meanwhile would fail for
  // this answer.
  bool field(std::string_view name, std::string_view value);
  // A HEADERS frame of the stream has come whole: true when it ended the
  // head, which an interim answer (100 Continue) does not.
  bool headersEnded();
};

// A request body's bytes that wait for the session, a piece at a time as
// the writer gave them. Lists, which unlike deques take no memory while
// empty.
struct Body {
  std::list<std::string> out;
  size_t outFront = 0;  // bytes of out.front() already sent
  size_t unsent = 0;
  bool outEnd = false;

  // For nghttp2's data source: as much as `length` takes, the end of the
  // body once all of it has gone.
  ssize_t take(uint8_t* buf, size_t length, uint32_t* flags);
};

// Why an answer past the bounds ended.
inline constexpr std::string_view kPastBounds =
    "the upstream's answer has too many or too long header fields";
// Resets a stream whose answer broke the bounds; the rest of the block is
// decoded, as HPACK needs, and thrown away.
void ResetPastBounds(nghttp2_session* session, int32_t id);

// Whether a stream that closed with `code` was refused by the upstream,
// which did nothing with it: REFUSED_STREAM, which nghttp2 also gives the
// streams above a GOAWAY's last one.
inline bool Refused(uint32_t code) { return code == NGHTTP2_REFUSED_STREAM; }
// Why a stream closed with `code` before its end.
std::string ResetWhy(uint32_t code);
// Whether a frame that came makes the connection take no new stream.
inline bool Refuses(const nghttp2_frame* frame) { return frame->hd.type == NGHTTP2_GOAWAY; }

// The error of a stream that closed before any of its answer came.
base::Error Unanswered(std::string why, bool refused);

// A request's header block: views of its fields for nghttp2, valid while
// the strings given live, and what it adds to a header list.
struct RequestHead {
  RequestHead(std::string_view method, std::string_view path, std::string_view authority,
              const Fields& headers);
  std::vector<nghttp2_nv> nva;
  size_t list = 0;
  size_t fields = 0;  // pseudo-headers aside

  // Past the bounds, and so refused by any session.
  bool pastBounds() const;
  // Past what the upstream of `session` said it takes, which would only be
  // refused with a reset that reads as "try again".
  bool pastPeer(nghttp2_session* session) const;
};
// The error of a request whose head is past the bounds or the peer's.
base::Error FieldsTooLarge();

}  // namespace httpserve::upstream
