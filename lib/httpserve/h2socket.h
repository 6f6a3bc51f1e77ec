// An nghttp2 session on a non-blocking socket that several threads use: the
// one holding `mu` may work the session and write to the socket itself, and
// one thread at a time waits on the socket (with `mu` let go) and feeds what
// arrives to the session. No thread owns the connection, so a request and
// its answer cross no thread on their way.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace httpserve::h2 {

// A view of one field for nghttp2, valid while `name` and `value` live;
// nghttp2 copies what it sends.
inline nghttp2_nv Field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class Socket {
 public:
  // Makes `fd` non-blocking; closes it on destruction when `owned`.
  // Without `wakeable` it has no descriptor of wake-ups, for a caller that
  // never pumps (an event loop waits on the socket itself): wake() does
  // nothing then.
  Socket(int fd, bool owned, bool wakeable = true);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Under `mu`: hands the session's frames to the socket, as many as it
  // takes now. The waiting thread is woken to watch for room when some are
  // left, or to end the connection when the session or the socket failed,
  // which is false.
  bool flush();

  enum class Event {
    Progress,   // read something, or woken
    Timeout,    // nothing for the whole wait
    Closed,     // the peer closed, the socket failed, or the session has ended
    Malformed,  // the peer broke HTTP/2
  };
  // Under `mu`, which it lets go while it waits up to `timeoutMs` (-1: no
  // limit) for bytes, room or a wake-up; then feeds what came to the
  // session and sends what that asks for.
  Event pump(std::unique_lock<std::mutex>& lock, int timeoutMs);
  // The same in two halves, for a caller that waits on the socket itself
  // (an event loop), under `mu`: before the wait, sends what it can and
  // says what to wait for; false when the connection is over. After it,
  // reads once when the socket is `readable` (or hung up), and sends what
  // that asks for.
  bool prepare(bool& wantRead, bool& wantWrite);
  Event handle(bool readable, bool failed);

  // Under `mu`: whether frames wait for room in the socket.
  bool wantWrite() const;

  // Under `mu`: gives a socket made without `wakeable` its descriptor of
  // wake-ups, for a connection that a thread pumps from now on; false when
  // the system gives none.
  bool makeWakeable();
  // Makes the waiting thread, if any, look at the session again.
  void wake();
  // Under `mu`, once no thread waits any more: gives back the descriptor
  // of wake-ups before the socket goes.
  void closeWake();
  // Ends the wait of the waiting thread and every later one.
  void shutdown();

  // Under `mu`: whether frames wait for the socket to take them, and since
  // when it has taken none of them.
  bool unsent() const { return unsentPos_ < unsent_.size(); }
  std::chrono::steady_clock::time_point tookAt() const { return tookAt_; }

  std::mutex mu;
  nghttp2_session* session = nullptr;  // under `mu`; deleted with the socket
  // Under `mu`: sees the bytes that come, before the session does.
  std::function<void(const uint8_t*, size_t)> onReceive;

 private:
  // Frames of the session that the socket has not taken yet: the session's
  // output goes out in one write rather than one a frame.
  bool send();

  int fd_;
  bool owned_;
  int wake_;
  std::string unsent_;
  size_t unsentPos_ = 0;
  std::chrono::steady_clock::time_point tookAt_;
  bool failed_ = false;
};

}  // namespace httpserve::h2
