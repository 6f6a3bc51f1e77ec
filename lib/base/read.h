// Reading a file, a descriptor or a stream whole, bounded while the bytes
// arrive: a file or an input without end (a device, a pipe that never closes)
// is refused at a limit that fits what it holds, rather than grown until the
// memory runs out.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "lib/base/error.h"

namespace base {

// The detail of a read refused at its limit; the error's text is "larger
// than LIMIT bytes".
struct ReadTooLarge {
  std::size_t limit;
};
// The detail of a read the system failed; the error's text is strerror's.
struct ReadFailed {
  int code;
};

// The rest of what `fd` gives (the descriptor stays open), at most `limit` bytes.
Result<std::string> ReadAtMost(int fd, std::size_t limit);
// The rest of `in`, at most `limit` bytes. A stream whose buffer throws on a
// failed read fails with that failure's text.
Result<std::string> ReadAtMost(std::istream& in, std::size_t limit);
// The file at `path`, at most `limit` bytes; a failure to open it carries
// ReadFailed too.
Result<std::string> ReadFileAtMost(const std::string& path, std::size_t limit);
// The next line of `in` without its line end, at most `limit` bytes: a longer
// line is refused. False at the end of the input with nothing read.
Result<bool> ReadLineAtMost(std::istream& in, std::string& line, std::size_t limit);

}  // namespace base
