// gRPC request bodies as a client writes them, for tests.
#pragma once

#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace tovra::proxy::testing {

// One length-prefixed message; `compressed` sets the flag byte.
inline std::string grpcFrame(const std::string& payload, bool compressed = false) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(compressed ? 1 : 0), static_cast<char>(n >> 24),
                  static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + payload;
}

inline std::string gzipped(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// curl's arguments that send `body`, written to `file` first, as a gRPC
// request over clear-text HTTP/2.
inline std::vector<std::string> grpcCurlArgs(const std::string& file, const std::string& body) {
  std::ofstream(file, std::ios::binary) << body;
  return {
      "--http2-prior-knowledge", "-H",      "Content-Type: application/grpc", "-H", "TE: trailers",
      "--data-binary",           "@" + file};
}

}  // namespace tovra::proxy::testing
