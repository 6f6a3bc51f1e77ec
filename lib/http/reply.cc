#include "lib/http/reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "lib/http/internal.h"
#include "lib/strings/strings.h"

namespace http::detail {
namespace {

// The most a reply's status line and headers may take, interim replies and
// the trailer included.
constexpr std::size_t kMaxHead = 256 * 1024;
// The most a line of the chunked framing (a size, a trailer field) may take.
constexpr std::size_t kMaxFramingLine = 8 * 1024;

base::Error malformedHead(std::string_view why) {
  return fault(fmt::format("the reply's header is malformed ({})", why));
}

base::Error badChunks(std::string_view why) {
  return fault(fmt::format("the reply's chunked framing is invalid ({})", why));
}

base::Error cutInChunk() { return failure(Failure::CutShort, "the reply ended inside a chunk"); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A character of a token (a field name, a transfer coding).
bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// A line of a head or trailer without its line end; a bare CR or a NUL in it
// could be read as a line end elsewhere, so it makes the line invalid.
bool cleanLine(std::string_view line) {
  return line.find('\r') == std::string_view::npos && line.find('\0') == std::string_view::npos;
}

// "Name: value" with a name of token characters and no space before the colon.
bool fieldLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::all_of(line.begin(), line.begin() + long(colon), isTokenChar);
}

// "HTTP/1.1 200 OK": a version of one digit each side of the dot, a code of
// three digits, then a space and the reason or nothing.
bool statusLineOk(std::string_view line) {
  if (line.size() < 12 || !line.starts_with("HTTP/") || !isDigit(line[5]) || line[6] != '.' ||
      !isDigit(line[7]) || line[8] != ' ')
    return false;
  if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) return false;
  return line.size() == 12 || line[12] == ' ';
}

// Each comma-separated element of the values of header `name`, trimmed;
// empty elements left out.
std::vector<std::string_view> elements(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (!strings::EqualFold(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view e = strings::Trim(rest.substr(0, comma), " \t");
      if (!e.empty()) out.push_back(e);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return out;
}

bool present(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strings::EqualFold(h.first, name); });
}

}  // namespace

base::Result<bool> ReplyReader::more() {
  size_t had = raw_.size();
  bool going = TRY(source_->More(raw_));
  if (raw_.size() > had) started_ = true;
  return going || raw_.size() > had;
}

// The length of the head at the start of raw_, up to its blank line; a line
// ends at LF, a CR before it dropped.
base::Result<std::size_t> ReplyReader::headEnd() {
  size_t lineStart = 0, from = 0;
  for (;;) {
    size_t eol = raw_.find('\n', from);
    if (eol == std::string::npos) {
      if (raw_.size() + headBytes_ > kMaxHead)
        return base::fail(fault("the reply's header is too large"));
      from = raw_.size();
      if (!TRY(more())) return base::fail(fault("the peer closed the connection early"));
      continue;
    }
    if (eol + 1 + headBytes_ > kMaxHead)
      return base::fail(fault("the reply's header is too large"));
    size_t length = eol - lineStart;
    if (length == 0 || (length == 1 && raw_[lineStart] == '\r')) return eol + 1;
    lineStart = from = eol + 1;
  }
}

base::Result<void> ReplyReader::parseHead(std::string_view text, ReplyHead& head) {
  head = ReplyHead();
  bool first = true;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (!cleanLine(line)) return base::fail(malformedHead("a bare CR or a NUL in a line"));
    if (first) {
      if (!line.starts_with("HTTP/")) return base::fail(fault("the reply is not HTTP"));
      if (!statusLineOk(line)) return base::fail(malformedHead("the status line"));
      setStatus(line, head.status, head.protocol, head.statusLine);
      first = false;
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // A value folded onto the next line is one value with a space for the fold.
      if (head.headers.empty()) return base::fail(malformedHead("a folded line before any field"));
      std::string& value = head.headers.back().second;
      std::string_view more = strings::Trim(line, " \t");
      if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
      continue;
    }
    if (!fieldLine(line)) return base::fail(malformedHead("a line that is no field"));
    addHeader(line, head.headers);
  }
  if (first) return base::fail(fault("the reply is not HTTP"));
  return {};
}

base::Result<void> ReplyReader::ReadHead(ReplyHead& head) {
  for (;;) {
    size_t end = TRY(headEnd());
    TRY(parseHead(std::string_view(raw_).substr(0, end), head));
    raw_.erase(0, end);
    // Interim replies come before the final one; a switch of protocols ends the exchange.
    if (head.status / 100 == 1 && head.status != 101) {
      headBytes_ += end;
      continue;
    }
    break;
  }

  bool framedTwice = false;
  if (head.status / 100 == 1 || head.status == 204 || head.status == 304) {
    body_ = Body::None;
  } else if (present(head.headers, "Transfer-Encoding")) {
    // Chunked when it is the last coding; otherwise the body runs to the close.
    auto codings = elements(head.headers, "Transfer-Encoding");
    body_ = !codings.empty() && strings::EqualFold(codings.back(), "chunked") ? Body::Chunked
                                                                              : Body::ToClose;
    // Both framings at once are a sign of a reply meant to be read two ways.
    framedTwice = present(head.headers, "Content-Length");
  } else if (present(head.headers, "Content-Length")) {
    // Equal values repeated (in one field or several) frame the body as one.
    std::optional<std::uint64_t> length;
    auto values = elements(head.headers, "Content-Length");
    if (values.empty()) return base::fail(fault("the reply's Content-Length is invalid"));
    for (std::string_view v : values) {
      std::uint64_t n = 0;
      for (char c : v) {
        if (!isDigit(c) || n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10)
          return base::fail(fault("the reply's Content-Length is invalid"));
        n = n * 10 + std::uint64_t(c - '0');
      }
      if (length && *length != n)
        return base::fail(fault("the reply's Content-Length values differ"));
      length = n;
    }
    length_ = length;
    body_ = Body::Length;
  } else {
    body_ = Body::ToClose;
  }
  bool closing = false;
  for (std::string_view option : elements(head.headers, "Connection"))
    closing = closing || strings::EqualFold(option, "close");
  keepAlive_ = head.protocol == "HTTP/1.1" && head.status != 101 && body_ != Body::ToClose &&
               !framedTwice && !closing;
  ended_ = body_ == Body::None || (body_ == Body::Length && *length_ == 0);
  return {};
}

std::string ReplyReader::end() {
  ended_ = true;
  return std::string();
}

base::Result<std::string> ReplyReader::Next() {
  if (ended_) return std::string();
  if (body_ == Body::Chunked) return nextChunk();
  bool sized = body_ == Body::Length;
  std::uint64_t left = sized ? *length_ - delivered_ : std::numeric_limits<std::uint64_t>::max();
  while (raw_.empty())
    if (!TRY(more())) {
      if (sized) return base::fail(failure(Failure::CutShort, "the reply ended before its length"));
      return end();
    }
  // What has already arrived comes in one piece, up to the piece size.
  while (raw_.size() < piece_ && raw_.size() < left && source_->Available())
    if (!TRY(more())) break;
  std::string piece;
  if (raw_.size() <= left) {
    piece = std::exchange(raw_, std::string());
  } else {
    piece = raw_.substr(0, size_t(left));
    raw_.erase(0, size_t(left));
  }
  delivered_ += piece.size();
  if (sized && delivered_ == *length_) ended_ = true;
  return piece;
}

// The next line of the chunked framing, without its line end; a peer that
// sends no line end within a few kilobytes is not sending chunks.
base::Result<std::string_view> ReplyReader::framingLine(bool trailer) {
  size_t eol, from = 0;
  while ((eol = raw_.find('\n', from)) == std::string::npos) {
    if (raw_.size() > kMaxFramingLine) return base::fail(badChunks("a line too long"));
    from = raw_.size();
    if (!TRY(more())) return base::fail(cutInChunk());
  }
  if (eol > kMaxFramingLine) return base::fail(badChunks("a line too long"));
  if (trailer && (headBytes_ += eol + 1) > kMaxHead)
    return base::fail(badChunks("a trailer too large"));
  line_.assign(raw_, 0, eol);
  raw_.erase(0, eol + 1);
  if (line_.ends_with('\r')) line_.pop_back();
  return std::string_view(line_);
}

// The fields after the last chunk, read to their blank line so that the
// connection can serve again; the body's readers have no use for them.
base::Result<void> ReplyReader::readTrailer() {
  for (;;) {
    std::string_view line = TRY(framingLine(true));
    if (line.empty()) return {};
    if (!cleanLine(line) || (line[0] != ' ' && line[0] != '\t' && !fieldLine(line)))
      return base::fail(badChunks("a malformed trailer"));
  }
}

// Decoded as it comes and handed out as it arrives, so that a limit holds on
// the body and not its framing, whatever size a chunk announces; the chunks
// that have already arrived come together, up to the piece size.
base::Result<std::string> ReplyReader::nextChunk() {
  std::string out;
  for (;;) {
    if (inChunk_) {
      if (chunkLeft_ > 0) {
        if (raw_.empty()) {
          if (!out.empty() && !source_->Available()) return out;
          if (!TRY(more())) return base::fail(cutInChunk());
        }
        size_t take = size_t(std::min<std::uint64_t>(chunkLeft_, raw_.size()));
        out.append(raw_, 0, take);
        raw_.erase(0, take);
        chunkLeft_ -= take;
        if (out.size() >= piece_) return out;
        continue;
      }
      // The line end after the data: CRLF, or LF alone as in the head.
      if (raw_.size() < 2 && !(raw_.size() == 1 && raw_[0] == '\n') && !out.empty() &&
          !source_->Available())
        return out;
      while (raw_.empty() || (raw_[0] == '\r' && raw_.size() < 2))
        if (!TRY(more())) return base::fail(cutInChunk());
      size_t lineEnd = raw_[0] == '\n' ? 1 : raw_[0] == '\r' && raw_[1] == '\n' ? 2 : 0;
      if (lineEnd == 0) return base::fail(badChunks("no line end after a chunk's data"));
      raw_.erase(0, lineEnd);
      inChunk_ = false;
    }
    if (raw_.find('\n') == std::string::npos && !out.empty() && !source_->Available()) return out;
    std::string_view line = TRY(framingLine(false));
    // Hexadecimal digits, then only extensions after a ";", which say nothing to this reader.
    std::uint64_t size = 0;
    size_t i = 0;
    for (int d; i < line.size() && (d = hexValue(line[i])) >= 0; ++i) {
      if (size > (std::numeric_limits<std::uint64_t>::max() - std::uint64_t(d)) / 16)
        return base::fail(badChunks("a chunk size too large"));
      size = size * 16 + std::uint64_t(d);
    }
    size_t digits = i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (digits == 0 || (i < line.size() && line[i] != ';'))
      return base::fail(badChunks("a chunk size that is not hexadecimal"));
    if (size == 0) {
      TRY(readTrailer());
      ended_ = true;
      return out;
    }
    chunkLeft_ = size;
    inChunk_ = true;
  }
}

}  // namespace http::detail
