/*
 * Reads descriptors, streams and files in chunks, testing each chunk against the room left before
 * appending it, so that what is kept stays within the limit. ReadFileAtMost opens a path and hands
 * the descriptor to the descriptor reader, while ReadLineAtMost takes single bytes from the
 * stream's buffer. Failures carry ReadTooLarge or ReadFailed as a detail.
 */
#include "lib/base/read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ios>

namespace base {
namespace {

// What a refused read gathered may be a key's bytes; it is wiped before it goes.
void wipe(std::string& s) {
  // A plain memset before clear() could be optimised away; explicit_bzero is not.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

Error tooLarge(std::size_t limit) {
  return Error::withDetail(fmt::format("larger than {} bytes", limit), ReadTooLarge{limit});
}

Error failed(int code) { return Error::withDetail(std::strerror(code), ReadFailed{code}); }

}  // namespace

Result<std::string> ReadAtMost(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before another call can overwrite errno.
      int code = errno;
      wipe(out);
      return fail(failed(code));
    }
    if (n == 0) return out;
    // out.size() stays at or below limit, so the subtraction cannot wrap. At 1000 bytes held of
    // 1000, one more byte is refused, while the end of the input still succeeds.
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      wipe(out);
      explicit_bzero(buf, sizeof buf);
      return fail(tooLarge(limit));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadAtMost(std::istream& in, std::size_t limit) {
  std::string out;
  char buf[16384];
  try {
    std::streambuf* source = in.rdbuf();
    for (std::streamsize n; source && (n = source->sgetn(buf, sizeof buf)) > 0;) {
      if (static_cast<std::size_t>(n) > limit - out.size()) {
        wipe(out);
        return fail(tooLarge(limit));
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::ios_base::failure& e) {
    wipe(out);
    return fail(Error::withDetail(e.code().message(), ReadFailed{e.code().value()}));
  }
  return out;
}

Result<std::string> ReadFileAtMost(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(failed(errno));
  auto text = ReadAtMost(fd, limit);
  ::close(fd);
  return text;
}

Result<bool> ReadLineAtMost(std::istream& in, std::string& line, std::size_t limit) {
  line.clear();
  std::streambuf* source = in.rdbuf();
  bool any = false;
  for (;;) {
    int c;
    try {
      c = source ? source->sbumpc() : std::char_traits<char>::eof();
    } catch (const std::ios_base::failure& e) {
      wipe(line);
      return fail(Error::withDetail(e.code().message(), ReadFailed{e.code().value()}));
    }
    if (c == std::char_traits<char>::eof()) {
      // Reading through the buffer does not touch the stream's state, so the end is recorded by
      // hand. A last line without a line end still returns true.
      in.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    // Tested before the limit, so a line of exactly `limit` bytes is accepted.
    if (c == '\n') return true;
    if (line.size() >= limit) {
      line.clear();
      return fail(tooLarge(limit));
    }
    line += static_cast<char>(c);
  }
}

}  // namespace base
