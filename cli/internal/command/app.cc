/*
 * Builds the objects of a run on demand and remembers either the object or the error. The
 * configuration comes first, the management client is built from it, and the HTTP helper points at
 * both; the printer uses the configuration if it loads. beginRun drops all of them and records the
 * command's names, so it has to come before the client is first asked for.
 */
#include "cli/internal/command/app.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/internal/client/client.h"
#include "cli/internal/client/http.h"
#include "cli/internal/command/root.h"
#include "cli/internal/command/validate.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/cmdline/command.h"
#include "lib/strconv/strconv.h"
#include "lib/term/console.h"

namespace tovra::command {
namespace {

// The object `held`, built by `build` on the first call; a failed build is
// kept in `failed` and returned by every call.
template <class T, class Build>
base::Result<T*> once(std::unique_ptr<T>& held, std::optional<base::Error>& failed, Build build) {
  // Both are empty only before the first build. Afterwards one is set, so a failed build is not
  // tried again until beginRun clears it.
  if (!held && !failed) {
    if (auto built = build())
      held = std::move(*built);
    else
      failed = std::move(built).error();
  }
  if (failed) return base::fail(*failed);
  return held.get();
}

}  // namespace

IOStreams IOStreams::system() {
  return {.in = std::cin,
          .out = std::cout,
          .err = std::cerr,
          .stdinTTY = term::isTerminal(STDIN_FILENO),
          .stdoutTTY = term::isTerminal(STDOUT_FILENO),
          .stderrTTY = term::isTerminal(STDERR_FILENO),
          .inFD = STDIN_FILENO};
}

// The terminal flags and inFD keep their defaults: no terminals, and -1 for the descriptor.
App::App(std::istream& in, std::ostream& out, std::ostream& err)
    : App(IOStreams{.in = in, .out = out, .err = err}) {}

App::App(IOStreams streams)
    : io(streams),
      getenv([](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return std::string(v ? v : "");
      }),
      now([] { return std::chrono::system_clock::now(); }) {
  // Read once from the process environment, so replacing getenv later does not change home.
  const char* h = std::getenv("HOME");
  home = h ? h : "";
}

// Defined here because the header only declares the held classes, and unique_ptr needs the
// complete types to destroy them.
App::~App() = default;

void App::beginRun(cmdline::Command& cmd, const std::vector<std::string>& args) {
  // Users go before what they use: the HTTP helper points at the client and the configuration, so
  // it is dropped first.
  httpClient_.reset();
  print_.reset();
  clientError_.reset();
  managementClient_.reset();
  confError_.reset();
  conf_.reset();
  running_ = true;
  rootName_ = std::string(cmd.Root().Name());
  commandPath_ = cmd.CommandPath();
  shownArgs_ = actualArgs(cmd, args);
}

base::Result<config::Config*> App::conf() {
  // Noted before the build, since afterwards one of the two is set.
  bool first = !conf_ && !confError_;
  config::Config* c = TRY(once(conf_, confError_, [this] {
    // Must be read before LoadConfig, which may fill in flags.host from the context; buildClient
    // needs to know where the host came from.
    hostGiven_ = !flags.host.empty();
    return LoadConfig(*this);
  }));
  // print() calls conf() again, but by now conf_ is set, so that inner call skips this step and
  // the recursion ends.
  if (first)
    if (const std::string& why = c->CacheLeftAlone(); !why.empty())
      print().Debugf("{}", strconv::EscapeControls(why, false));
  return c;
}

base::Result<std::unique_ptr<client::Client>> App::buildClient() {
  config::Config& c = *TRY(conf());
  if (auto valid = ValidateHostFlag(flags.host); !valid) {
    if (hostGiven_) return base::fail(valid.error());
    return base::fail(base::wrap("invalid api-server-host in the configuration", valid.error()));
  }
  return initClient(*this, rootName_, commandPath_, shownArgs_, util::ProgramVersion(), c);
}

base::Result<client::Client*> App::managementClient() {
  return once(managementClient_, clientError_, [this] { return buildClient(); });
}

base::Result<client::HTTP*> App::httpClient() {
  // No error is kept here, as conf() and managementClient() already repeat theirs.
  if (!httpClient_) {
    config::Config* c = TRY(conf());
    client::Client* m = TRY(managementClient());
    httpClient_ = std::make_unique<client::HTTP>(client::HTTP{.Conf = c, .ManagementClient = m});
  }
  return httpClient_.get();
}

printer::Printer& App::print() {
  if (!print_) {
    // Loading the configuration may make the printer, to say what it left alone.
    auto c = conf();
    // Checked again because conf() may have made the printer meanwhile. A configuration that fails
    // to load gives a printer without one.
    if (!print_) print_ = initPrinter(*this, c ? *c : nullptr);
  }
  return *print_;
}

}  // namespace tovra::command
