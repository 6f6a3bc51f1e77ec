/*
 * Moves bytes between an nghttp2 session and its socket, keeping in a buffer the frames the socket
 * has not taken. Threads that queue frames call flush, which writes at once and wakes the waiting
 * thread through an eventfd if bytes are left or sending failed. The waiter goes round prepare,
 * poll and handle, either within pump or in an event loop of its own.
 */
#include "lib/httpserve/h2socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace httpserve::h2 {

Socket::Socket(int fd, bool owned, bool wakeable)
    : fd_(fd), owned_(owned), wake_(wakeable ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Socket::~Socket() {
  if (session) nghttp2_session_del(session);
  if (owned_) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

bool Socket::send() {
  constexpr size_t kBatch = 64 * 1024;
  // Bytes left by an earlier call keep their old tookAt_ while the socket still takes nothing, so
  // a stall is timed across calls.
  bool waited = unsentPos_ < unsent_.size();
  for (;;) {
    // Gathers frames up to a batch, then writes them at once; what the
    // socket took goes first, so that the buffer holds a batch at most.
    if (unsentPos_ > 0) {
      unsent_.erase(0, unsentPos_);
      unsentPos_ = 0;
    }
    // The size is tested before the append, so the last frame may carry the buffer past kBatch.
    // The bytes are copied because nghttp2 keeps `data` valid only until the next mem_send.
    while (unsent_.size() < kBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n == 0) break;
      unsent_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (unsentPos_ == unsent_.size()) {
      unsent_.clear();
      unsentPos_ = 0;
      return true;
    }
    ssize_t n = ::send(fd_, unsent_.data() + unsentPos_, unsent_.size() - unsentPos_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Frames that begin to wait start the clock.
      if (!waited) tookAt_ = std::chrono::steady_clock::now();
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    tookAt_ = std::chrono::steady_clock::now();
    waited = false;
    unsentPos_ += static_cast<size_t>(n);
    if (unsentPos_ < unsent_.size()) return true;  // the socket is full
  }
}

bool Socket::wantWrite() const {
  return unsentPos_ < unsent_.size() || nghttp2_session_want_write(session);
}

bool Socket::flush() {
  if (!send()) {
    // Stays set, so that the woken thread's prepare returns false and its pump ends with Closed.
    failed_ = true;
    wake();
    return false;
  }
  // A poll already under way may have been set up without POLLOUT; waking it makes the next round
  // ask for room.
  if (unsentPos_ < unsent_.size()) wake();
  return true;
}

void Socket::wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool Socket::makeWakeable() {
  if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake_ >= 0;
}

void Socket::closeWake() {
  if (wake_ >= 0) ::close(wake_);
  // With -1, later wake() calls do nothing and the destructor does not close a number that may by
  // then belong to another descriptor.
  wake_ = -1;
}

void Socket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool Socket::prepare(bool& wantRead, bool& wantWrite) {
  // Sending comes first because it changes what the session wants next; a session that then wants
  // neither reading nor writing is over.
  if (failed_ || !send()) return false;
  wantRead = nghttp2_session_want_read(session);
  wantWrite = this->wantWrite();
  return wantRead || wantWrite;
}

Socket::Event Socket::pump(std::unique_lock<std::mutex>& lock, int timeoutMs) {
  bool wantRead, wantWrite;
  if (!prepare(wantRead, wantWrite)) return Event::Closed;
  pollfd fds[2] = {
      {fd_, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
      {wake_, POLLIN, 0}};
  lock.unlock();
  int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, timeoutMs);
  lock.lock();
  if (ready < 0) return errno == EINTR ? Event::Progress : Event::Closed;
  if (ready == 0) return Event::Timeout;
  // Reading sets the eventfd's counter back to zero, so several wake-ups cost one round; left
  // unread, it would make every later poll return at once.
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }
  return handle(fds[0].revents & (POLLIN | POLLHUP), fds[0].revents & (POLLERR | POLLNVAL));
}

Socket::Event Socket::handle(bool readable, bool failed) {
  if (failed) return Event::Closed;
  if (readable) {
    uint8_t buf[32 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return Event::Progress;
    if (n <= 0) return Event::Closed;
    if (onReceive) onReceive(buf, static_cast<size_t>(n));
    if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) return Event::Malformed;
  }
  // Runs without a read too: after a wake-up or when room appears, this is what moves the waiting
  // frames.
  if (!send()) return Event::Closed;
  return Event::Progress;
}

}  // namespace httpserve::h2
