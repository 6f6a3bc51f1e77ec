// What one run of the program shares: the standard streams, the environment,
// the home directory and the clock it was given, the values of the global
// flags, and the objects the pre-run step creates. Commands reach all of it
// through here, never through globals, so a command runs in-process in a test
// with its own streams, files and servers.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::config {
class Config;
}
namespace tovra::client {
class Client;
struct HTTP;
}  // namespace tovra::client
namespace tovra::printer {
class Printer;
}

namespace tovra::command {

// The standard streams of one run and whether each is a terminal. Terminal
// behaviour (colour, prompts drawn on the terminal) follows the flags, never
// the identity of a stream, so a test gives its own streams and says which of
// them stand for a terminal.
struct IOStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool stdinTTY = false;
  bool stdoutTTY = false;
  bool stderrTTY = false;
  // The descriptor that `in` reads, or -1 when `in` is a stream of the
  // program's own (a test's scripted keys).
  int inFD = -1;

  // The process's std::cin, std::cout and std::cerr, each flag from its
  // descriptor.
  static IOStreams system();
};

// The values of the global flags, bound to them by the root command.
struct GlobalFlags {
  std::string host;
  bool insecure = false;
  bool useGrpcWeb = false;
  std::chrono::nanoseconds timeout{};
  bool verbose = false;
  bool debug = false;
  bool quiet = false;
  bool DisablePrompt = false;
  std::string selectedShell;  // --shell of completion
  std::string config, cacheFile, output, context;
};

struct App {
  explicit App(IOStreams io);
  // A test's streams, none of them a terminal.
  App(std::istream& in, std::ostream& out, std::ostream& err);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  IOStreams io;
  // The value of an environment variable, "" when unset.
  std::function<std::string(const std::string&)> getenv;
  // The user's home directory, "" when unknown.
  std::string home;
  std::function<std::chrono::system_clock::time_point()> now;
  // The words of the process's command line after the program's name, as
  // given, before any parsing.
  std::vector<std::string> commandLine;

  GlobalFlags flags;
  // The Bash completion script of the program's tree, written when the program
  // was built; empty: `completion bash` writes it from the tree.
  std::string_view bashCompletion;

  // Filled by the pre-run step, in this order; empty until then.
  std::unique_ptr<config::Config> conf;
  std::unique_ptr<client::Client> managementClient;
  std::unique_ptr<printer::Printer> print;
  std::unique_ptr<client::HTTP> httpClient;

  // The terminal that prompts draw on, opened by the first prompt that reads
  // keys from it (see consoleOf).
  std::unique_ptr<std::ostream> terminal;
};

}  // namespace tovra::command
