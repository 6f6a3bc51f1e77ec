// Loaded into the program by the exit tests: an exit handler, registered
// before any of the program's, that says so when it runs.
#include <stdlib.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void registerMarker() {
  atexit([] {
    const char text[] = "exit handlers ran\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
  });
}

}  // namespace
