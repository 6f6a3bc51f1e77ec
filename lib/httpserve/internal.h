// The server's two protocol engines; only server.cc and the tests use them.
#pragma once

#include <optional>
#include <string>

#include "lib/httpserve/server.h"

namespace httpserve::internal {

// What HTTP/1.1 hands over to HTTP/2: for the Upgrade form, the request that
// asked for it (answered on stream 1) and the peer's settings; for prior
// knowledge, nothing but the bytes already read.
struct Handover {
  bool upgraded = false;
  std::string settings;  // the decoded HTTP2-Settings payload
  std::string method, target, authority;
  Fields headers;
  std::string body;
  std::string pending;  // bytes read past the request, HTTP/2's from here on
};

class Http1Connection {
 public:
  explicit Http1Connection(int fd) : fd_(fd) {}
  // Answers requests one after the other until the connection closes, or
  // returns the hand-over when the peer switches to HTTP/2.
  std::optional<Handover> serve(const Handler& handler);

  // Buffered reading of the socket.
  base::Result<std::string> readLine();
  base::Result<size_t> readSome(char* buf, size_t n);
  base::Result<void> sendAll(std::string_view data);
  bool fill();
  void shutdownRead();
  // Whether a read found the connection closed (or timed out).
  bool closed() const { return eof_; }

 private:
  int fd_;
  bool eof_ = false;
  std::string buf_;
  size_t pos_ = 0;
};

void runHandler(const Handler& handler, Request& req, Response& res);
void serveHttp2(int fd, const Handler& handler, Handover handover);

// Base64 of the URL alphabet, padded or not; nullopt when malformed.
std::optional<std::string> decodeBase64URL(std::string_view in);
// Whether `name` must not be relayed as a field: connection-specific headers
// of HTTP/1.1, which HTTP/2 forbids.
bool isConnectionHeader(std::string_view name);

}  // namespace httpserve::internal
