/*
 * Starts the shared harness once, inside a function-local static, and aborts the whole binary if
 * that fails.
 */
#include "tests/e2e/platform_env.h"

#include <cstdio>
#include <cstdlib>

namespace tests::e2e {

tests::platform::Harness& platform() {
  static std::unique_ptr<tests::platform::Harness> harness = [] {
    auto h = tests::platform::Harness::start();
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().what());
      std::abort();
    }
    // Set before callers get an address to dial, because gRPC loads its default roots when it
    // first needs them.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (*h)->caFile().c_str(), 1);
    return std::move(*h);
  }();
  return *harness;
}

}  // namespace tests::e2e
