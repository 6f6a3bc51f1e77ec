// gRPC-Web as a server speaks it, written apart from the client's transport so
// that the two check each other.
#include <zlib.h>

#include <httplib.h>

#include <algorithm>

#include "lib/strings/strings.h"
#include "tests/platform/servers.h"

namespace tests::platform {

std::optional<std::string> zip(std::string_view in, bool compress) {
  z_stream zs{};
  int rc = compress
               ? deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY)
               : inflateInit2(&zs, 31);
  if (rc != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = compress ? deflate(&zs, Z_FINISH) : inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  compress ? deflateEnd(&zs) : inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

namespace {

void appendFrame(std::string& body, uint8_t flags, std::string_view payload) {
  body.push_back(static_cast<char>(flags));
  auto n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(n >> shift));
  body.append(payload);
}

// The first message of a request body.
std::optional<std::string> firstMessage(const std::string& body, bool gzipped) {
  if (body.size() < 5) return std::nullopt;
  auto flags = static_cast<uint8_t>(body[0]);
  uint32_t n = 0;
  for (int i = 1; i < 5; ++i) n = (n << 8) | static_cast<uint8_t>(body[i]);
  if (body.size() - 5 < n) return std::nullopt;
  std::string_view payload(body.data() + 5, n);
  if (!(flags & 1)) return std::string(payload);
  if (!gzipped) return std::nullopt;
  return zip(payload, false);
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
    if (out.replies.empty() && st.code != 0) return trailersOnly(res, st);

    std::string body;
    for (const std::string& r : out.replies) {
      std::optional<std::string> z;
      if (gzipOut && r.size() > 40) z = zip(r, true);
      appendFrame(body, z ? 1 : 0, z ? *z : r);
    }
    std::string trailer = "grpc-status:" + std::to_string(st.code) + "\r\n";
    if (!st.message.empty()) trailer += "grpc-message:" + st.message + "\r\n";
    appendFrame(body, 0x80, trailer);
    if (gzipOut) res.set_header("Grpc-Encoding", "gzip");
    res.set_content(body, "application/grpc-web+proto");
  });
}

}  // namespace tests::platform
