// What the two ways behind Client share.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/http.h"

namespace http {
namespace detail {
// A connection of the program's own way, its TLS session on top.
struct OwnConn;
struct OwnConnFree {
  void operator()(OwnConn* c) const;
};
using OwnConnPtr = std::unique_ptr<OwnConn, OwnConnFree>;
}  // namespace detail

// Idle libcurl handles, each with the connections it keeps open; a handle is
// used by one exchange at a time.
struct Client::Pool {
  explicit Pool(std::size_t keep) : keep(keep) {}
  ~Pool();
  using Handles = std::pair<void*, void*>;  // a multi handle and its easy handle
  Handles take();
  void give(Handles h, bool reusable);

  std::size_t keep;
  std::mutex mu;
  std::vector<Handles> idle;
  // The own way's idle connections, by peer, proxy and trust; and its TLS
  // contexts, by trust, so that the roots are read once per client.
  std::vector<std::pair<std::string, detail::OwnConnPtr>> ownIdle;
  std::vector<std::pair<std::string, std::shared_ptr<void>>> ownContexts;
};

namespace detail {

base::Result<std::unique_ptr<Response>> beginCurl(const Request& request,
                                                  std::shared_ptr<Client::Pool> pool);
base::Result<std::unique_ptr<Response>> beginOwn(const Request& request,
                                                 std::shared_ptr<Client::Pool> pool);

// The proxy the environment names for `url` (https_proxy or all_proxy, unless
// no_proxy lists its host); empty when there is none.
std::string proxyFor(std::string_view url);

base::Error failure(Failure kind, std::string text);
// failure(Failure::Other, text)
base::Error fault(std::string text);

struct URL {
  std::string host;  // without the brackets of an IPv6 address
  std::string port = "443";
  std::string target = "/";  // path and query
  std::string hostHeader;
};
URL parseURL(std::string_view url);

// Fills the status of `response` from a status line ("HTTP/1.1 200 OK").
void setStatus(std::string_view line, int& status, std::string& protocol, std::string& statusLine);
// Adds "Name: value" to `headers`, the value trimmed; false when it is no header line.
bool addHeader(std::string_view line, Headers& headers);

}  // namespace detail
}  // namespace http
