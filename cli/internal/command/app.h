// What one run of the program shares: the standard streams, the environment,
// the home directory and the clock it was given, the values of the global
// flags, and the objects built from them on first use (the configuration, the
// management client, the printer, the registry helper). Commands reach all of
// it through here, never through globals, so a command runs in-process in a
// test with its own streams, files and servers.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace cmdline {
class Command;
}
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

  // The objects that the commands share, each built on its first use from the
  // global flags, the environment and the files, and kept to the end of the
  // run. One that cannot be built fails this and every later call of the run
  // with the same error, so a command fails on what it needs, and only there:
  // a command that never asks for the configuration runs where it cannot be
  // read, one that never asks for the client runs while the host is unusable.
  //
  // The configuration and cache files that --config and --cache-file name, in
  // the context of --context or TOVRA_TOKEN. Loading them completes the host
  // and transport switches of `flags` from the context.
  base::Result<config::Config*> conf();
  // The management client, from the host and transport switches, for the
  // command that beginRun named; nothing is sent yet. A host of the
  // configuration that is unusable is named as such.
  base::Result<client::Client*> managementClient();
  // The registry helper, over the configuration and the management client.
  base::Result<client::HTTP*> httpClient();
  // The printer, from --output, --verbose, --quiet and the current project
  // (TOVRA_PROJECT, else the context's, where the configuration can be read).
  // It is always there: a bad --output is refused when a result is printed.
  printer::Printer& print();

  // Starts a run of `cmd` with `args`, which the management client reports to
  // the platform (the arguments that `cmd` declares secret masked): what an
  // earlier run on this App built is dropped. The pre-run step calls it; help
  // shown without one (--help) names the command whose help it is.
  void beginRun(cmdline::Command& cmd, const std::vector<std::string>& args);
  // Whether beginRun was called.
  bool running() const { return running_; }

  // The terminal that prompts draw on, opened by the first prompt that reads
  // keys from it (see consoleOf).
  std::unique_ptr<std::ostream> terminal;

 private:
  base::Result<std::unique_ptr<client::Client>> buildClient();

  bool running_ = false;
  // What the management client tells the platform of the run's command.
  std::string rootName_, commandPath_, shownArgs_;
  // Whether --host was given, rather than taken from the configuration.
  bool hostGiven_ = false;
  // Each object, or the error that stopped it; destroyed in the reverse order,
  // so nothing outlives what it refers to.
  std::unique_ptr<config::Config> conf_;
  std::optional<base::Error> confError_;
  std::unique_ptr<client::Client> managementClient_;
  std::optional<base::Error> clientError_;
  std::unique_ptr<printer::Printer> print_;
  std::unique_ptr<client::HTTP> httpClient_;
};

}  // namespace tovra::command
