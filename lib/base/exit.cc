/*
 * Ends the process through _exit, flushing the C++ and C streams first unless the flag both
 * functions share says they are abandoned.
 */
#include "lib/base/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace base {

namespace {
// Atomic, since one thread may set it while another ends the process.
std::atomic<bool> streamsAbandoned{false};
}  // namespace

void AbandonStandardStreams() { streamsAbandoned = true; }

void EndProcess(int status) {
  if (!streamsAbandoned) {
    std::cout.flush();
    std::clog.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  _exit(status);
}

}  // namespace base
