// Opening a TCP connection, for every client of the program that opens its
// own sockets: the lookup, then a connect to each address in turn.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace http {

// How a dial failed: the lookup of the name, the connect to every address
// (`reason` is the last address's), or the wait, whose error is the
// awaiter's own.
struct DialFailure {
  enum class Stage { Lookup, Connect, Wait } stage = Stage::Connect;
  std::string reason;
  std::optional<base::Error> waitError;
};

// Waits until a connecting socket is writable, or gives up: an error ends
// the dial with it. Returning with the socket not yet writable counts as a
// connect that timed out, and the next address is tried.
using ConnectAwaiter = std::function<base::Result<void>(int fd)>;

// The awaiter that waits at most `timeout` for each address.
ConnectAwaiter AwaitFor(std::chrono::milliseconds timeout);

// A connected socket to `host` `port`, non-blocking and closed on exec.
std::expected<int, DialFailure> DialTCP(const std::string& host, const std::string& port,
                                        const ConnectAwaiter& await);

// Splits "host:port", "[v6]:port" or a bare host or v6 address; `defaultPort`
// when none is given.
std::pair<std::string, std::string> SplitHostPort(std::string_view authority,
                                                  std::string_view defaultPort);

}  // namespace http
