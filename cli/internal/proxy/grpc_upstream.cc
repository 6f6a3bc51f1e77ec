#include "cli/internal/proxy/grpc_upstream.h"

#include <algorithm>
#include <optional>

#include "cli/internal/client/grpchelper/frame.h"
#include "cli/internal/client/grpchelper/grpcweb_frame.h"
#include "cli/internal/client/grpchelper/status.h"
#include "lib/base64/base64.h"

namespace tovra::proxy {

using httpserve::UpstreamStream;

namespace gh = client::grpchelper;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// grpc-message is percent-encoded on the wire; a malformed escape stays as
// it came.
std::string percentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    int hi = in[i] == '%' && i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(in[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Metadata as it came in headers or trailers: what gRPC itself uses goes,
// "-bin" values are decoded.
gh::Metadata toMetadata(const httpserve::Fields& fields) {
  gh::Metadata out;
  for (const auto& f : fields) {
    if (f.name.starts_with("grpc-") || f.name == "content-type" || f.name == "te") continue;
    if (f.name.ends_with("-bin")) {
      std::string padded = f.value;
      while (padded.size() % 4) padded.push_back('=');
      auto bytes = base64::Decode(padded);
      if (bytes) out.emplace_back(f.name, *bytes);
      continue;
    }
    out.emplace_back(f.name, f.value);
  }
  return out;
}

const std::string* find(const httpserve::Fields& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

// gRPC sends binary values without base64's padding.
std::string unpadded(std::string encoded) {
  while (encoded.ends_with('=')) encoded.pop_back();
  return encoded;
}

base::Error unavailable(const base::Error& err) {
  return gh::statusError(gh::Code::Unavailable, err.text());
}

// One call; like the gRPC library's, it belongs to one thread but for
// Cancel, and a second may send while the first receives.
class UpstreamCall final : public gh::RawStream {
 public:
  UpstreamCall(std::unique_ptr<UpstreamStream> stream, size_t maxMessage)
      : stream_(std::move(stream)), maxMessage_(maxMessage) {}

  base::Result<gh::Metadata> Header() override {
    if (!headerDone_) {
      headerDone_ = true;
      httpserve::Fields headers;
      auto status = stream_->Head(headers);
      if (!status) {
        end_.emplace(unavailable(status.error()));
      } else if (const std::string* code = find(headers, "grpc-status")) {
        // An answer of headers only: the call's status with them.
        trailers_ = headers;
        end_.emplace(statusOf(*code, find(headers, "grpc-message")));
      } else if (*status != 200) {
        end_.emplace(gh::statusError(gh::grpcweb::codeForHTTPStatus(*status),
                                     fmt::format("unexpected HTTP status code {}", *status)));
      } else if (const std::string* type = find(headers, "content-type");
                 !type || !type->starts_with("application/grpc")) {
        end_.emplace(gh::statusError(
            gh::Code::Unknown, fmt::format("unexpected content-type \"{}\"", type ? *type : "")));
      } else {
        header_ = toMetadata(headers);
      }
      if (end_ && *end_) {
        stream_->Cancel();
        return base::fail(**end_);
      }
    }
    if (end_ && *end_) return base::fail(**end_);
    return header_;
  }

  base::Result<void> Send(std::string_view message) override {
    return stream_->Write(gh::framed(message));
  }

  base::Result<void> SendLast(std::string_view message) override {
    return stream_->Write(gh::framed(message), true);
  }

  base::Result<void> CloseSend() override { return stream_->CloseSend(); }

  base::Result<bool> Recv(std::string& message) override {
    if (!headerDone_) {
      auto header = Header();
      if (!header) return base::fail(header.error());
    }
    if (end_) {
      if (*end_) return base::fail(**end_);
      return false;
    }
    for (;;) {
      if (buf_.size() - pos_ >= 5) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        size_t length = gh::frameLength(p);
        if (p[0] & 1)
          return stop(gh::statusError(gh::Code::Internal,
                                      "a compressed reply came, which the call did not accept"));
        if (length > maxMessage_)
          return stop(gh::statusError(
              gh::Code::ResourceExhausted,
              fmt::format("the reply is larger than the limit of {} bytes", maxMessage_)));
        if (buf_.size() - pos_ >= 5 + length) {
          message.assign(buf_, pos_ + 5, length);
          pos_ += 5 + length;
          if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
          }
          return true;
        }
      }
      if (!take()) break;
    }
    if (readError_) return stop(unavailable(*readError_));
    if (pos_ < buf_.size())
      return stop(gh::statusError(gh::Code::Internal, "the reply stream ended inside a message"));
    trailers_ = stream_->Trailers();
    const std::string* code = find(trailers_, "grpc-status");
    if (code)
      end_.emplace(statusOf(*code, find(trailers_, "grpc-message")));
    else
      end_.emplace(gh::statusError(gh::Code::Internal, "missing grpc-status in trailer"));
    if (*end_) return base::fail(**end_);
    return false;
  }

  gh::Metadata Trailer() const override {
    if (!end_) return {};
    return toMetadata(trailers_);
  }

  void Cancel() override { stream_->Cancel(); }

  // A whole message has come, or the end: what the stream has now is taken
  // without waiting to find out.
  bool Ready() override {
    if (!headerDone_) return false;
    if (end_) return true;
    for (;;) {
      if (buf_.size() - pos_ >= 5) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        size_t length = gh::frameLength(p);
        // A message past the limit is Recv's to refuse.
        if (length > maxMessage_ || buf_.size() - pos_ >= 5 + length) return true;
      }
      if (!stream_->Ready()) return false;
      if (!take()) return true;  // the end or an error, which Recv reports
    }
  }

 private:
  // The error of a call that ended with `code`, or nothing for OK.
  static std::optional<base::Error> statusOf(const std::string& code, const std::string* message) {
    auto parsed = gh::grpcweb::parseStatusCode(code);
    if (!parsed)
      return gh::statusError(gh::Code::Internal, fmt::format("malformed grpc-status \"{}\"", code));
    if (*parsed == gh::Code::OK) return std::nullopt;
    return gh::statusError(*parsed, message ? percentDecode(*message) : "");
  }

  // The next piece of the reply into buf_: false at the body's end, or on
  // an error, which readError_ then holds.
  bool take() {
    if (bodyEnded_) return false;
    std::string chunk;
    auto got = stream_->Read(chunk);
    if (!got || !*got) {
      bodyEnded_ = true;
      if (!got) readError_ = got.error();
      return false;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_ += chunk;
    return true;
  }

  base::Result<bool> stop(base::Error err) {
    stream_->Cancel();
    end_.emplace(err);
    return base::fail(std::move(err));
  }

  std::unique_ptr<UpstreamStream> stream_;
  size_t maxMessage_;
  bool headerDone_ = false;
  gh::Metadata header_;
  httpserve::Fields trailers_;
  // Set once the call has ended: holding an error, or nothing for OK.
  std::optional<std::optional<base::Error>> end_;
  std::string buf_;  // reply bytes not yet taken, from pos_
  size_t pos_ = 0;
  bool bodyEnded_ = false;
  std::optional<base::Error> readError_;
};

}  // namespace

base::Result<std::unique_ptr<gh::RawStream>> OpenUpstreamCall(Upstream& upstream,
                                                              const gh::CallContext& ctx,
                                                              std::string_view method,
                                                              const gh::Metadata& extra,
                                                              size_t maxMessage, bool sendsAtOnce) {
  TRY(ctx.err());
  httpserve::Fields headers{{"content-type", "application/grpc"}, {"te", "trailers"}};
  for (const auto* md : {&ctx.metadata(), &extra})
    for (const auto& [k, v] : *md) {
      // The body's framing is this call's own: its messages go uncompressed.
      if (k == "content-length" || k == "host") continue;
      headers.push_back({k, k.ends_with("-bin") ? unpadded(base64::Encode(v)) : v});
    }
  auto stream = upstream.Open("POST", std::string(method), headers, true, sendsAtOnce);
  if (!stream) return base::fail(unavailable(stream.error()));
  return std::unique_ptr<gh::RawStream>(
      std::make_unique<UpstreamCall>(std::move(*stream), maxMessage));
}

}  // namespace tovra::proxy
