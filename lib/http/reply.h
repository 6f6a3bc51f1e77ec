// The reader of an HTTP/1.1 reply to a GET, apart from the connection it
// comes on: the status line and headers (interim 1xx replies read past), then
// the body framed by Content-Length, chunked coding or the end of the stream.
// Framing that does not parse is an error of the request, never the end of
// the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace http::detail {

// Where the bytes of a reply come from.
class ReplySource {
 public:
  // Appends what arrives next to `into`, waiting for it; false at the end of the stream.
  virtual base::Result<bool> More(std::string& into) = 0;
  // Whether More would return without waiting.
  virtual bool Available() = 0;

 protected:
  ~ReplySource() = default;
};

struct ReplyHead {
  int status = 0;
  std::string protocol;    // "HTTP/1.1"
  std::string statusLine;  // "404 Not Found"
  Headers headers;
};

class ReplyReader {
 public:
  // `piece`: the most one piece of the body gathers from what has arrived.
  ReplyReader(ReplySource& source, std::size_t piece) : source_(&source), piece_(piece) {}

  // The final reply's status line and headers.
  base::Result<void> ReadHead(ReplyHead& head);
  // The next piece of the body; empty at its end.
  base::Result<std::string> Next();

  // Whether any byte of a reply has arrived.
  bool Started() const { return started_; }
  // Whether the connection can carry another request: the reply read to its
  // end, nothing after it, and neither side closing.
  bool Reusable() const { return ended_ && keepAlive_ && raw_.empty(); }
  // The body's announced length, when Content-Length frames it.
  std::optional<std::uint64_t> Length() const { return length_; }

 private:
  base::Result<bool> more();
  base::Result<std::size_t> headEnd();
  base::Result<void> parseHead(std::string_view text, ReplyHead& head);
  base::Result<std::string_view> framingLine(bool trailer);
  base::Result<std::string> nextChunk();
  base::Result<void> readTrailer();
  std::string end();

  ReplySource* source_;
  std::size_t piece_;
  std::string raw_;            // bytes read and not yet taken
  std::string line_;           // the last line of the chunked framing
  std::size_t headBytes_ = 0;  // of the interim replies and the trailer
  bool started_ = false;

  enum class Body { None, Length, Chunked, ToClose } body_ = Body::None;
  std::optional<std::uint64_t> length_;
  std::uint64_t delivered_ = 0;
  bool inChunk_ = false;
  std::uint64_t chunkLeft_ = 0;
  bool keepAlive_ = false;
  bool ended_ = false;
};

}  // namespace http::detail
