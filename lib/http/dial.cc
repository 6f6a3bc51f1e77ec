/*
 * Resolves a host, then tries its addresses in lookup order until one connects, leaving the caller
 * to close the descriptor returned. Each socket is non-blocking, so a connect usually stays
 * pending while the caller's awaiter does the waiting; the dial then reads the outcome from the
 * socket itself. Authority strings are split separately, without any lookup.
 */
#include "lib/http/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace http {

ConnectAwaiter AwaitFor(std::chrono::milliseconds timeout) {
  return [timeout](int fd) -> base::Result<void> {
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(timeout.count()));
    return {};
  };
}

std::expected<int, DialFailure> DialTCP(const std::string& host, const std::string& port,
                                        const ConnectAwaiter& await) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(DialFailure{DialFailure::Stage::Lookup, gai_strerror(rc), {}});
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  std::string reason = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // An awaiter's error skips the remaining addresses, whereas a failed socket or connect
        // only moves on to the next.
        if (auto waited = await(fd); !waited) {
          ::close(fd);
          return std::unexpected(
              DialFailure{DialFailure::Stage::Wait, waited.error().text(), waited.error()});
        }
        pollfd p{fd, POLLOUT, 0};
        socklen_t len = sizeof err;
        // Writable means the connect has finished, not that it succeeded: SO_ERROR tells which,
        // replacing the EINPROGRESS still in `err` with 0 or the real cause.
        if (::poll(&p, 1, 0) != 1)
          err = ETIMEDOUT;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
    }
    if (err == 0) return fd;
    reason = std::strerror(err);
    ::close(fd);
  }
  return std::unexpected(DialFailure{DialFailure::Stage::Connect, reason, {}});
}

std::pair<std::string, std::string> SplitHostPort(std::string_view authority,
                                                  std::string_view defaultPort) {
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      // "[::1]:8080" has `close` at 4, giving host "::1" and port "8080"; "[::1]" or "[::1]:"
      // takes the default port.
      std::string host(authority.substr(1, close - 1));
      std::string_view rest = authority.substr(close + 1);
      if (rest.starts_with(':') && rest.size() > 1) return {host, std::string(rest.substr(1))};
      return {host, std::string(defaultPort)};
    }
  }
  size_t colon = authority.rfind(':');
  // A second colon: a v6 address without brackets, and so without a port.
  if (colon == std::string_view::npos || authority.find(':') != colon)
    return {std::string(authority), std::string(defaultPort)};
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

}  // namespace http
