// One HTTPS request, the way every plain web request of the program is made:
// the peer verified against the system's roots or a given file, HTTPS only,
// redirects followed to HTTPS addresses only (at most ten, and the request's
// credentials stay with the origin they were meant for), a time limit for the
// whole exchange, and the environment's proxy only when the caller allows it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace https {

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent to the origin of `url` only, never after a redirect to another one.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Basic authentication when `basicUser` is not empty; like the headers, for
  // the origin of `url` only.
  std::string basicUser{};
  std::string basicPassword{};
  // The whole exchange, redirects included; zero: no limit.
  std::chrono::milliseconds timeout{};
  // The trust roots; empty: the system's.
  std::string caFile{};
  // Whether the proxy that the environment names (https_proxy, no_proxy) is used.
  bool viaProxy = false;
  // The largest body accepted, in bytes; a longer one fails the request. 0: no limit.
  size_t maxBody = 0;
};

struct Response {
  long code = 0;
  std::string status;  // "404 Not Found", or the code alone when the reason is missing
  std::string body;
};

// The reply of the last hop, whatever its status. A failure to reach the peer
// is "Get \"URL\": REASON", the method spelt with one capital.
base::Result<Response> Send(const Request& request);

namespace detail {
// Which way a request goes: Send takes its own for a GET that no proxy stands
// in front of, libcurl otherwise; the tests run both.
enum class Path { Curl, Own };
base::Result<Response> Send(const Request& request, Path path);
}  // namespace detail

// `value` percent-encoded for a query value or one path segment: everything
// but letters, digits and "-._~".
std::string Escape(std::string_view value);

}  // namespace https
