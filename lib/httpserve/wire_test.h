// Raw bytes for the server's tests: a loopback client socket, and HTTP/2
// frames written by hand, so that a test can send what no well-behaved client
// library would; and a well-behaved HTTP/2 client beside it.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/httpserve/server.h"
#include "tests/support/loopback.h"

namespace httpserve::wire {

// Listens on loopback for a test. The same tests are built twice (the
// CMakeLists), once with HTTPSERVE_TEST_LOOPS set, so that they hold both the
// server that serves HTTP/2 on event loops and the one that gives each
// connection a thread.
#ifndef HTTPSERVE_TEST_LOOPS
#define HTTPSERVE_TEST_LOOPS 0
#endif
inline base::Result<std::unique_ptr<Server>> Listen(ServerOptions options = {}) {
  options.loops = HTTPSERVE_TEST_LOOPS;
  return Server::Listen("127.0.0.1", 0, options);
}

// A client connection to 127.0.0.1:port, without Nagle's delay.
class Client {
 public:
  explicit Client(int port) : fd_(testsupport::DialLoopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Closes the connection with a reset rather than a FIN.
  void reset() {
    linger now{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Up to `n` bytes, waiting at most `wait`; "" at the end or on time-out.
  std::string receive(size_t n, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    std::string out(n, '\0');
    ssize_t got = ::recv(fd_, out.data(), n, 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

  // Everything until the server closes, or `wait` of silence.
  std::string receiveAll(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string all;
    for (;;) {
      std::string part = receive(64 * 1024, wait);
      if (part.empty()) return all;
      all += part;
    }
  }

  // Whether the server closed the connection within `wait`, reading and
  // dropping whatever it sent before.
  bool closedWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

  // The whole answer of a request on a connection that the server closes.
  static std::string exchange(int port, std::string_view request) {
    Client c(port);
    if (!c.send(request)) return "";
    ::shutdown(c.fd_, SHUT_WR);
    return c.receiveAll();
  }

 private:
  int fd_ = -1;
};

// HTTP/2 frame types and error codes used by the tests.
enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kContinuation = 9
};
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kRefusedStream = 7,
  kCancel = 8,
  kEnhanceYourCalm = 11
};
enum : uint16_t { kInitialWindowSize = 4, kMaxHeaderListSize = 6 };

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  uint32_t len = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(len >> 16);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

inline std::string code32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  return out;
}

inline std::string rstStream(uint32_t stream, uint32_t code = kCancel) {
  return frame(kRstStream, 0, stream, code32(code));
}

// One entry of a SETTINGS frame's payload.
inline std::string setting(uint16_t id, uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + code32(value);
}

// An HPACK integer with an `prefix`-bit prefix, the first byte's high bits
// set to `high`.
inline std::string hpackInt(uint8_t high, int prefix, size_t v) {
  std::string out;
  size_t max = (1u << prefix) - 1;
  if (v < max) return std::string(1, static_cast<char>(high | v));
  out += static_cast<char>(high | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>(0x80 | (v & 0x7f));
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

inline std::string hpackString(std::string_view s) {
  return hpackInt(0, 7, s.size()) + std::string(s);
}

// A field as a literal that the peer does not index.
inline std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpackString(name) + hpackString(value);
}

// A request header block: GET (or `method`) http://127.0.0.1`path`, then
// `fields` as literals that the peer does not index.
inline std::string requestBlock(const std::vector<std::pair<std::string, std::string>>& fields = {},
                                std::string_view method = "GET", std::string_view path = "/") {
  std::string out;
  out += method == "GET" ? "\x82" : method == "POST" ? "\x83" : "";
  out += "\x86";  // :scheme http
  if (path == "/")
    out += "\x84";
  else
    out += hpackInt(0x00, 4, 4) + hpackString(path);
  out += hpackInt(0x00, 4, 1) + hpackString("127.0.0.1");  // :authority
  for (const auto& [name, value] : fields) out += literal(name, value);
  return out;
}

inline std::string headers(uint32_t stream, std::string_view block, bool endStream = true) {
  return frame(kHeaders, static_cast<uint8_t>(kEndHeaders | (endStream ? kEndStream : 0)), stream,
               block);
}

// A header block of any length: HEADERS, then CONTINUATION frames, each
// within the default frame size.
inline std::string headerFrames(uint32_t stream, std::string_view block, bool endStream = true) {
  constexpr size_t kMaxFrame = 16384;
  std::string out;
  bool first = true;
  do {
    std::string_view part = block.substr(0, kMaxFrame);
    block.remove_prefix(part.size());
    uint8_t flags = block.empty() ? kEndHeaders : 0;
    if (first && endStream) flags |= kEndStream;
    out += frame(first ? kHeaders : kContinuation, flags, stream, part);
    first = false;
  } while (!block.empty());
  return out;
}

// The client's connection preface with empty settings.
inline std::string preface() { return std::string(kPreface) + frame(kSettings, 0, 0, ""); }

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  // The error code of RST_STREAM and GOAWAY.
  uint32_t code() const {
    size_t at = type == kGoaway ? 4 : 0;
    if (payload.size() < at + 4) return 0;
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; i++) v = (v << 8) | static_cast<uint8_t>(payload[i]);
    return v;
  }
};

// The first frame of `in`, taken out of it, once it has come whole.
inline std::optional<Frame> takeFrame(std::string& in) {
  if (in.size() < 9) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(in.data());
  size_t length = (size_t(h[0]) << 16) | (size_t(h[1]) << 8) | h[2];
  if (in.size() < 9 + length) return std::nullopt;
  Frame f;
  f.type = h[3];
  f.flags = h[4];
  f.stream =
      ((uint32_t(h[5]) << 24) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 8) | h[8]) & 0x7fffffff;
  f.payload = in.substr(9, length);
  in.erase(0, 9 + length);
  return f;
}

// The :status of the first header block a connection carries, decoded with
// an HPACK table of its own; "" when it has none.
inline std::string firstStatus(std::string_view block) {
  nghttp2_hd_inflater* inflater;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return "";
  std::string status;
  auto in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (n < 0) break;
    in += n;
    left -= static_cast<size_t>(n);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) &&
        std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status")
      status.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if (n == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return status;
}

// Splits what a server sent into frames, the server's preface first.
class FrameReader {
 public:
  explicit FrameReader(Client& c) : c_(c) {}
  // The next frame, or nullopt when the connection ends or stays silent for
  // `wait`.
  std::optional<Frame> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    while (buf_.size() < 9 || buf_.size() < 9 + length()) {
      std::string part = c_.receive(64 * 1024, wait);
      if (part.empty()) return std::nullopt;
      buf_ += part;
    }
    Frame f;
    size_t len = length();
    f.type = static_cast<uint8_t>(buf_[3]);
    f.flags = static_cast<uint8_t>(buf_[4]);
    for (int i = 5; i < 9; i++) f.stream = (f.stream << 8) | static_cast<uint8_t>(buf_[i]);
    f.stream &= 0x7fffffff;
    f.payload = buf_.substr(9, len);
    buf_.erase(0, 9 + len);
    return f;
  }

 private:
  size_t length() const {
    return (size_t(static_cast<uint8_t>(buf_[0])) << 16) |
           (size_t(static_cast<uint8_t>(buf_[1])) << 8) | size_t(static_cast<uint8_t>(buf_[2]));
  }
  Client& c_;
  std::string buf_;
};

// An HTTP/2 client on nghttp2, which keeps to flow control: for tests whose
// hostile part is what the server's handlers do with a well-behaved peer's
// requests.
class H2Client {
 public:
  struct Stream {
    std::string upload;
    size_t sent = 0;  // of the upload
    // An upload of this many bytes of 'x' that never ends, held nowhere.
    size_t unended = 0;
    std::string status;
    // The other fields of the answer's header blocks, trailers included.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool closed = false;
    uint32_t code = 0;  // of its end: RST_STREAM's error code, or 0
  };

  explicit H2Client(int port) : c_(port) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Asks for `path` with `body` as the upload (none when empty); the stream.
  int32_t request(const std::string& method, const std::string& path, std::string body = "") {
    return submit(method, path, std::move(body), 0);
  }
  // Asks for `path` with an upload of `size` bytes that never ends: once they
  // are sent, or as many as the server's windows let through, the stream
  // stays open with its body unfinished.
  int32_t requestUnended(const std::string& method, const std::string& path, size_t size) {
    return submit(method, path, "", size);
  }
  Stream& stream(int32_t id) { return streams_[id]; }
  // Resets stream `id` (CANCEL), sent with the next exchange of frames.
  void cancel(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Sends what it can until the server has read all of it: a PING answered
  // with no upload sent since it went, and nothing more to send (every
  // upload done, or held by a window the server keeps shut). False when the
  // connection ended first or `wait` passed.
  bool settle(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // nghttp2 sends a PING ahead of DATA: what can go goes first.
      if (!sendAll()) return false;
      size_t before = uploaded();
      int want = pings_ + 1;
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !runUntil([&] { return pings_ >= want; }, left)) return false;
      if (uploaded() == before && !nghttp2_session_want_write(session_)) return true;
    }
  }

 private:
  int32_t submit(const std::string& method, const std::string& path, std::string body,
                 size_t unended) {
    const std::pair<std::string, std::string> fields[] = {
        {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = readUpload;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        body.empty() && !unended ? nullptr : &provider, nullptr);
    streams_[id].upload = std::move(body);
    streams_[id].unended = unended;
    return id;
  }

 public:
  // Exchanges frames until `done` holds, the connection ends or `wait`
  // passes; whether `done` holds.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (done()) return true;
      if (!sendAll()) return done();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return done();
      pollfd p{c_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
      uint8_t buf[64 * 1024];
      ssize_t got = ::recv(c_.fd(), buf, sizeof buf, 0);
      if (got <= 0 || nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(got)) < 0)
        return done();
    }
  }

 private:
  bool sendAll() {
    const uint8_t* data;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
      if (!c_.send({reinterpret_cast<const char*>(data), static_cast<size_t>(n)})) return false;
    return true;
  }
  size_t uploaded() const {
    size_t n = 0;
    for (const auto& [id, st] : streams_) n += st.sent;
    return n;
  }
  static H2Client* self(void* ud) { return static_cast<H2Client*>(ud); }
  static ssize_t readUpload(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* ud) {
    Stream& st = self(ud)->streams_[id];
    if (st.unended) {
      size_t n = std::min(length, st.unended - st.sent);
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
      std::memset(buf, 'x', n);
      st.sent += n;
      return static_cast<ssize_t>(n);
    }
    size_t n = std::min(length, st.upload.size() - st.sent);
    std::memcpy(buf, st.upload.data() + st.sent, n);
    st.sent += n;
    if (st.sent == st.upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Stream& st = self(ud)->streams_[frame->hd.stream_id];
    if (n == ":status")
      st.status = v;
    else
      st.fields.emplace_back(n, v);
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    self(ud)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    self(ud)->streams_[id].closed = true;
    self(ud)->streams_[id].code = code;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) self(ud)->pings_++;
    return 0;
  }

  Client c_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  int pings_ = 0;  // answered
};

}  // namespace httpserve::wire
