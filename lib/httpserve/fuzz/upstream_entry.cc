/*
 * Plays one GET between an upstream client and a back office on loopback whose answer is made from
 * the input, and records what the client made of it in an Answer. askWith turns the input into
 * frames, starts a thread that serves them over one accepted connection, and runs the given client
 * code against its port. The two sides meet only through the socket. Verdict and BoundsBroken then
 * work on the filled Answer alone.
 */
#include "lib/httpserve/fuzz/upstream_entry.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "lib/httpserve/bounds.h"
#include "lib/httpserve/fuzz/entry.h"
#include "lib/httpserve/loop.h"
#include "lib/httpserve/loop_upstream.h"
#include "lib/httpserve/upstream.h"

namespace httpserve::fuzzing {
namespace {

// One listening socket for the whole run; each input takes one connection.
int listener(int& port) {
  static int fd = -1, bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname has to
    // read it back.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    bound = ntohs(a.sin_port);
  }
  port = bound;
  return fd;
}

// The back office: once the request's HEADERS has come, sends the answer's
// frames in pieces and shuts its writing side; reads what the client sends
// until the client goes.
void backOffice(int lfd, std::vector<std::string> pieces) {
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string in;
  size_t at = 24;  // past the client's preface
  bool asked = false;
  size_t next = 0;
  char buf[64 * 1024];
  for (;;) {
    if (asked && next < pieces.size()) {
      const std::string& p = pieces[next++];
      if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) next = pieces.size();
      // Only the writing side shuts, and reading goes on until the client leaves: closing with
      // unread bytes could reset the connection and lose answer bytes the client has not read yet.
      if (next == pieces.size()) ::shutdown(fd, SHUT_WR);
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // Walks the frame headers, 9 bytes each, with the length in the first three. A length of 00 00
    // 04 at offset 24 moves `at` to 24 + 9 + 4 = 37; if that lies past what has come, the walk
    // waits for more bytes.
    while (!asked && in.size() >= at + 9) {
      auto u = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
      size_t len = (size_t{u(at)} << 16) | (size_t{u(at + 1)} << 8) | u(at + 2);
      if (u(at + 3) == 1) asked = true;  // HEADERS
      at += 9 + len;
    }
    if (asked && pieces.empty()) ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

// Runs `ask` against a back office that answers with the input's frames.
template <class Ask>
Answer askWith(std::string_view input, Ask ask) {
  Answer a;
  int port = 0;
  int lfd = listener(port);
  auto frames = HTTP2Frames(input, false);
  std::thread office(backOffice, lfd, Split(frames, input.empty() ? 0 : uint8_t(input[0])));
  ask(fmt::format("127.0.0.1:{}", port), a);
  // The thread ends only when the client's side of the connection is gone, so `ask` must let go of
  // its client before it returns.
  office.join();
  return a;
}

}  // namespace

Answer AskUpstream(std::string_view input) {
  return askWith(input, [](const std::string& host, Answer& a) {
    httpserve::Upstream::Options o;
    o.host = host;
    httpserve::Upstream up(o);
    auto stream = up.Open("GET", "/", {{"te", "trailers"}}, false);
    if (!stream) {
      a.error = stream.error().text();
    } else if (auto status = (*stream)->Head(a.headers); !status) {
      a.error = status.error().text();
    } else {
      a.status = *status;
      // Only a false from Read marks the answer whole and takes the trailers; after an error the
      // status and the body so far stay.
      for (std::string piece;;) {
        auto more = (*stream)->Read(piece);
        if (!more) {
          a.error = more.error().text();
          break;
        }
        if (!*more) {
          a.whole = true;
          a.trailers = (*stream)->Trailers();
          break;
        }
        a.body += piece;
      }
    }
  });
}

Answer AskLoopUpstream(std::string_view input) {
  return askWith(input, [](const std::string& host, Answer& a) {
    auto loop = httpserve::Loop::Start("fuzz-loop");
    if (!loop) std::abort();
    // Set once, by `end`, `error` or a failed Open; a second set_value would throw. The posted
    // lambdas and callbacks refer to these locals, so both waits below must finish before they go
    // out of scope.
    std::promise<void> over;
    std::unique_ptr<httpserve::LoopUpstream> up;
    std::unique_ptr<httpserve::LoopUpstreamStream> stream;
    (*loop)->Post([&] {
      auto made = httpserve::LoopUpstream::Create(**loop, {.host = host});
      if (!made) std::abort();
      up = std::move(*made);
      httpserve::LoopUpstream::Callbacks cb{
          .head =
              [&](int status, httpserve::Fields& headers) {
                a.status = status;
                a.headers = std::move(headers);
              },
          .data =
              [&](std::string_view piece) {
                a.body += piece;
                // `stream` is assigned only after Open returns, so this callback relies on not
                // being run from inside Open.
                stream->Consume(piece.size());
              },
          .end =
              [&](httpserve::Fields& trailers) {
                a.whole = true;
                a.trailers = std::move(trailers);
                over.set_value();
              },
          .error =
              [&](const base::Error& err) {
                a.error = err.text();
                over.set_value();
              },
          .writable = nullptr,
      };
      auto opened = up->Open("GET", "/", {{"te", "trailers"}}, false, std::move(cb));
      if (!opened) {
        a.error = opened.error().text();
        over.set_value();
        return;
      }
      stream = std::move(*opened);
    });
    over.get_future().wait();
    // The client goes on its loop, and the back office sees it close.
    std::promise<void> gone;
    (*loop)->Post([&] {
      stream.reset();
      up.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  });
}

// Status 200 with 2 headers and a 5-byte body gives "200 headers=2 body=5 trailers=0" when whole
// and "200 headers=2 body=5 cut" otherwise; the error text shows only when no head came.
std::string Verdict(const Answer& a) {
  if (a.status == 0) return "no answer: " + a.error + "\n";
  return fmt::format("{} headers={} body={} {}\n", a.status, a.headers.size(), a.body.size(),
                     a.whole ? fmt::format("trailers={}", a.trailers.size()) : "cut");
}

// The limits are inclusive: exactly kMaxFields fields pass, as does a field whose name and value
// together make kMaxField bytes.
std::string BoundsBroken(const Answer& a) {
  for (const auto* fields : {&a.headers, &a.trailers}) {
    const char* part = fields == &a.headers ? "head" : "trailers";
    if (fields->size() > httpserve::bounds::kMaxFields)
      return fmt::format("{} fields in the {}", fields->size(), part);
    for (const auto& f : *fields)
      if (f.name.size() + f.value.size() > httpserve::bounds::kMaxField)
        return fmt::format("a field of {} bytes in the {}", f.name.size() + f.value.size(), part);
  }
  return "";
}

}  // namespace httpserve::fuzzing
