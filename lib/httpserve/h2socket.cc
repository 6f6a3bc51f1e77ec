#include "lib/httpserve/h2socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace httpserve::h2 {

std::vector<nghttp2_nv> toNV(const NameValues& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  return nva;
}

Socket::Socket(int fd, bool owned)
    : fd_(fd), owned_(owned), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Socket::~Socket() {
  if (session) nghttp2_session_del(session);
  if (owned_) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

ssize_t Socket::send(const uint8_t* data, size_t length) {
  for (;;) {
    ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return NGHTTP2_ERR_WOULDBLOCK;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

bool Socket::flush() {
  if (nghttp2_session_send(session) != 0) {
    wake();
    return false;
  }
  if (nghttp2_session_want_write(session)) wake();
  return true;
}

void Socket::wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Socket::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Socket::Event Socket::pump(std::unique_lock<std::mutex>& lock, int timeoutMs) {
  if (nghttp2_session_send(session) != 0) return Event::Closed;
  bool wantRead = nghttp2_session_want_read(session);
  bool wantWrite = nghttp2_session_want_write(session);
  if (!wantRead && !wantWrite) return Event::Closed;
  pollfd fds[2] = {
      {fd_, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
      {wake_, POLLIN, 0}};
  lock.unlock();
  int ready = ::poll(fds, 2, timeoutMs);
  lock.lock();
  if (ready < 0) return errno == EINTR ? Event::Progress : Event::Closed;
  if (ready == 0) return Event::Timeout;
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }
  if (fds[0].revents & (POLLERR | POLLNVAL)) return Event::Closed;
  if (fds[0].revents & (POLLIN | POLLHUP)) {
    uint8_t buf[32 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return Event::Progress;
    if (n <= 0) return Event::Closed;
    if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) return Event::Malformed;
  }
  if (nghttp2_session_send(session) != 0) return Event::Closed;
  return Event::Progress;
}

}  // namespace httpserve::h2
