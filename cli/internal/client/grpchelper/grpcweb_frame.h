// The gRPC-Web body format: length-prefixed frames, gzip above 40 bytes, and a
// final trailer frame holding the call's status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/client/grpchelper/frame.h"

namespace tovra::client::grpchelper::grpcweb {

inline constexpr uint8_t kTrailerFlag = 0x80;
inline constexpr uint32_t kMaxFrameLength = 4194304;
inline constexpr size_t kCompressAbove = 40;

// Appends one request frame: gzipped with flag 1 above 40 bytes, else as is.
base::Result<void> appendFrame(std::string& body, std::string_view message);

// The trace line of one header or trailer of a reply, "DEBUG:   key: value",
// with the peer's text escaped.
std::string debugLine(std::string_view key, std::string_view value);

// Trailer text ("key: value" lines separated by CRLF) as metadata: keys
// lower-cased, values trimmed. With `debug` set each entry is traced.
Metadata parseTrailer(std::string_view text, std::ostream* debug);

// The status of a call whose answer came with HTTP status `status` and no
// grpc-status.
Code codeForHTTPStatus(long status);

// The decimal status code of a "grpc-status" value.
base::Result<Code> parseStatusCode(std::string_view value);

// Where frames come from: read fills up to `n` bytes and returns how many; 0
// means the end of the body.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

struct Frame {
  bool trailer = false;
  std::string payload;  // the message, decompressed
  Metadata trailerMetadata;
};

// Reads reply frames, enforcing the frame limits. Errors are call statuses.
class FrameReader {
 public:
  FrameReader(ByteSource& source, bool gzipNegotiated, std::ostream* debug)
      : source_(source), gzipNegotiated_(gzipNegotiated), debug_(debug) {}
  base::Result<Frame> next();

 private:
  // Exactly `n` bytes; false when the body ended before the first of them.
  base::Result<bool> readFull(char* buf, size_t n);

  ByteSource& source_;
  bool gzipNegotiated_;
  std::ostream* debug_;
};

}  // namespace tovra::client::grpchelper::grpcweb
