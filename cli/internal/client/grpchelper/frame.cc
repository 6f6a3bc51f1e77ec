/*
 * Compresses and inflates message payloads with zlib, each from one whole buffer to another.
 * gunzip bounds its output while it inflates, and both functions release the zlib state before
 * they report a failure.
 */
#include "cli/internal/client/grpchelper/frame.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

#include "cli/internal/client/grpchelper/status.h"

namespace tovra::client::grpchelper {

base::Result<std::string> gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write the gzip format instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return base::failf("gzip: unable to initialise the compressor");
  std::string out;
  // Sized for the worst case up front, so that a single deflate call can finish the stream.
  out.resize(deflateBound(&zs, data.size()) + 18);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::failf("gzip: compression failed");
  return out;
}

base::Result<std::string> gunzip(std::string_view data, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return base::fail(
        statusError(Code::Unknown, "error decompressing frame: zlib initialisation failed"));
  // One byte past the limit tells a message over it from one at it.
  const size_t cap = limit + 1;
  std::string out;
  size_t produced = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::optional<base::Error> err;
  while (true) {
    if (produced == out.size()) {
      if (out.size() == cap) break;
      // Doubles up to the cap: with a limit of 10000 the sizes are 4096, 8192 and 10001.
      out.resize(std::min(cap, std::max<size_t>(4096, out.size() * 2)));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      // Members may follow one another; anything else after one is garbage.
      if (zs.avail_in == 0) break;
      // Keeps the input position, so the next member's output follows the last one's and counts
      // towards the same limit.
      inflateReset(&zs);
      continue;
    }
    // A full buffer is no error; the next round enlarges it or stops at the cap.
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0)) {
      // All input is used and there was room to write, yet the member has not ended: the data was
      // cut short.
      if (zs.avail_in == 0 && zs.avail_out > 0) {
        err = statusError(Code::Internal, "error decompressing frame: unexpected EOF");
        break;
      }
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      err = statusError(Code::Internal, "error decompressing frame: unexpected EOF");
    } else {
      err = statusError(Code::Unknown,
                        fmt::format("error decompressing frame: invalid gzip data ({})",
                                    zs.msg ? zs.msg : "corrupt stream"));
    }
    break;
  }
  inflateEnd(&zs);
  if (err) return base::fail(*err);
  // Inflation stopped at the cap, so the length reported is the limit plus one, not the message's
  // full size.
  if (produced > limit)
    return base::fail(
        statusError(Code::ResourceExhausted,
                    fmt::format("decompressed frame length {} is greater than max frame length {}",
                                produced, limit)));
  out.resize(produced);
  return out;
}

}  // namespace tovra::client::grpchelper
