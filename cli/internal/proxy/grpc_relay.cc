#include "cli/internal/proxy/grpc_relay.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/client/grpchelper/frame.h"
#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/proxy/rules.h"
#include "lib/base64/base64.h"
#include "lib/http/http.h"
#include "lib/httpserve/server.h"

namespace tovra::proxy {

namespace gh = client::grpchelper;
using httpserve::Fields;
using httpserve::Request;
using httpserve::Response;

namespace {

constexpr size_t kStep = 64 * 1024;
// The most of a body that has all come that is sent before its replies are
// read; past it the upstream's flow control could wait on them.
constexpr size_t kWholeBody = 64 * 1024;

bool validMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// A "-bin" header value, which gRPC peers may send without padding.
std::optional<std::string> unbase64(std::string value) {
  while (value.size() % 4) value.push_back('=');
  auto bytes = base64::Decode(value);
  if (!bytes) return std::nullopt;
  return *bytes;
}

base::Error tooLarge(size_t limit) {
  return gh::statusError(gh::Code::ResourceExhausted,
                         fmt::format("the message is larger than the limit of {} bytes", limit));
}

// Reads a request body through a buffer of its own size.
class BufferedReader {
 public:
  BufferedReader(Request& req, size_t size) : req_(req), buf_(size) {}
  // Whether the body has no byte left. May read, so only for a body that
  // has all arrived, where reading waits for nothing.
  bool atEnd() {
    if (pos_ < end_ || err_) return false;
    auto r = req_.read(buf_.data(), buf_.size());
    if (!r) {
      err_ = r.error();
      return false;
    }
    pos_ = 0;
    end_ = *r;
    return end_ == 0;
  }

  // Up to `n` bytes into `out`; fewer only at the body's end. A read error
  // after some bytes still returns those, and the error comes next.
  base::Result<size_t> readFull(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        if (err_) {
          if (got) return got;
          return base::fail(*err_);
        }
        auto r = req_.read(buf_.data(), buf_.size());
        if (!r) {
          err_ = r.error();
          continue;
        }
        if (*r == 0) break;
        pos_ = 0;
        end_ = *r;
      }
      size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

 private:
  Request& req_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  std::optional<base::Error> err_;
};

// Undoes the grpc-encoding of one message as its bytes arrive, giving up as
// soon as the output passes the limit: a small message may inflate to any
// size.
class Inflater {
 public:
  Inflater(size_t limit) : limit_(limit) {}
  ~Inflater() {
    if (started_) inflateEnd(&z_);
  }

  base::Result<void> start(std::string_view encoding) {
    int windowBits;
    if (encoding == "gzip")
      windowBits = 16 + MAX_WBITS;
    else if (encoding == "deflate")
      windowBits = MAX_WBITS;
    else
      return base::fail(gh::statusError(
          gh::Code::Unimplemented,
          encoding.empty()
              ? "a compressed message came without a grpc-encoding"
              : fmt::format("the message compression \"{}\" is not supported", encoding)));
    if (inflateInit2(&z_, windowBits) != Z_OK)
      return base::fail(gh::statusError(gh::Code::Internal, "unable to start decompression"));
    started_ = true;
    return {};
  }

  base::Result<void> feed(const char* data, size_t n, std::string& out) {
    if (ended_ && n) return broken();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0)) {
      size_t have = out.size();
      size_t room = std::min(kStep, limit_ + 1 - have);
      out.resize(have + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z_.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z_, Z_NO_FLUSH);
      out.resize(have + room - z_.avail_out);
      if (out.size() > limit_) return base::fail(tooLarge(limit_));
      if (rc == Z_STREAM_END)
        ended_ = true;
      else if (rc == Z_BUF_ERROR && z_.avail_in == 0)
        break;
      else if (rc != Z_OK)
        return broken();
    }
    if (ended_ && z_.avail_in > 0) return broken();
    return {};
  }

  base::Result<void> finish() {
    if (!ended_) return broken();
    return {};
  }

 private:
  static base::Result<void> broken() {
    return base::fail(
        gh::statusError(gh::Code::Internal, "a compressed message could not be decompressed"));
  }

  size_t limit_;
  z_stream z_{};
  bool started_ = false, ended_ = false;
};

Fields grpcHeaders() {
  return {{"Content-Type", "application/grpc"},
          {"Trailer", "grpc-status"},
          {"Trailer", "grpc-message"}};
}

// Metadata to header form: "-bin" values are base64 on the wire.
void addMetadata(Fields& out, const gh::Metadata& md) {
  for (const auto& [k, v] : md)
    out.push_back({http::CanonicalHeaderKey(k), k.ends_with("-bin") ? base64::Encode(v) : v});
}

// Ends a gRPC answer with the status of `err`.
void sendGRPCError(Response& res, const base::Error& err) {
  const gh::Status* st = gh::grpcStatus(err);
  int code = st ? static_cast<int>(st->code) : static_cast<int>(gh::Code::Unknown);
  std::string message = st ? st->message : err.text();
  (void)res.finish(
      {{"grpc-status", std::to_string(code)}, {"grpc-message", PercentEncodeGRPCMessage(message)}});
}

// One call from its opening to its end.
class Call {
 public:
  Call(Request& req, Response& res, gh::RawStream& stream, RequestLog& log, size_t limit)
      : req_(req), res_(res), stream_(stream), log_(log), limit_(limit) {}

  // The request side: the client's messages, one at a time, to the stream.
  // `whole` when the body has all arrived: its last message then goes with
  // the end of the sending side.
  void sendRequests(bool whole) {
    BufferedReader in(req_, 8192);
    std::string encoding = req_.value("grpc-encoding");
    std::string payload;
    // A body cut by a reset or a client that left is no request to finish:
    // the call is cancelled rather than half-closed, which the upstream
    // would take for a complete stream.
    bool cut = false;
    for (;;) {
      unsigned char prefix[5];
      auto got = in.readFull(reinterpret_cast<char*>(prefix), 5);
      if (!got) cut = true;
      if (!got || *got == 0) break;
      if (*got < 5) {
        printError("next gRPC message header terminated early");
        break;
      }
      uint32_t length = gh::frameLength(prefix);
      // A compressed message is no larger than its inflated self but for a
      // few bytes of framing.
      if (length > limit_ + 1024) {
        fail(tooLarge(limit_));
        break;
      }
      payload.clear();
      std::optional<Inflater> inflater;
      if (prefix[0] & 1) {
        inflater.emplace(limit_);
        if (auto started = inflater->start(encoding); !started) {
          fail(started.error());
          break;
        }
      } else if (length > limit_) {
        fail(tooLarge(limit_));
        break;
      }
      // Grown as the bytes come rather than trusted from the prefix.
      char chunk[kStep];
      size_t have = 0;
      base::Result<size_t> part = size_t(0);
      base::Result<void> inflated;
      while (have < length) {
        size_t step = std::min<size_t>(length - have, kStep);
        if (inflater) {
          part = in.readFull(chunk, step);
          if (part && *part == step) inflated = inflater->feed(chunk, step, payload);
        } else {
          payload.resize(have + step);
          part = in.readFull(payload.data() + have, step);
        }
        if (!part || *part < step || !inflated) break;
        have += step;
      }
      if (!inflated) {
        fail(inflated.error());
        break;
      }
      if (have < length) {
        cut = !part;
        std::string cause = part ? "unexpected EOF" : part.error().text();
        printError(fmt::format("stream terminated while reading gRPC message with length {}: {}",
                               length, cause));
        break;
      }
      if (inflater) {
        if (auto done = inflater->finish(); !done) {
          fail(done.error());
          break;
        }
      }
      if (whole && in.atEnd()) {
        (void)stream_.SendLast(payload);
        return;
      }
      if (!stream_.Send(payload)) break;
    }
    if (cut)
      stream_.Cancel();
    else
      (void)stream_.CloseSend();
  }

  // The response side, on the handler's thread. A call whose client still
  // sends gets the headers at once, since it may wait for them; the others
  // get them with the first reply.
  void relayReplies(bool headersAtOnce) {
    auto header = stream_.Header();
    Fields headers = grpcHeaders();
    if (header) addMetadata(headers, *header);
    (void)res_.start(200, headers);
    if (headersAtOnce) (void)res_.flush();
    if (!header) return sendGRPCError(res_, failure(header.error()));
    std::string message, framed;
    for (;;) {
      auto got = stream_.Recv(message);
      if (!got) return sendGRPCError(res_, failure(got.error()));
      if (!*got) {
        if (auto own = failure()) return sendGRPCError(res_, *own);
        Fields trailers{{"grpc-status", "0"}};
        addMetadata(trailers, stream_.Trailer());
        (void)res_.finish(trailers);
        return;
      }
      // One write for the frame: each wakes the connection's sender.
      framed.clear();
      gh::appendFramePrefix(framed, 0, static_cast<uint32_t>(message.size()));
      framed += message;
      auto written = res_.write(framed);
      // What has come already goes out with this message, in one send.
      if (written && !stream_.Ready()) written = res_.flush();
      if (!written) {
        printError(
            fmt::format("error forwarding gRPC message from server: {}", written.error().text()));
        stream_.Cancel();
        res_.abort();
        return;
      }
    }
  }

 private:
  void printError(std::string_view what) { log_(proxyingError(req_, what)); }

  // Ends the call with a status of the proxy's own.
  void fail(base::Error err) {
    {
      std::lock_guard lock(mu_);
      failure_ = std::move(err);
    }
    stream_.Cancel();
  }
  std::optional<base::Error> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }
  base::Error failure(const base::Error& upstream) {
    auto own = failure();
    return own ? *own : upstream;
  }

  Request& req_;
  Response& res_;
  gh::RawStream& stream_;
  RequestLog& log_;
  size_t limit_;
  std::mutex mu_;
  std::optional<base::Error> failure_;
};

// Cancels the upstream call when the client goes first; a no-op once the
// call has ended.
struct CancelTarget {
  std::mutex mu;
  gh::RawStream* stream = nullptr;
  void cancel() {
    std::lock_guard lock(mu);
    if (stream) stream->Cancel();
  }
  void clear() {
    std::lock_guard lock(mu);
    stream = nullptr;
  }
};

}  // namespace

std::string proxyingError(const httpserve::RequestHead& req, std::string_view what) {
  return fmt::format("Error while proxying request {} {}: {}", req.method, req.target, what);
}

std::string proxyingLine(std::string_view kind, const httpserve::RequestHead& req) {
  constexpr std::string_view kHead = "Proxying ";
  std::string line;
  line.reserve(kHead.size() + kind.size() + req.method.size() + 1 + req.target.size());
  line.append(kHead).append(kind).append(req.method).append(" ").append(req.target);
  return line;
}

bool IsGRPC(const httpserve::RequestHead& req) {
  for (const auto& h : req.headers)
    if (h.name == "content-type") return std::string_view(h.value).starts_with("application/grpc");
  return false;
}

GRPCRelay::GRPCRelay(std::shared_ptr<gh::Connection> conn, Workers& workers, Options options)
    : conn_(std::move(conn)), workers_(workers), options_(options) {}

void GRPCRelay::Serve(Request& req, Response& res, const std::string& method, RequestLog& log) {
  gh::CallContext ctx;
  HeaderFilter filter(req);
  for (const auto& h : req.headers) {
    if (!filter.Forward(h.name, h.value) || h.name.starts_with("grpc-") ||
        h.name == "content-type" || h.name == "te" || !validMetadataKey(h.name))
      continue;
    if (h.name.ends_with("-bin")) {
      if (auto bytes = unbase64(h.value)) ctx.appendMetadata(h.name, *bytes);
    } else {
      ctx.appendMetadata(h.name, h.value);
    }
  }
  // A body that has all come (a unary call's one message, as a rule) is
  // sent from the handler's thread, which needs no other to wait on the
  // client for it.
  bool whole = req.arrivedWhole(kWholeBody);
  auto opened = open_   ? open_(ctx, method, whole)
                : whole ? conn_->NewOneThreadRawStream(ctx, method)
                        : conn_->NewRawStream(ctx, method);
  // A call that cannot start is refused as UNAVAILABLE, which a client may
  // try again.
  auto refuse = [&](const base::Error& err) {
    (void)res.start(200, grpcHeaders());
    (void)res.finish(
        {{"grpc-status", "14"}, {"grpc-message", PercentEncodeGRPCMessage(err.text())}});
  };
  if (!opened) return refuse(opened.error());
  std::unique_ptr<gh::RawStream> stream = std::move(*opened);
  auto target = std::make_shared<CancelTarget>();
  target->stream = stream.get();
  req.onCancel([target] { target->cancel(); });

  Call call(req, res, *stream, log, options_.maxMessageSize);
  if (whole) {
    call.sendRequests(true);
    log.Sent();
    call.relayReplies(false);
    target->clear();
    return;
  }
  Completion sent;
  auto ran = workers_.Run([&] {
    call.sendRequests(false);
    sent.Done();
  });
  if (!ran) {
    target->clear();
    stream->Cancel();
    return refuse(ran.error());
  }
  log.Sent();
  call.relayReplies(true);
  // The request side stops at its next read.
  req.close();
  sent.Wait();
  target->clear();
}

}  // namespace tovra::proxy
