#include "cli/cmd/tovra/local/local_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli/cmd/tovra/local/local_console.h"
#include "cli/cmd/tovra/local/screen/local_screen.h"
#include "cli/cmd/tovra/services/shared/local_containers.h"
#include "cli/internal/command/update.h"
#include "lib/process/process.h"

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
      names += (names.empty() ? "" : ", ") + colorText(n, colorCyan);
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
    std::string name = colorText(s.Name, colorCyan);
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

// The dated line of a condition that ends the run, then the end.
[[noreturn]] void fatal(localTerminal& term, const std::string& text) {
  process::WriteLastAndExit(term.err, datedLine(text), 1);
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

// Ends the process once `text` is on standard error; nothing for an empty text.
void writeErrorMessageAndQuit(localTerminal& term, std::string text) {
  text = withPortAdvice(std::move(text));
  if (text.empty()) return;
  process::WriteLastAndExit(term.err, text, 1);
}

// What the tasks of one run share; the command's record holds it until the
// process ends, which the run's tasks do, never a return.
struct localRun {
  localRun(localTerminal& term, std::string runtimeVersion, serviceCommand& console,
           std::vector<serviceCommand>& services)
      : term(term),
        runtimeVersion(std::move(runtimeVersion)),
        console(console),
        services(services) {}

  localTerminal& term;
  std::string runtimeVersion;
  serviceCommand& console;
  std::vector<serviceCommand>& services;
  std::atomic<bool> stopping = false;
  // Set by the failure task before it asks the signal task to stop everything.
  std::atomic<bool> serviceFailed = false;
  process::Channel<serviceCommand*> startQueue{0};
  process::Channel<std::vector<containerStatus>> statusQueue{0};
  process::Cancel cancel;
  process::Latch counter;
  registryServiceClient registry;
  runtimeRegistrationServiceClient registration;
};

void startServices(localRun& run) {
  while (auto next = run.startQueue.Receive()) {
    serviceCommand* c = *next;
    // A second start of the same child is refused and changes nothing.
    std::thread([c] {
      (void)c->Command->Run([buffer = c->Stdout](std::string_view chunk) { buffer->Write(chunk); });
    }).detach();
  }
}

void stopServicesOnSignal(localRun& run) {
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
  // No frame drawn meanwhile may land after the farewell.
  process::WriteLastAndExit(run.term.out, "\nBye!\n", run.serviceFailed ? 1 : 0);
}

void checkForFailedServices(localRun& run) {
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
            fmt::format("Service {} {} {}\n", colorText(s.Name, colorGreen),
                        colorText("failed to start.", colorRed), "See logs bellow:");
        for (const std::string& line : s.Stdout->Lines()) report += line;
        process::WriteLocked(run.term.out, report);
      }
      run.serviceFailed = true;
      (void)process::Interrupt();
      return;
    }
    std::this_thread::sleep_for(failureCheckPeriod);
  }
}

std::unique_ptr<localRun> startLocalRun(localTerminal& term, const std::string& runtimeVersion,
                                        serviceCommand& console,
                                        std::vector<serviceCommand>& services,
                                        const std::string& home, const util::Getenv& getenv) {
  writeErrorMessageAndQuit(term, findPortConflicts(services));
  writeErrorMessageAndQuit(term, checkPortAvailability(services));

  auto owned = std::make_unique<localRun>(term, runtimeVersion, console, services);
  localRun* run = owned.get();

  // Every thread started from here on inherits the blocked signals, so that
  // the signal task alone takes them.
  if (auto blocked = process::BlockStopSignals(); !blocked) fatal(term, blocked.error().text());
  takeStopSignals();
  std::thread([run] { stopServicesOnSignal(*run); }).detach();
  std::thread([run] { startServices(*run); }).detach();

  std::string address = localConsoleRegistryAddress(getenv);
  run->registry.Connect(term, address);
  run->registration.Connect(term, address);

  bool consoleDown = isLocalConsoleDown(getenv);
  if (consoleDown) run->startQueue.Send(&console);
  for (serviceCommand& s : services) run->startQueue.Send(&s);

  std::thread([run, consoleDown] {
    buildTerminalScreen(run->term, run->statusQueue, run->runtimeVersion, run->stopping,
                        run->console, run->services, consoleDown);
  }).detach();

  periodicTasks tasks{run->term, run->cancel, run->counter, getenv};
  std::string folder = home + "/.zirn/local";
  run->counter.Add();
  std::thread([tasks, folder, run] {
    scanZirnServiceFiles(tasks, folder, run->registration);
  }).detach();
  run->counter.Add();
  std::thread([tasks, run] { scanTovraRunningRuntimes(tasks, run->registration); }).detach();
  run->counter.Add();
  std::thread([tasks, run] {
    lookupRunningContainers(tasks, run->startQueue, run->registry, run->statusQueue, run->console);
  }).detach();
  std::thread([run] { checkForFailedServices(*run); }).detach();
  return owned;
}

void pullLocalConsoleImage(localTerminal& term, const std::string& image) {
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
  auto started = pull.Start(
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
      });
  if (!started) fatal(term, started.error().text());
  while (lines.Receive()) frame();
  frame();
  auto ended = pull.Wait();
  if (!ended) fatal(term, ended.error().text());
  if (!ended->Success()) fatal(term, ended->Text());
}

struct runLocalOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string consoleImage;
  bool skipPull = false;
  bool debug = false;
  std::string runtimeVersion;
  localTerminal term{app.io.out, app.io.err, STDOUT_FILENO};
  // What the run's tasks refer to until the process ends.
  std::optional<serviceCommand> console;
  std::vector<serviceCommand> services;
  std::unique_ptr<localRun> session;

  void addFlags(cmdline::FlagSet& flags) {
    flags.stringVar(consoleImage, "local-console-image", 0, localConsoleImageName(app.getenv),
                    "Override the local console image.");
    flags.boolVar(skipPull, "skip-pull", 0, false, "Skip pulling the local console image.");
    flags.boolVar(debug, "debug", 0, false,
                  "Print debug logs on terminal (disables terminal refresh).");
    flags.markHidden("skip-pull");
    flags.markHidden("debug");
  }

  // The version check runs behind a spinner before anything else.
  void checkRuntimeVersion() {
    std::atomic<bool> done = false;
    term.clearTerminal();
    term.debugLogsEnabled = debug;
    std::thread spinner([this, &done] { spinnerCoroutine(term, done); });
    auto version = command::GetLatestRuntimeVersion(app, *app.conf);
    done = true;
    spinner.join();
    if (version) runtimeVersion = *version;
  }

  base::Result<void> run(Command&, const Args&) {
    checkRuntimeVersion();
    std::string image = consoleImage.empty() ? localConsoleImageName(app.getenv) : consoleImage;
    console.emplace(localConsoleCommand(image));
    auto found = servicesToStart(app.getenv);
    if (!found) {
      if (found.error().as<stdoutReport>()) {
        process::WriteLastAndExit(term.out, found.error().text(), 1);
      }
      fatal(term, found.error().text());
    }
    services = std::move(*found);
    if (!skipPull) pullLocalConsoleImage(term, image);
    session = startLocalRun(term, runtimeVersion, *console, services, app.home, app.getenv);
    // Standard input is read and dropped; its end (a run from a script, or
    // with </dev/null) does not end the run, which stops only on a signal.
    std::string line;
    while (std::getline(app.io.in, line)) {
    }
    for (;;) pause();
  }
};

}  // namespace

Command runCommand(App& app) {
  return newCommand<runLocalOptions>(
      app, {.use = "run",
            .shortHelp = "Runs one or more Tovra services locally.",
            .longHelp = "The run command allows running one or more Tovra services locally."});
}

}  // namespace tovra::cmd
