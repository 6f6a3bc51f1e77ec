#include "cli/cmd/tovra/local/local_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli/api/linked_schemas.h"
#include "cli/cmd/tovra/cmdutil/last_text.h"
#include "cli/cmd/tovra/local/local_console.h"
#include "cli/cmd/tovra/local/screen/local_screen.h"
#include "cli/cmd/tovra/services/shared/local_containers.h"
#include "cli/internal/command/update.h"
#include "lib/process/process.h"
#include "lib/strconv/strconv.h"

namespace tovra::cmd {

namespace {

constexpr auto failureCheckPeriod = std::chrono::seconds(3);

}  // namespace

std::string findPortConflicts(const std::vector<serviceCommand>& services) {
  std::map<std::uint16_t, std::vector<std::string>> claims;
  std::vector<Conflict> conflicts;
  for (const serviceCommand& s : services)
    for (std::uint16_t port : s.Ports) {
      auto& names = claims[port];
      names.push_back(s.Name);
      if (names.size() > 1) conflicts.push_back(Conflict{.Port = port, .Names = names});
    }
  if (conflicts.empty()) return "";
  std::string report = "Found port conflicts among the services you are trying to start\n";
  for (const Conflict& c : conflicts) {
    std::string names;
    for (const std::string& n : c.Names)
      names += (names.empty() ? "" : ", ") + colorText(shownText(n), colorCyan);
    report += fmt::format("Services {} are configured to use port {}.\n", names,
                          colorText(std::to_string(c.Port), colorRed));
  }
  return report;
}

namespace {

bool accepts(const sockaddr* addr, socklen_t size) {
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = connect(fd, addr, size) == 0;
  close(fd);
  return connected;
}

}  // namespace

bool portInUse(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (accepts(reinterpret_cast<sockaddr*>(&v4), sizeof v4)) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = in6addr_loopback;
  return accepts(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

std::string checkPortAvailability(const std::vector<serviceCommand>& services,
                                  const std::function<bool(std::uint16_t)>& inUse) {
  std::string report;
  for (const serviceCommand& s : services) {
    std::string name = colorText(shownText(s.Name), colorCyan);
    if (inUse(s.Ports[0]))
      report += fmt::format("Port {} is already in use. Tovra runtime for {} cannot start.\n",
                            colorText(std::to_string(s.Ports[0]), colorRed), name);
    if (inUse(s.Ports[1]))
      report += fmt::format("Port {} is already in use. User service for {} cannot start.\n",
                            colorText(std::to_string(s.Ports[1]), colorRed), name);
  }
  return report;
}

std::string withPortAdvice(std::string report) {
  if (report.empty()) return report;
  report +=
      "\nCheck your docker-compose files and make sure that all your\n"
      "services are using unique ports for both the tovra runtime and the user service.\n";
  report += std::string(80, '-') + "\n";
  return report;
}

namespace {

// A condition that ends the run before its tasks start: its dated line, whose
// cause may quote what a file or a peer wrote.
LastText failed(const base::Error& error) {
  return {
      .text = datedLine(strconv::EscapeControls(error.text(), true)), .toErr = true, .status = 1};
}

// A run started from a script may have inherited SIGINT or SIGTERM ignored;
// an ignored signal is dropped before anyone can wait for it, so neither
// Ctrl+C nor the stop after a failed service would ever arrive. Blocked as
// they are, the default handling only lets them wait for the signal task.
void takeStopSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &dfl, nullptr);
}

// What the tasks of one run share. Each task holds it, so it lasts as long as
// the last of them: the tasks that never end keep it to the end of the
// process, past the command's return.
struct runState {
  runState(std::shared_ptr<localTerminal> term, std::string runtimeVersion, serviceCommand console,
           std::vector<serviceCommand> services)
      : term(std::move(term)),
        runtimeVersion(std::move(runtimeVersion)),
        console(std::move(console)),
        services(std::move(services)) {}

  std::shared_ptr<localTerminal> term;
  std::string runtimeVersion;
  serviceCommand console;
  std::vector<serviceCommand> services;
  std::atomic<bool> stopping = false;
  // Set by the failure task before it asks the signal task to stop everything.
  std::atomic<bool> serviceFailed = false;
  process::Channel<serviceCommand*> startQueue{0};
  process::Channel<std::vector<containerStatus>> statusQueue{0};
  process::Cancel cancel;
  process::Latch counter;
  registryServiceClient registry;
  runtimeRegistrationServiceClient registration;
  // The exit status, once everything the run started has stopped.
  process::Channel<int> ended{1};
};

void startServices(runState& run) {
  while (auto next = run.startQueue.Receive()) {
    serviceCommand* c = *next;
    // A second start of the same child is refused and changes nothing.
    std::thread([child = c->Command, buffer = c->Stdout] {
      (void)child->Run([buffer](std::string_view chunk) { buffer->Write(chunk); });
    }).detach();
  }
}

void stopServicesOnSignal(runState& run) {
  process::WaitStopSignal();
  run.stopping = true;
  for (serviceCommand& s : run.services)
    if (s.ContainerState() == stateRunning) {
      s.Stdout->Close();
      s.Stop(*s.Command);
    }
  // A console that this run did not start has no process and keeps running.
  if (run.console.ContainerState() == stateRunning) run.console.Stop(*run.console.Command);
  // A run that ended because a service failed did not do what it was asked.
  run.ended.Send(run.serviceFailed ? 1 : 0);
}

void checkForFailedServices(runState& run) {
  for (;;) {
    for (serviceCommand& s : run.services) {
      if (s.ContainerState() != stateFailed) continue;
      // A service stopped on a signal has ended too, often with status 0:
      // that is the stop under way, not a failure (nor a reason for exit 1).
      // The flag is set before anything is stopped, so it is read after the state.
      if (run.stopping) return;
      run.cancel.Raise();
      run.counter.Wait();
      if (s.Stdout->NonEmpty()) {
        std::string report =
            fmt::format("Service {} {} {}\n", colorText(shownText(s.Name), colorGreen),
                        colorText("failed to start.", colorRed), "See logs bellow:");
        for (const std::string& line : s.Stdout->Lines()) report += line;
        process::WriteLocked(run.term->out, report);
      }
      run.serviceFailed = true;
      (void)process::Interrupt();
      return;
    }
    std::this_thread::sleep_for(failureCheckPeriod);
  }
}

base::Result<void> pullLocalConsoleImage(localTerminal& term, const std::string& image) {
  unsigned counter = 0;
  auto frame = [&] {
    term.screen.MoveCursor(0, 2);
    term.screen.AppendLine(std::string("Pulling local console image, please wait... ") +
                           spinnerChar(++counter));
    term.screen.Flush();
  };
  process::Spec spec;
  spec.program = "docker";
  spec.args = {"image", "pull", image};
  spec.stdoutTo = process::Output::pipe;
  process::Child pull(std::move(spec));
  // The frames are drawn here, one per line the pull writes, not on the
  // copier's thread: the screen buffer belongs to one thread at a time.
  process::Channel<bool> lines(1024);
  std::string partial;
  frame();
  TRY(pull.Start(
      [&](std::string_view chunk) {
        partial += chunk;
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          partial.erase(0, nl + 1);
          lines.Send(true);
        }
      },
      [&] {
        if (!partial.empty()) lines.Send(true);
        lines.Close();
      }));
  while (lines.Receive()) frame();
  frame();
  process::Exit ended = TRY(pull.Wait());
  if (!ended.Success()) return base::fail(base::Error(ended.Text()));
  return {};
}

// One `local run` on the terminal of App's streams: the checks, the pull of
// the console's image, then the console and the service projects with the
// tasks that watch them, until a stop signal has stopped them all.
class localRun {
 public:
  localRun(std::shared_ptr<localTerminal> term, std::istream& in, util::Getenv getenv,
           std::string home)
      : term_(std::move(term)), in_(in), getenv_(std::move(getenv)), home_(std::move(home)) {}

  // The run's last text and exit status: a report or a dated line when it
  // could not start, else the farewell, said while the tasks it started may
  // still write.
  LastText run(const std::string& image, bool skipPull, const std::string& runtimeVersion) {
    serviceCommand console = localConsoleCommand(image);
    auto found = servicesToStart(getenv_);
    if (!found) {
      if (found.error().as<stdoutReport>()) return {.text = found.error().text(), .status = 1};
      return failed(found.error());
    }
    // Without an engine to ask, the console would show as starting for ever and
    // the runtimes never: the run ends saying why.
    if (auto engine = getContainers(); !engine) return failed(engine.error());
    if (!skipPull)
      if (auto pulled = pullLocalConsoleImage(*term_, image); !pulled)
        return failed(pulled.error());
    auto portReport = [](std::string report) -> std::optional<LastText> {
      report = withPortAdvice(std::move(report));
      if (report.empty()) return std::nullopt;
      return LastText{.text = std::move(report), .toErr = true, .status = 1};
    };
    if (auto shared = portReport(findPortConflicts(*found))) return *shared;
    if (auto inUse = portReport(checkPortAvailability(*found))) return *inUse;

    // Every thread started from here on inherits the blocked signals, so that
    // the signal task alone takes them.
    if (auto blocked = process::BlockStopSignals(); !blocked) return failed(blocked.error());
    takeStopSignals();
    auto run =
        std::make_shared<runState>(term_, runtimeVersion, std::move(console), std::move(*found));
    start(run);
    // Standard input is read and dropped; its end (a run from a script, or
    // with </dev/null) does not end the run, which stops only on a signal.
    std::thread([&in = in_] { in.ignore(std::numeric_limits<std::streamsize>::max()); }).detach();
    int status = *run->ended.Receive();
    // No frame drawn meanwhile may land after the farewell.
    return {.text = "\nBye!\n", .status = status, .othersWrite = true};
  }

 private:
  void start(const std::shared_ptr<runState>& run) {
    std::thread([run] { stopServicesOnSignal(*run); }).detach();
    std::thread([run] { startServices(*run); }).detach();

    std::string address = localConsoleRegistryAddress(getenv_);
    run->registry.Connect(*term_, address);
    run->registration.Connect(*term_, address);

    bool consoleDown = isLocalConsoleDown(getenv_);
    if (consoleDown) run->startQueue.Send(&run->console);
    for (serviceCommand& s : run->services) run->startQueue.Send(&s);

    std::thread([run, consoleDown] {
      buildTerminalScreen(*run->term, run->statusQueue, run->runtimeVersion, run->stopping,
                          run->console, run->services, consoleDown);
    }).detach();

    periodicTasks tasks{*run->term, run->cancel, run->counter, getenv_};
    std::string folder = home_ + "/.zirn/local";
    run->counter.Add();
    std::thread([tasks, folder, run] {
      scanZirnServiceFiles(tasks, folder, run->registration);
    }).detach();
    run->counter.Add();
    std::thread([tasks, run] { scanTovraRunningRuntimes(tasks, run->registration); }).detach();
    run->counter.Add();
    std::thread([tasks, run] {
      lookupRunningContainers(tasks, run->startQueue, run->registry, run->statusQueue,
                              run->console);
    }).detach();
    std::thread([run] { checkForFailedServices(*run); }).detach();
  }

  std::shared_ptr<localTerminal> term_;
  std::istream& in_;
  util::Getenv getenv_;
  std::string home_;
};

struct runOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string consoleImage;
  bool skipPull = false;
  bool debug = false;
  std::string runtimeVersion;
  // Shared with the run's tasks, which may outlive the command.
  std::shared_ptr<localTerminal> term =
      std::make_shared<localTerminal>(app.io.out, app.io.err, STDOUT_FILENO);

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(consoleImage, "local-console-image", 0, localConsoleImageName(app.getenv),
                    "Override the local console image.");
    flags.BoolVar(skipPull, "skip-pull", 0, false, "Skip pulling the local console image.");
    flags.BoolVar(debug, "debug", 0, false,
                  "Print debug logs on terminal (disables terminal refresh).");
    flags.MarkHidden("skip-pull");
    flags.MarkHidden("debug");
  }

  // The version check runs behind a spinner before anything else.
  base::Result<void> checkRuntimeVersion() {
    config::Config& conf = *TRY(app.conf());
    std::atomic<bool> done = false;
    term->clearTerminal();
    term->debugLogsEnabled = debug;
    std::thread spinner([this, &done] { spinnerCoroutine(*term, done); });
    auto version = command::GetLatestRuntimeVersion(app, conf);
    done = true;
    spinner.join();
    if (version) runtimeVersion = *version;
    return {};
  }

  base::Result<void> run(Command&, const Args&) {
    // Before any thread: the runtime adds a schema file to its pool on the
    // first use of one of its messages, and two threads whose first uses
    // overlap corrupt the pool's index (the periodic tasks' calls and the
    // registration's do).
    api::RegisterLinkedSchemas();
    TRY(checkRuntimeVersion());
    std::string image = consoleImage.empty() ? localConsoleImageName(app.getenv) : consoleImage;
    localRun local(term, app.io.in, app.getenv, app.home);
    return base::fail(endWith(local.run(image, skipPull, runtimeVersion)));
  }
};

}  // namespace

Command runCommand(App& app) {
  return newCommand<runOptions>(
      app, {.use = "run",
            .shortHelp = "Runs one or more Tovra services locally.",
            .longHelp = "The run command allows running one or more Tovra services locally."});
}

}  // namespace tovra::cmd
