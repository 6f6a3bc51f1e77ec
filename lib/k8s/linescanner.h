// Lines of a streamed body: split at line feeds (a carriage return before the line feed is
// dropped), a last line without line feed included. A line must fit, with its line feed, in
// `maxLine` bytes; a longer one ends the scanner with an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/k8s/transport.h"

namespace k8s {

class LineScanner {
 public:
  // Logs use 64 KiB, as the usual scanners of such tools do.
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

  explicit LineScanner(BodyStream& stream, std::size_t maxLine = kDefaultMaxLine)
      : stream_(stream), max_(maxLine) {}

  // Advances to the next line: false at the end of the body or on an error.
  bool Scan();
  // The current line, valid until the next Scan.
  std::string_view Text() const { return line_; }
  // The error that ended the scanner; none at the clean end of the body.
  const std::optional<base::Error>& Err() const { return err_; }
  // Whether the body ended with bytes after the last line feed (given by the last Scan).
  bool endedWithoutLineFeed() const { return unterminated_; }
  // Whether the next Scan has its answer without reading the stream: a whole line is held, or
  // the body or the scanner has ended.
  bool Buffered() const;

 private:
  BodyStream& stream_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;  // of the unread part of buf_
  std::string line_;
  bool eof_ = false;
  bool unterminated_ = false;
  std::optional<base::Error> err_;
};

}  // namespace k8s
