// A gRPC request through curl, for the proxy's tests.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace tovra::proxy::testing {

// curl's arguments that send `body`, written to `file` first, as a gRPC
// request over clear-text HTTP/2.
inline std::vector<std::string> grpcCurlArgs(const std::string& file, const std::string& body) {
  std::ofstream(file, std::ios::binary) << body;
  return {
      "--http2-prior-knowledge", "-H",      "Content-Type: application/grpc", "-H", "TE: trailers",
      "--data-binary",           "@" + file};
}

}  // namespace tovra::proxy::testing
