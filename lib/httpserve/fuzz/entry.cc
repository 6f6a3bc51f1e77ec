#include "lib/httpserve/fuzz/entry.h"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/httpserve/bounds.h"
#include "lib/httpserve/internal.h"

namespace httpserve::fuzzing {
namespace {

// One input at a time: the handler records into the outcome being made.
std::mutex seenMu;
Outcome* current = nullptr;

void record(Request& req, Response& res) {
  Seen s{req.method, req.target, req.authority, req.headers, "", false};
  char buf[4096];
  for (;;) {
    auto n = req.read(buf, sizeof buf);
    if (!n) break;
    if (*n == 0) {
      s.whole = true;
      break;
    }
    s.body.append(buf, *n);
  }
  bool whole = s.whole;
  {
    std::lock_guard lock(seenMu);
    if (current) current->requests.push_back(std::move(s));
  }
  if (!whole) {
    res.abort();
    return;
  }
  (void)res.start(200, {{"x-seen", "1"}});
  (void)res.write("ok");
  (void)res.finish({{"x-trailer", "1"}});
}

std::shared_ptr<internal::Context> context() {
  static auto ctx = [] {
    auto c = std::make_shared<internal::Context>();
    c->handler = record;
    // Nothing here waits on a peer that has gone quiet: the client's side
    // has sent all it will and reads all it gets.
    c->options.idleTimeout = std::chrono::seconds(2);
    return c;
  }();
  return ctx;
}

// The client's end of a socket pair: sends `pieces`, then shuts its
// writing side (once the server has been quiet for `quietMs`, when given),
// and keeps what comes back until the server's end goes.
class Peer {
 public:
  Peer(int fd, std::vector<std::string> pieces, int quietMs = 0)
      : fd_(fd), quietMs_(quietMs), pieces_(std::move(pieces)), thread_([this] { run(); }) {}
  std::string join() {
    thread_.join();
    return std::move(got_);
  }

 private:
  void run() {
    size_t next = 0;
    bool shut = false;
    for (;;) {
      if (next == pieces_.size() && !shut && !quietMs_) {
        ::shutdown(fd_, SHUT_WR);
        shut = true;
      }
      pollfd p{fd_, static_cast<short>(POLLIN | (next < pieces_.size() ? POLLOUT : 0)), 0};
      int ready = ::poll(&p, 1, next == pieces_.size() && !shut && quietMs_ ? quietMs_ : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready == 0) quietMs_ = 0;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[64 * 1024];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          got_.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // As a client does once the server has closed: what it had left
          // to send goes unsent, and a server that reads on (draining a
          // refused request) meets the end at once instead of its timeout.
          ::shutdown(fd_, SHUT_WR);
          return;
        }
      }
      if (next < pieces_.size() && (p.revents & POLLOUT)) {
        const std::string& piece = pieces_[next];
        ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 && static_cast<size_t>(n) < piece.size())
          pieces_[next].erase(0, static_cast<size_t>(n));
        else if (n >= 0 || (errno != EAGAIN && errno != EINTR))
          next++;  // sent, or the server's end is gone
      }
    }
  }

  int fd_;
  int quietMs_;
  std::vector<std::string> pieces_;
  std::string got_;
  std::thread thread_;
};

// The server is done with its end: the peer reads to the end of what it
// sent, and the handler records no more.
void hangUp(int fds[2], Peer& peer, Outcome& out) {
  ::shutdown(fds[0], SHUT_RDWR);
  out.sent = peer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  std::lock_guard lock(seenMu);
  current = nullptr;
}

}  // namespace

std::vector<std::string> Split(std::string_view s, unsigned most) {
  std::vector<std::string> out;
  uint32_t state = most * 2654435761u + 1;
  while (!s.empty()) {
    size_t n = s.size();
    // Past a few thousand pieces the rest come in large ones: the pieces
    // are there to cut the stream in odd places, not to take the run's time.
    if (most && out.size() < 4096) {
      state = state * 1103515245u + 12345u;
      n = 1 + (state >> 16) % most;
    }
    n = std::min({n, s.size(), size_t{16 * 1024}});
    out.emplace_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

namespace {

bool refusedIn(std::string_view sent) {
  // Every answer that is not the handler's (or the 100 and 101 on the way
  // to it) is the reader's refusal.
  for (size_t at = 0; (at = sent.find("HTTP/1.1 ", at)) != std::string_view::npos; at += 9) {
    if (at > 0 && sent[at - 1] != '\n') continue;
    std::string_view status = sent.substr(at + 9, 3);
    if (status != "200" && status != "100" && status != "101") return true;
  }
  return false;
}

}  // namespace

std::string_view HTTP1Stream(std::string_view input) {
  return input.empty() ? input : input.substr(1);
}

Outcome ServeHTTP1(std::string_view input) {
  Outcome out;
  if (input.empty()) return out;
  int fds[2];
  // Packets, so that each read of the server's takes at most one piece.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  {
    std::lock_guard lock(seenMu);
    current = &out;
  }
  Peer peer(fds[1], Split(HTTP1Stream(input), static_cast<unsigned char>(input[0])));
  auto ctx = context();
  {
    internal::HeadClock clock;
    internal::HTTP1Connection conn(fds[0], *ctx, clock);
    out.handedOver = conn.serve().has_value();
  }
  hangUp(fds, peer, out);
  out.refused = refusedIn(out.sent);
  return out;
}

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream, std::string_view p) {
  size_t n = p.size();
  char hd[9] = {static_cast<char>(n >> 16),
                static_cast<char>(n >> 8),
                static_cast<char>(n),
                static_cast<char>(type),
                static_cast<char>(flags),
                static_cast<char>((stream >> 24) & 0x7f),
                static_cast<char>(stream >> 16),
                static_cast<char>(stream >> 8),
                static_cast<char>(stream)};
  out.append(hd, sizeof hd);
  out.append(p);
}

// A header block from lines "name: value". "N*name: value" stands for the
// field N times over, a value "#N" for N bytes: long and many fields from a
// short input.
std::string block(nghttp2_hd_deflater* deflater, std::string_view text) {
  // Past the server's bounds (200 fields, 16 KiB each), with room.
  constexpr size_t kMaxBlock = 256 * 1024;
  std::vector<std::pair<std::string, std::string>> fields;
  size_t total = 0;
  while (!text.empty() && total < kMaxBlock) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    unsigned times = 1;
    if (auto star = line.find('*'); star != std::string_view::npos && star > 0) {
      auto [end, ec] = std::from_chars(line.data(), line.data() + star, times);
      if (ec == std::errc() && end == line.data() + star)
        line.remove_prefix(star + 1);
      else
        times = 1;
    }
    times = std::min(times, 1000u);
    size_t colon = line.find(':', 1);
    std::string name(line.substr(0, colon));
    std::string value;
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      unsigned len = 0;
      if (v.size() > 1 && v.front() == '#' &&
          std::from_chars(v.data() + 1, v.data() + v.size(), len).ptr == v.data() + v.size())
        value.assign(std::min(len, 1u << 16), 'a');
      else
        value = v;
    }
    for (unsigned i = 0; i < times && total < kMaxBlock; i++) {
      fields.emplace_back(name, value);
      total += name.size() + value.size();
    }
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                    nva.data(), nva.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

// Each frame: a byte of kind, one of flags, one of stream, two of length,
// then the payload (a header list in text for the kinds that encode one).
std::string HTTP2Frames(std::string_view input, bool fromClient) {
  std::string out(fromClient ? kPreface : "");
  frame(out, NGHTTP2_SETTINGS, 0, 0, "");
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_deflate_new(&deflater, 4096);
  if (!input.empty()) input.remove_prefix(1);
  while (input.size() >= 5) {
    auto u = [&](size_t i) { return static_cast<uint8_t>(input[i]); };
    uint8_t kind = u(0), flags = u(1), s = u(2);
    // Mostly the client's own streams, 1 to 31; else any, 0 and even ones too.
    uint32_t stream = s < 0x80 ? (s % 16) * 2 + 1 : s & 0x7f;
    size_t len = std::min<size_t>(((size_t{u(3)} << 8) | u(4)) & 0x3fff, input.size() - 5);
    std::string_view payload = input.substr(5, len);
    input.remove_prefix(5 + len);
    switch (kind % 8) {
      case 0: {  // a header block, whole
        std::string b = block(deflater, payload);
        frame(out, NGHTTP2_HEADERS, (flags & NGHTTP2_FLAG_END_STREAM) | NGHTTP2_FLAG_END_HEADERS,
              stream, b);
        break;
      }
      case 1: {  // a header block, in a HEADERS and CONTINUATIONs of up to 1 + flags>>1 bytes
        std::string b = block(deflater, payload);
        size_t piece = 1 + (flags >> 1);
        std::string_view rest = b;
        uint8_t type = NGHTTP2_HEADERS;
        uint8_t f = flags & NGHTTP2_FLAG_END_STREAM;
        do {
          std::string_view p = rest.substr(0, piece);
          rest.remove_prefix(p.size());
          frame(out, type, f | (rest.empty() ? NGHTTP2_FLAG_END_HEADERS : 0), stream, p);
          type = NGHTTP2_CONTINUATION;
          f = 0;
        } while (!rest.empty());
        break;
      }
      case 2:  // a body
        frame(out, NGHTTP2_DATA, flags & NGHTTP2_FLAG_END_STREAM, stream, payload);
        break;
      case 3:  // HPACK of the input's own
        frame(out, NGHTTP2_HEADERS, flags, stream, payload);
        break;
      case 4:
        frame(out, NGHTTP2_CONTINUATION, flags, stream, payload);
        break;
      default:  // any frame, as it comes
        frame(out, kind, flags, stream, payload);
        break;
    }
  }
  nghttp2_hd_deflate_del(deflater);
  return out;
}

Outcome ServeHTTP2(std::string_view input) {
  Outcome out;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  {
    std::lock_guard lock(seenMu);
    current = &out;
  }
  // The client goes away at the end, as a client does: the server answers
  // what it has taken and closes. Closing the socket instead would race the
  // answers, which a server need not give a client that has gone.
  std::string frames = HTTP2Frames(input);
  frame(frames, NGHTTP2_GOAWAY, 0, 0, std::string_view("\0\0\0\0\0\0\0\0", 8));
  // A stream left open by the input would hold the connection until the
  // idle time.
  Peer peer(fds[1], Split(frames, input.empty() ? 0 : static_cast<unsigned char>(input[0])), 100);
  // The connection is done when the last thread lets it go: its end
  // function goes with it.
  struct Gone {
    std::mutex mu;
    std::condition_variable cv;
    bool gone = false;
  };
  auto gone = std::make_shared<Gone>();
  {
    std::shared_ptr<void> token(nullptr, [gone](void*) {
      std::lock_guard lock(gone->mu);
      gone->gone = true;
      gone->cv.notify_all();
    });
    internal::serveHTTP2(fds[0], context(), std::make_shared<internal::HeadClock>(), {},
                         [token] {});
  }
  {
    std::unique_lock lock(gone->mu);
    gone->cv.wait(lock, [&] { return gone->gone; });
  }
  hangUp(fds, peer, out);
  return out;
}

std::string Verdict(const Outcome& out) {
  std::string v;
  for (const auto& r : out.requests)
    v += fmt::format("{} {} body={}{}\n", r.method, r.target, r.body.size(), r.whole ? "" : " cut");
  v += out.refused ? "refused\n" : out.handedOver ? "handed over\n" : "end\n";
  return v;
}

std::string BoundsBroken(const Outcome& out) {
  for (const auto& r : out.requests) {
    if (r.headers.size() > bounds::kMaxFields)
      return fmt::format("{} {}: {} fields", r.method, r.target, r.headers.size());
    size_t list = 0;
    for (const auto& f : r.headers) {
      if (f.name.size() + f.value.size() > bounds::kMaxField)
        return fmt::format("{} {}: a field of {} bytes", r.method, r.target,
                           f.name.size() + f.value.size());
      list += bounds::fieldCost(f.name.size(), f.value.size());
    }
    if (list > bounds::kMaxFieldList)
      return fmt::format("{} {}: a header list of {} bytes", r.method, r.target, list);
  }
  return "";
}

}  // namespace httpserve::fuzzing
