// gRPC-Web as a server speaks it, written apart from the client's transport so
// that the two check each other: its headers, statuses and trailer frame. The
// message prefix and gzip, which the protocol and zlib fix, are the shared ones
// of grpchelper/frame.h.
#include <httplib.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cli/internal/client/grpchelper/frame.h"
#include "lib/strings/strings.h"
#include "tests/platform/servers.h"

namespace tests::platform {

namespace gh = tovra::client::grpchelper;

namespace {

// The first message of a request body.
std::optional<std::string> firstMessage(const std::string& body, bool gzipped) {
  if (body.size() < gh::kFramePrefix) return std::nullopt;
  auto flags = static_cast<uint8_t>(body[0]);
  uint32_t n = gh::frameLength(reinterpret_cast<const unsigned char*>(body.data()));
  if (body.size() - gh::kFramePrefix < n) return std::nullopt;
  std::string_view payload(body.data() + gh::kFramePrefix, n);
  if (!(flags & gh::kCompressedFlag)) return std::string(payload);
  if (!gzipped) return std::nullopt;
  auto inflated = gh::gunzip(payload, kMaxInflatedMessage);
  if (!inflated) return std::nullopt;
  return std::move(*inflated);
}

class Buffered final : public Replies {
 public:
  bool send(const google::protobuf::Message& reply) override {
    replies.push_back(reply.SerializeAsString());
    return true;
  }
  bool cancelled() const override { return false; }
  std::vector<std::string> replies;
};

void trailersOnly(httplib::Response& res, const Status& st) {
  res.status = 200;
  res.set_header("Grpc-Status", std::to_string(st.code));
  res.set_header("Grpc-Message", st.message);
  res.set_content("", "application/grpc-web+proto");
}

}  // namespace

void addGRPCWebRoutes(httplib::Server& server, Dispatcher& dispatcher) {
  server.Post(R"(/[^/]+/[^/]+)", [&dispatcher](const httplib::Request& req,
                                               httplib::Response& res) {
    std::string type = req.get_header_value("Content-Type");
    if (!type.starts_with("application/grpc-web")) {
      res.status = 415;
      res.set_content("not a gRPC-Web request", "text/plain");
      return;
    }
    CallInfo call;
    call.method = req.path;
    call.transport = "grpc-web";
    for (const auto& [k, v] : req.headers) call.metadata.emplace_back(strings::ToLower(k), v);
    bool gzipIn = strings::ToLower(req.get_header_value("Grpc-Encoding")) == "gzip";
    bool gzipOut = strings::ToLower(req.get_header_value("Grpc-Accept-Encoding")).find("gzip") !=
                   std::string::npos;
    std::optional<std::string> message = firstMessage(req.body, gzipIn);
    if (!message) return trailersOnly(res, {13, "malformed gRPC-Web request body"});

    Buffered out;
    Status st = dispatcher.dispatch(call, *message, out);
    // A message with a line end cannot go in a header (the server library drops the header),
    // so it goes in a trailer frame, as after replies.
    if (out.replies.empty() && st.code != 0 &&
        st.message.find_first_of("\r\n") == std::string::npos)
      return trailersOnly(res, st);

    std::string body;
    for (const std::string& r : out.replies) {
      if (gzipOut && r.size() > 40) {
        if (auto z = gh::gzip(r)) {
          body += gh::framed(*z, gh::kCompressedFlag);
          continue;
        }
      }
      body += gh::framed(r);
    }
    std::string trailer = "grpc-status:" + std::to_string(st.code) + "\r\n";
    if (!st.message.empty()) trailer += "grpc-message:" + st.message + "\r\n";
    body += gh::framed(trailer, 0x80);
    if (gzipOut) res.set_header("Grpc-Encoding", "gzip");
    res.set_content(body, "application/grpc-web+proto");
  });
}

}  // namespace tests::platform
