#include "cli/internal/command/browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "lib/strings/strings.h"

namespace tovra::command {

base::Result<void> OpenBrowser(std::string_view address) {
  if (!strings::HasPrefixFold(address, "http://") && !strings::HasPrefixFold(address, "https://"))
    return base::failf("refusing to open \"{}\": only http and https addresses can be opened",
                       address);
  // The address is one argument of the opener, never shell text.
  std::string program = "xdg-open", arg(address);
  char* args[] = {program.data(), arg.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args, ::environ);
  if (rc != 0) return base::failf("exec: \"{}\": {}", program, std::strerror(rc));
  // Reap the opener in the background so a long-running command leaves no zombie.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tovra::command
