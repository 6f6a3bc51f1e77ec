// Linked into every test program. A test process leaves through exit(), so
// that its static harnesses stop their servers in their destructors; grpc's
// threads are still running then, and OpenSSL's exit handler would free its
// state under a TLS write on one of them (a connection of an in-process
// command being torn down). OpenSSL registers that handler on its first use,
// which for the shared library is its loading, before any of this program's
// code runs; where it has not been used yet, it is told not to register it.
// The handler here, registered before every static object of the program is
// made, runs after they are all destroyed and before OpenSSL's, and ends the
// process there.
#include <openssl/crypto.h>
#include <stdlib.h>

#include "lib/base/exit.h"

namespace {

[[gnu::constructor(101)]] void endBeforeTLSCleanup() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  on_exit([](int status, void*) { base::EndProcess(status); }, nullptr);
}

}  // namespace
