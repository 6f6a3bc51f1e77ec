/*
 * Runs one HTTP server on a background thread and sorts its requests: those lacking either proxy
 * field are refused, and the rest go to the echo service, the Dispatcher or the JSON echo by
 * content type and path. Both gRPC routes read messages through Frames and reply through Answer,
 * which hides whether trailers travel as HTTP trailers or as a last body frame. An answer runs in
 * the order start, send, end. The Dispatcher is held by reference, so it must outlive the running
 * server.
 */
#include "tests/platform/backoffice_proxy.h"

#include <fmt/format.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "cli/internal/client/grpchelper/frame.h"
#include "echo.pb.h"
#include "lib/httpserve/server.h"
#include "tests/platform/servers.h"

namespace tests::platform {

namespace gh = tovra::client::grpchelper;

using httpserve::Fields;
using httpserve::Request;
using httpserve::Response;

namespace {

const std::string kEcho = "/sample.echo.Echo/";

// Appends until a read returns 0. A failed read sets *ok to false and returns what had arrived;
// *ok is never set to true here, so the caller initialises it.
std::string readAll(Request& req, bool* ok) {
  std::string body;
  char buf[8192];
  for (;;) {
    auto n = req.read(buf, sizeof buf);
    if (!n) {
      *ok = false;
      return body;
    }
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

// A request in gRPC-Web, whose answer ends with a trailer frame in its body
// rather than with trailers.
bool isWeb(const Request& req) {
  return req.value("content-type").starts_with("application/grpc-web");
}

// Escapes control bytes, bytes above 0x7e and '%' itself, so the text stays on one trailer line
// and decodes unambiguously: "50%" and a newline become "50%25%0A". The loop variable is unsigned
// so that 0xC3 prints as %C3 and not as a negative number.
std::string percentEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e && c != '%')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Reads the frames of a gRPC request body one at a time. A gRPC-Web client
// compresses its larger messages as a matter of course: those are inflated.
class Frames {
 public:
  // Inflating needs both a gRPC-Web request and a declared gzip encoding; a compressed frame in
  // any other request is reported as Compressed.
  explicit Frames(Request& req)
      : req_(req), inflate_(isWeb(req) && req.value("grpc-encoding") == "gzip") {}
  enum class Got { Message, End, Compressed, Broken };
  Got next(std::string& message) {
    unsigned char prefix[gh::kFramePrefix];
    size_t have = readUpTo(reinterpret_cast<char*>(prefix), gh::kFramePrefix);
    // Nothing read at a frame boundary counts as the end, while a partial prefix means the stream
    // was cut: with gRPC's five-byte prefix, 0 bytes give End and 3 give Broken.
    if (have == 0) return Got::End;
    if (have < gh::kFramePrefix) return Got::Broken;
    uint32_t n = gh::frameLength(prefix);
    message.assign(n, '\0');
    if (readUpTo(message.data(), n) < n) return Got::Broken;
    if (!prefix[0]) return Got::Message;
    if (!inflate_) return Got::Compressed;
    auto inflated = gh::gunzip(message, kMaxInflatedMessage);
    if (!inflated) return Got::Broken;
    message = std::move(*inflated);
    return Got::Message;
  }

 private:
  // Loops because one read may return less than asked. A failed read and the end of the body both
  // just stop it, so next() judges by the count.
  size_t readUpTo(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = req_.read(out + got, n - got);
      if (!r || *r == 0) break;
      got += *r;
    }
    return got;
  }
  Request& req_;
  bool inflate_;
};

class Answer {
 public:
  Answer(Response& res, bool web) : res_(res), web_(web) {}
  void start(Fields extra = {}) {
    // Only the first call sends headers; the extra fields of a later one are dropped. send() and
    // end() rely on this to open an answer that has not been started.
    if (started_) return;
    started_ = true;
    Fields h{{"content-type", web_ ? "application/grpc-web+proto" : "application/grpc"}};
    h.insert(h.end(), extra.begin(), extra.end());
    res_.start(200, h);
  }
  bool send(const google::protobuf::Message& m) {
    start();
    return res_.write(gh::framed(m.SerializeAsString())) && res_.flush();
  }
  void end(int code, const std::string& message, Fields extra = {}) {
    start();
    Fields t{{"grpc-status", std::to_string(code)}};
    if (!message.empty()) t.push_back({"grpc-message", percentEncoded(message)});
    t.insert(t.end(), extra.begin(), extra.end());
    if (!web_) {
      res_.finish(t);
      return;
    }
    // In gRPC-Web the flag byte 0x80 marks a trailer frame, whose payload is lines such as
    // "grpc-status:13", each closed by CR LF.
    std::string block;
    for (const auto& f : t) block += f.name + ":" + f.value + "\r\n";
    res_.write(gh::framed(block, 0x80));
    res_.finish();
  }

 private:
  Response& res_;
  bool web_;
  bool started_ = false;
};

// Only Bidi keeps reading after a message; every other method ends with its first one, so reaching
// End there means none came.
void echo(Request& req, Response& res, const std::string& method) {
  Answer out(res, isWeb(req));
  out.start({{"x-echo-header", "yes"}});
  const Fields trailer{{"x-echo-trailer", "yes"}};
  sample::echo::EchoReply base;
  // A name that came twice shows both values, as one header line would.
  for (const auto& h : req.headers) {
    auto& value = (*base.mutable_metadata())[h.name];
    value += (value.empty() ? "" : ", ") + h.value;
  }
  Frames in(req);
  std::string bytes;
  int index = 0;
  for (;;) {
    auto got = in.next(bytes);
    if (got == Frames::Got::Compressed)
      return out.end(13, "a compressed message reached the back office", trailer);
    if (got == Frames::Got::Broken) return out.end(13, "the request body was cut short", trailer);
    if (got == Frames::Got::End) {
      if (method == "Bidi") return out.end(0, "", trailer);
      return out.end(13, "no request message", trailer);
    }
    sample::echo::EchoRequest request;
    if (!request.ParseFromString(bytes)) return out.end(13, "unreadable request", trailer);
    // The index runs on over the whole call: ServerStream with repeat 3 yields 0, 1, 2, and so do
    // three Bidi messages. A repeat of 0 sends no reply.
    int replies = method == "ServerStream" ? request.repeat() : 1;
    for (int i = 0; i < replies; i++) {
      sample::echo::EchoReply reply = base;
      reply.set_text(request.text());
      reply.set_index(index++);
      if (!out.send(reply)) return;
    }
    // Checked after the replies, so a failing call still delivers them first.
    if (request.fail_code() != 0)
      return out.end(request.fail_code(), request.fail_message(), trailer);
    if (method != "Bidi") return out.end(0, "", trailer);
  }
}

// Answers through the Dispatcher's frames.
class FrameReplies : public Replies {
 public:
  explicit FrameReplies(Answer& out) : out_(out) {}
  bool send(const google::protobuf::Message& reply) override {
    if (gone_) return false;
    if (!out_.send(reply)) gone_ = true;
    return !gone_;
  }
  // Turns true only through a failed send, so a handler that has sent nothing is not told that the
  // client left.
  bool cancelled() const override { return gone_; }

 private:
  Answer& out_;
  bool gone_ = false;
};

void dispatch(Dispatcher& d, Request& req, Response& res) {
  Answer out(res, isWeb(req));
  CallInfo call;
  // Drops a query: "/a.B/C?x=1" gives "/a.B/C". Without a '?', find returns npos and substr keeps
  // the whole target.
  call.method = req.target.substr(0, req.target.find('?'));
  call.transport = isWeb(req) ? "grpc-web" : "grpc";
  for (const auto& h : req.headers) call.metadata.emplace_back(h.name, h.value);
  Frames in(req);
  std::string bytes;
  if (in.next(bytes) != Frames::Got::Message) return out.end(13, "no request message");
  FrameReplies replies(out);
  Status st = d.dispatch(call, bytes, replies);
  out.end(st.code, st.message);
}

void plain(Request& req, Response& res) {
  bool ok = true;
  std::string body = readAll(req, &ok);
  nlohmann::json headers = nlohmann::json::object();
  // push_back turns the null of a new name into an array, so even a single value is echoed as a
  // list.
  for (const auto& h : req.headers) headers[h.name].push_back(h.value);
  nlohmann::json reply = {
      {"method", req.method}, {"path", req.target}, {"headers", headers}, {"body", body}};
  int status = 200;
  if (auto s = req.value("x-echo-status"); !s.empty()) status = std::atoi(s.c_str());
  res.start(status, {{"content-type", "application/json"}, {"x-echo", "yes"}});
  // Headers and bodies are bytes, not text: what is not UTF-8 is echoed as
  // U+FFFD rather than thrown out of the handler.
  res.write(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  Fields trailers;
  if (auto t = req.value("x-echo-trailer"); !t.empty()) trailers.push_back({"x-echo-trailer", t});
  res.finish(trailers);
}

}  // namespace

struct BackofficeProxy::State {
  std::unique_ptr<httpserve::Server> server;
  std::thread thread;
};

BackofficeProxy::BackofficeProxy(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackofficeProxy::~BackofficeProxy() { stop(); }

int BackofficeProxy::port() const { return state_->server->port(); }

void BackofficeProxy::stop() {
  // Lets the destructor run after an explicit stop(): once joined, the thread is no longer
  // joinable.
  if (!state_->thread.joinable()) return;
  state_->server->Close();
  state_->thread.join();
}

base::Result<std::unique_ptr<BackofficeProxy>> BackofficeProxy::start(Dispatcher& dispatcher) {
  auto state = std::make_unique<State>();
  state->server = TRY(httpserve::Server::Listen("127.0.0.1", 0));
  // Captures the address of the Server itself, which stays the same when state is moved into the
  // result below.
  state->thread = std::thread([server = state->server.get(), &dispatcher] {
    (void)server->Serve([&dispatcher](Request& req, Response& res) {
      bool grpc = req.value("content-type").starts_with("application/grpc");
      // Only presence is tested: any non-empty values pass.
      if (req.value("tovra-proxy-host").empty() || req.value("tovra-proxy-authorization").empty()) {
        if (grpc)
          return Answer(res, isWeb(req))
              .end(16, "missing tovra-proxy-host or tovra-proxy-authorization");
        res.start(401, {{"content-type", "text/plain"}});
        res.write("missing tovra-proxy-host or tovra-proxy-authorization\n");
        return;
      }
      if (!grpc) return plain(req, res);
      if (req.target.starts_with(kEcho)) return echo(req, res, req.target.substr(kEcho.size()));
      dispatch(dispatcher, req, res);
    });
  });
  return std::unique_ptr<BackofficeProxy>(new BackofficeProxy(std::move(state)));
}

}  // namespace tests::platform
