// The process entry: one command per process, which ends with the status
// that finish gives its outcome.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <new>

#include "cli/cmd/tovra/bash_completion.h"
#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/finish.h"
#include "lib/base/exit.h"

namespace {

// A standard stream that was closed keeps its number taken, by a /dev/null
// opened the other way round: else the next file opened (the configuration)
// would receive the results, while writes to standard output and reads of
// standard input now fail and say so (a closed input is no empty descriptor).
// It runs before the program's other initialisers, some of which open
// descriptors of their own (the network library's wake-up descriptor would
// otherwise become standard input); the first priority a program may use
// still comes after the sanitizers' own start.
[[gnu::constructor(101)]] void holdClosedStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) close(held);
  }
}

// One command; what it owned is destroyed before this returns.
int run(int argc, char** argv) {
  tovra::command::App app(tovra::command::IOStreams::system());
  app.bashCompletion = tovra::cmd::kBashCompletion;
  tovra::cmd::Command root = tovra::cmd::createRootCommand(app);
  cmdline::Args args(argv + 1, argv + argc);
  app.commandLine = args;
  return tovra::cmd::finish(app, cmdline::Execute(root, args, app.io.out, app.io.err));
}

}  // namespace

// The program ends without exit(): grpc's threads are still running then
// (the library stays initialised to the end), and a connection's teardown may
// be under way on one of them, writing over TLS. The exit handlers and static
// destructors would free under them what they use: OpenSSL's state (its
// handler is registered on its first use, in the middle of a command),
// protobuf's default messages, grpc's own statics. Everything the command
// owned is gone by then; what is left, the kernel takes with the threads.
//
// Errors are values all the way up; an exception that a library still throws
// (its memory running out among them) ends the command here as an error
// does, not as an abort.
int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "Error: out of memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
  }
  base::EndProcess(status);
}
