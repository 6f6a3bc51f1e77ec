/*
 * Writes gRPC-Web frames into a request body and reads them back from a byte source, and turns
 * trailer and HTTP statuses into codes. Outgoing messages pass through appendFrame. Incoming ones
 * come from FrameReader::next, which pulls the prefix and payload through readFull, decompresses
 * if flagged, and hands trailer text to parseTrailer. Each call of next begins where the previous
 * frame ended, so a reader cannot resume after an error partway through a frame.
 */
#include "cli/internal/client/grpchelper/grpcweb_frame.h"

#include <fmt/format.h>

#include <ostream>

#include "cli/internal/client/grpchelper/frame.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

namespace tovra::client::grpchelper::grpcweb {
namespace {

base::Error unknown(std::string text) { return statusError(Code::Unknown, std::move(text)); }
base::Error unexpectedEOF() { return statusError(Code::Internal, "unexpected EOF"); }

}  // namespace

// The body is touched only after compression has succeeded, so a failure leaves it as it was.
base::Result<void> appendFrame(std::string& body, std::string_view message) {
  uint8_t flag = 0;
  std::string compressed;
  if (message.size() > kCompressAbove) {
    auto z = gzip(message);
    if (!z) return base::fail(base::wrap("error compressing bytes to send", z.error()));
    compressed = std::move(*z);
    // The view now points into compressed, which is declared outside this block so that it
    // outlives it.
    message = compressed;
    flag = kCompressedFlag;
  }
  appendFramePrefix(body, flag, static_cast<uint32_t>(message.size()));
  body.append(message);
  return {};
}

std::string debugLine(std::string_view key, std::string_view value) {
  return fmt::format("DEBUG:   {}: {}\n", strconv::EscapeControls(key, false),
                     strconv::EscapeControls(value, false));
}

// Lines keep their order and duplicates. The last one needs no CRLF, and a line without a colon
// becomes a key with an empty value. Only the first colon splits, so "a: b:c" gives "b:c".
Metadata parseTrailer(std::string_view text, std::ostream* debug) {
  Metadata out;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    std::string_view key = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos
                                 ? std::string_view()
                                 : strings::TrimSpace(line.substr(colon + 1));
    if (debug) *debug << debugLine(key, value);
    out.emplace_back(strings::ToLower(key), std::string(value));
  }
  return out;
}

base::Result<Code> parseStatusCode(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
    return base::failf("parsing \"{}\": invalid syntax", value);
  uint64_t n = 0;
  for (char c : value) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (n > UINT32_MAX) return base::failf("parsing \"{}\": value out of range", value);
  }
  return static_cast<Code>(n);
}

// Gives true once all n bytes are in, false if the source ended before the first, and an error if
// it ended between: 2 bytes of 4 is an unexpected EOF.
base::Result<bool> FrameReader::readFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t r = TRY(source_.read(buf + got, n - got));
    if (r == 0) {
      if (got == 0) return false;
      return base::fail(unexpectedEOF());
    }
    got += r;
  }
  return true;
}

base::Result<Frame> FrameReader::next() {
  unsigned char prefix[kFramePrefix];
  // The flag is read alone so that a body ending between frames gets its own message.
  if (!TRY(readFull(reinterpret_cast<char*>(prefix), 1)))
    return base::fail(unknown("response termination before grpc trailer received"));
  if (!TRY(readFull(reinterpret_cast<char*>(prefix + 1), 4)))
    return base::fail(unknown("eof encountered while reading frame length"));
  char flag = static_cast<char>(prefix[0]);
  uint32_t length = frameLength(prefix);
  // Checked before the resize, so an announced length cannot make the client allocate beyond the
  // limit.
  if (length > kMaxFrameLength)
    return base::fail(statusError(Code::ResourceExhausted,
                                  fmt::format("frame length {} is greater than max frame length {}",
                                              length, kMaxFrameLength)));
  Frame frame;
  frame.payload.resize(length);
  if (length > 0 && !TRY(readFull(frame.payload.data(), length)))
    return base::fail(unknown("eof encountered while reading frame message"));
  auto flags = static_cast<uint8_t>(flag);
  if (flags & kCompressedFlag) {
    if (!gzipNegotiated_)
      return base::fail(unknown("compressed frame received without a negotiated compressor"));
    // The limit holds for the expanded size too. This precedes the trailer check because a trailer
    // frame may carry both flags.
    frame.payload = TRY(gunzip(frame.payload, kMaxFrameLength));
  }
  if (flags & kTrailerFlag) {
    frame.trailer = true;
    if (debug_) *debug_ << "DEBUG: Received grpc-web trailer frame\n";
    frame.trailerMetadata = parseTrailer(frame.payload, debug_);
    frame.payload.clear();
  }
  return frame;
}

// A status of 200 would also fall to Unknown, so callers rule out success first.
Code codeForHTTPStatus(long status) {
  switch (status) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

}  // namespace tovra::client::grpchelper::grpcweb
