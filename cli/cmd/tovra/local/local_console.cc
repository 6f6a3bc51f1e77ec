/*
 * Prepares what a local run starts and keeps the console informed while it lasts. One part turns
 * the console image and the service projects in or below the working directory into commands to
 * start. The other part is three loops on a one-second pause: two register services with the
 * console, found through service files and through running containers, and the third gathers
 * statuses for the screen and queues the console when its container is absent. The loops share the
 * two gRPC clients, and until these are connected, registering does nothing and the service list
 * is empty.
 */
#include "cli/cmd/tovra/local/local_console.h"

#include <fcntl.h>
#include <google/protobuf/empty.pb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/cmd/tovra/local/screen/local_screen.h"
#include "cli/cmd/tovra/services/shared/local_containers.h"
#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/util/deployment.h"
#include "lib/base/read.h"
#include "lib/hocon/hocon.h"
#include "tovra/backoffice/registry/registry.tovra.pb.h"
#include "tovra/backoffice/registry/runtime_registry.tovra.pb.h"

namespace tovra::cmd {

namespace reg = backofficeproxy::registry;
namespace fs = std::filesystem;

namespace {

// A console that takes a call and never answers must not hold a periodic task.
constexpr auto consoleCallDeadline = std::chrono::seconds(2);
// Slept after the work of a cycle, not measured from its start: one call that runs into the
// two-second deadline makes the cycle about three seconds long.
constexpr auto cycle = std::chrono::seconds(1);

// The alias under which the console's container reaches this machine.
constexpr const char hostGatewayAlias[] = "host.docker.internal";

}  // namespace

serviceCommand localConsoleCommand(const std::string& image) {
  serviceCommand c;
  c.Name = "Tovra Local Console";
  // Published on the loopback address alone: anyone who reaches the console
  // can register services in it.
  process::Spec spec;
  spec.program = "docker";
  // With --rm a stopped console leaves no container behind. Both ports have the same number inside
  // and outside the container.
  spec.args = {
      "run",        "--rm",
      "-p",         fmt::format("127.0.0.1:{}:{}", localConsoleUIPort, localConsoleUIPort),
      "-p",         fmt::format("127.0.0.1:{}:{}", localConsoleAPIPort, localConsoleAPIPort),
      "--add-host", fmt::format("{}:host-gateway", hostGatewayAlias),
      image};
  spec.stdoutTo = process::Output::pipe;
  // A run that is killed stops its console as its own stop would.
  spec.signalAtParentEnd = SIGINT;
  c.Command = std::make_shared<process::Child>(std::move(spec));
  c.Stdout = NewRingBuffer(outputEntries);
  c.Ports = {localConsoleUIPort, localConsoleAPIPort};
  // Returns when the docker process has ended, so a caller that stops the console is held until
  // then.
  c.Stop = [](process::Child& child) {
    (void)child.Signal(SIGINT);
    (void)child.Wait();
  };
  return c;
}

// Text without "services" gives an empty map, not an error. The YAML library throws both for
// malformed text and for a value that does not convert, and either fails the whole text, so a
// caller gets all services or none.
base::Result<std::map<std::string, composeService>> parseComposeConfig(const std::string& yaml) {
  std::map<std::string, composeService> out;
  try {
    YAML::Node root = YAML::Load(yaml);
    YAML::Node services = root["services"];
    if (!services) return out;
    if (!services.IsMap()) return base::failf("services: not a map");
    for (const auto& entry : services) {
      composeService s;
      const YAML::Node& node = entry.second;
      if (node["container_name"]) s.ContainerName = node["container_name"].as<std::string>();
      if (node["image"]) s.ImageName = node["image"].as<std::string>();
      // Only the mapping form is read, which is how `docker compose config` prints it. A variable
      // without a value is kept as an empty string, since converting a null would not give that.
      if (const YAML::Node env = node["environment"]; env && env.IsMap())
        for (const auto& kv : env)
          s.Environment[kv.first.as<std::string>()] =
              kv.second.IsNull() ? "" : kv.second.as<std::string>();
      // An entry without a published port keeps its place as an empty string. The first element
      // thus still belongs to the first port listed, and parsePort refuses it instead of a later
      // port being taken by mistake.
      if (const YAML::Node ports = node["ports"]; ports && ports.IsSequence())
        for (const auto& p : ports)
          s.Ports.push_back(p.IsMap() && p["published"] ? p["published"].as<std::string>() : "");
      out.emplace(entry.first.as<std::string>(), std::move(s));
    }
  } catch (const YAML::Exception& e) {
    return base::failf("{}", e.what());
  }
  return out;
}

// Lets docker compose resolve variables and merge files before the text is parsed, so the parser
// does not need to know about either. It runs in `folder`, where compose looks for its file.
base::Result<std::map<std::string, composeService>> readComposeFile(const std::string& folder) {
  std::string output =
      TRY(process::Capture({.program = "docker", .args = {"compose", "config"}, .dir = folder}));
  return parseComposeConfig(output);
}

// Accepts a decimal number that fills the whole text and fits 16 bits. "9000" gives 9000; "",
// "80a", "-1", "65536" and a range such as "8000-8010" are errors. "0" passes.
base::Result<std::uint16_t> parsePort(const std::string& text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return base::failf("invalid port number detected: {}", text);
  return port;
}

// Any failure of stat counts as no file, a lack of permission included. A directory under the name
// is an error instead of false, so that the user learns why the project is not recognised.
base::Result<bool> hasFile(const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode))
    return base::fail(
        base::Error::withDetail(fmt::format("The file {} is a directory, not a file\n",
                                            colorText(shownText(path), colorRed)),
                                stdoutReport{}));
  return true;
}

// A project needs the compose file and one of the two build files. pom.xml is asked for first, so
// build.sbt is not looked at when it is there.
base::Result<bool> isTovraServiceProject(const std::string& folder) {
  if (!TRY(hasFile(folder, "docker-compose.yml"))) return false;
  if (TRY(hasFile(folder, "pom.xml"))) return true;
  return hasFile(folder, "build.sbt");
}

// A folder that is no service project gives an empty command, which servicesToStart drops through
// IsValid. Once the folder counts as a project, a missing runtime image, a missing port or an
// unreadable number is an error.
base::Result<serviceCommand> buildServiceCommand(const std::string& folder,
                                                 const util::Getenv& getenv) {
  serviceCommand c;
  if (!TRY(isTovraServiceProject(folder))) return c;
  auto services = TRY(readComposeFile(folder));
  const composeService* runtime = nullptr;
  // The map is ordered by name, so of two runtime services "api" wins over "proxy" whatever their
  // order in the file. The pointer leads into `services`, which therefore has to stay alive until
  // the ports and the environment are read.
  for (const auto& [name, s] : services)
    if (isRuntime(s.ImageName, getenv)) {
      runtime = &s;
      break;
    }
  if (!runtime)
    return base::failf("no service of {}/docker-compose.yml runs a Tovra runtime image", folder);
  if (runtime->Ports.empty())
    return base::failf("the Tovra runtime service of {}/docker-compose.yml publishes no port",
                       folder);
  std::uint16_t runtimePort = TRY(parsePort(runtime->Ports.front()));
  const auto& env = runtime->Environment;
  // USER_SERVICE_PORT goes before USER_FUNCTION_PORT. With neither set, parsePort gets an empty
  // text and its error ends the call.
  auto user = env.find("USER_SERVICE_PORT");
  if (user == env.end()) user = env.find("USER_FUNCTION_PORT");
  std::uint16_t userPort = TRY(parsePort(user == env.end() ? "" : user->second));

  // The build tool leads a group of its own, so that its stop reaches
  // everything it starts; a run that is killed, even by SIGKILL, stops
  // the group as its own stop would.
  process::Spec spec;
  spec.dir = folder;
  spec.newProcessGroup = true;
  spec.signalAtParentEnd = SIGTERM;
  spec.stdoutTo = process::Output::pipe;
  // With both build files present Maven is used, the same order as in isTovraServiceProject.
  if (TRY(hasFile(folder, "pom.xml"))) {
    spec.program = "mvn";
    spec.args = {"tovra:runAll", "--color=always"};
  } else if (TRY(hasFile(folder, "build.sbt"))) {
    spec.program = "sbt";
    spec.args = {"runAll", "--color=always"};
  } else {
    // Reached when the build file has gone since the check at the top. The command is still empty
    // here, so the folder is passed over like one without a project.
    return c;
  }
  c.Name = runtime->ContainerName;
  c.Command = std::make_shared<process::Child>(std::move(spec));
  c.Stdout = NewRingBuffer(outputEntries);
  c.Ports = {runtimePort, userPort};
  c.Stop = [](process::Child& child) {
    (void)child.SignalGroup(SIGTERM);
    (void)child.Wait();
  };
  return c;
}

// If the working directory is itself a service, it is the only one and its subfolders are not
// looked at. Otherwise its direct subfolders are tried, one level deep, and an error in one of
// them ends the search for all.
base::Result<std::vector<serviceCommand>> servicesToStart(const util::Getenv& getenv) {
  serviceCommand here = TRY(buildServiceCommand(".", getenv));
  std::vector<serviceCommand> out;
  if (here.IsValid()) {
    out.push_back(std::move(here));
    return out;
  }
  std::vector<std::string> folders;
  std::error_code ec;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) folders.push_back(it->path().filename().string());
  if (ec) return base::failf("open .: {}", ec.message());
  // Directory iteration has no fixed order; sorting makes the order of the services the same on
  // every run.
  std::sort(folders.begin(), folders.end());
  for (const std::string& f : folders) {
    serviceCommand c = TRY(buildServiceCommand(f, getenv));
    if (c.IsValid()) out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The detail of a service file that is no regular file or is too large.
struct refusedFile {};

// The text of a service file: a regular file (or a link to one) of at most
// serviceFileLimit bytes. Anyone may write these files; a link to a device
// or a pipe must not hold the reader, nor a large file fill the memory.
base::Result<std::string> readServiceFile(const std::string& path) {
  // Without waiting for a writer, should the name be a pipe.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // This function also reads the files that a service file includes, so absence carries the HOCON
  // library's own detail, apart from other failures.
  if (fd < 0 && errno == ENOENT)
    return base::fail(base::Error::withDetail(std::strerror(errno), hocon::NotFound{}));
  if (fd < 0) return base::fail(base::Error(std::strerror(errno)));
  // Closes the descriptor on every return below.
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } guard{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // name is pointed elsewhere in between.
  if (fstat(fd, &st) != 0) return base::fail(base::Error(std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return base::fail(base::Error::withDetail("not a regular file", refusedFile{}));
  // The limit is applied to the bytes read, as a file may grow after its size was asked for. Too
  // large becomes a refusal, which costs this file alone; another read error keeps its own kind
  // and ends the caller's pass.
  auto text = base::ReadAtMost(fd, serviceFileLimit);
  if (!text && text.error().as<base::ReadTooLarge>())
    return base::fail(base::Error::withDetail(text.error().text(), refusedFile{}));
  return text;
}

}  // namespace

// Every .conf file with a host and a port that is not zero gives one service, named after the
// file: "cart.conf" becomes "cart". Refused and incomplete files are noted in `out` and skipped.
// Other read or parse errors fail the call, and the services found so far are dropped with it.
base::Result<std::vector<RunningService>> ReadRunningServiceFiles(const std::string& folder,
                                                                  std::ostream& out,
                                                                  const util::Getenv& getenv) {
  // A substitution falls back to the environment, as HOCON has it.
  hocon::Lookup environment = [&](const std::string& name) -> std::optional<std::string> {
    std::string value = getenv(name);
    // Getenv returns a plain string, so an unset variable and an empty one look alike; both count
    // as unset.
    if (value.empty()) return std::nullopt;
    return value;
  };
  std::vector<std::string> files;
  std::error_code ec;
  // A folder that cannot be opened yields no names and so an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!it->is_directory(ec) && name.ends_with(".conf")) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  std::vector<RunningService> services;
  for (const std::string& name : files) {
    std::string path = folder + "/" + name;
    // A file refused for what it is, or for what it would cost, leaves out
    // its own service alone; the others are still read.
    // Each message is one line, whatever the file's name or text holds.
    auto refused = [&](const base::Error& e) { out << shownText(e.text()) << ", ignoring\n"; };
    auto text = readServiceFile(path);
    if (!text) {
      base::Error e = base::wrapf(text.error(), "failed to read file {}: {}", path);
      // A file deleted between the listing and this read ends up here too: the call fails,
      // scanZirnServiceFiles logs it, and the next cycle lists the folder afresh.
      if (!text.error().as<refusedFile>()) return base::fail(std::move(e));
      refused(e);
      continue;
    }
    // What it includes is read as bounded as the file itself.
    auto doc = hocon::ParseFile(path, *text, readServiceFile, environment);
    if (!doc) {
      base::Error e = base::wrapf(doc.error(), "failed to parse HOCON in file {}: {}", path);
      // A refusedFile can come up here from an include, for the parser uses readServiceFile for
      // those as well. It is treated like a refusal of the file that includes it.
      if (!doc.error().as<hocon::LimitExceeded>() && !doc.error().as<refusedFile>())
        return base::fail(std::move(e));
      refused(e);
      continue;
    }
    auto host = doc->GetString("runtime-host");
    auto port = doc->GetInt("http-port");
    if (host && !host->empty() && port && *port != 0) {
      RunningService s;
      // Five is the length of ".conf", which the name is known to end with.
      s.ServiceName = name.substr(0, name.size() - 5);
      s.Host = *host;
      s.Port = static_cast<int>(*port);
      services.push_back(std::move(s));
    } else {
      out << fmt::format("missing required fields in file {}, ignoring\n", shownText(path));
    }
  }
  return services;
}

std::optional<int> portOfURL(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  size_t end = url.find(':', colon + 1);
  std::string_view digits = std::string_view(url).substr(
      colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
  int port = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
    return std::nullopt;
  return port;
}

namespace {

// Dials `address` in plain text without waiting for the connection.
std::shared_ptr<client::grpchelper::Connection> dialConsole(localTerminal& term,
                                                            const std::string& address) {
  auto conn = client::grpchelper::Dial(address, /*insecure=*/true, /*grpcWeb=*/false,
                                       /*userAgent=*/"", /*debug=*/false, term.err);
  // A failed dial becomes null, which leaves the client unset, so a later Connect tries again.
  return conn ? *conn : nullptr;
}

}  // namespace

std::string localConsoleRegistryAddress(const util::Getenv& getenv) {
  return util::LocalConsoleRegistry(getenv, fmt::format("localhost:{}", localConsoleAPIPort));
}

// The first connection that succeeds is kept: later calls return under the lock without dialling,
// even for another address.
void registryServiceClient::Connect(localTerminal& term, const std::string& address) {
  term.debugLog("Connecting to registry service at {}\n", address);
  std::lock_guard lock(mu_);
  if (client_) return;
  conn_ = dialConsole(term, address);
  if (conn_) client_ = std::make_shared<reg::RegistryServiceClient>(conn_);
}

// Uses the client without a check, so it may be called only once connected; fetchRunningServices
// sees to that.
base::Result<reg::GetServicesResponse> registryServiceClient::getServices() const {
  return client_->GetServices(client::grpchelper::CallContext::withTimeout(consoleCallDeadline),
                              google::protobuf::Empty());
}

// Follows the same rule as the registry client: one connection, made under the lock, and a retry
// after a failed dial.
void runtimeRegistrationServiceClient::Connect(localTerminal& term, const std::string& address) {
  term.debugLog("Connecting to runtime registration service at {}\n", address);
  std::lock_guard lock(mu_);
  if (client_) return;
  conn_ = dialConsole(term, address);
  if (conn_) client_ = std::make_shared<reg::RuntimeRegistrationServiceClient>(conn_);
}

// Sends the name and the port; the host is not part of the request. As with getServices, the
// client must be connected, which registerToLocalConsole checks first.
base::Result<void> runtimeRegistrationServiceClient::registerService(const std::string& name,
                                                                     int port) const {
  reg::RegistrationRequest req;
  req.set_name(name);
  req.set_port(port);
  TRY(client_->Register(client::grpchelper::CallContext::withTimeout(consoleCallDeadline), req));
  return {};
}

// Failure is logged and not returned. The scan loops offer their services anew in every cycle, so
// one missed now gets another try about a second later.
void registerToLocalConsole(localTerminal& term, const ServiceInfo& info,
                            const runtimeRegistrationServiceClient& client) {
  if (!client.connected()) return;
  term.debugLog("Registering service {} - {}:{}", info.GetServiceName(), info.GetHost(),
                info.GetPort());
  if (auto done = client.registerService(info.GetServiceName(), info.GetPort()); !done)
    term.debugLog("Error registering service {}: {}", info.GetServiceName(), done.error().text());
}

base::Result<reg::GetServicesResponse> fetchRunningServices(localTerminal& term,
                                                            const registryServiceClient& client) {
  // Being unconnected gives an empty list instead of an error, so lookupRunningContainers can
  // still report what the container engine told it.
  if (!client.connected()) {
    term.debugLog("BackofficeProxy client not initialized. Returning empty list of services.");
    return reg::GetServicesResponse();
  }
  term.debugLog("Getting registered services from BackofficeProxy");
  return client.getServices();
}

namespace {

// The console's entry on the screen.
containerStatus consoleStatus(std::uint16_t port, containerState state, std::string version) {
  return containerStatus(consoleType, "Tovra Local Console", "http://localhost", port, state,
                         std::move(version));
}

// Runs `body` once a second until the run cancels the periodic tasks; a
// cycle under way, its wait included, is finished first.
template <class Body>
void everySecond(periodicTasks tasks, Body body) {
  // The flag is read between cycles only. A `return` inside a body leaves that cycle, not the
  // loop.
  while (!tasks.cancel.Raised()) {
    body();
    std::this_thread::sleep_for(cycle);
  }
  // Comes last because the bodies hold references to the caller's objects, and none of these is
  // touched after the count goes down.
  tasks.counter.Done();
}

}  // namespace

void scanZirnServiceFiles(periodicTasks tasks, const std::string& folder,
                          const runtimeRegistrationServiceClient& client) {
  everySecond(tasks, [&] {
    auto services = [&] {
      // The messages are gathered and written in one locked call, so those of one pass stay
      // together. They are written even when the pass then fails.
      std::ostringstream lines;
      auto read = ReadRunningServiceFiles(folder, lines, tasks.getenv);
      if (!lines.str().empty()) process::WriteLocked(tasks.term.out, lines.str());
      return read;
    }();
    if (!services) {
      tasks.term.debugLog("Error reading service files: {}", services.error().text());
      return;
    }
    for (const RunningService& s : *services) registerToLocalConsole(tasks.term, s, client);
  });
}

// The last published port in the engine's list wins: public ports 0, 9000 and 9001 give 9001. A
// container that publishes none gets port 0.
containerStatus newServiceContainerStatus(const engine::Container& c) {
  std::uint16_t port = 0;
  for (const engine::Port& p : c.Ports)
    if (p.PublicPort != 0) port = p.PublicPort;
  return containerStatus(serviceType, firstName(c), "localhost", port, stateRunning,
                         getContainerVersion(c.Image));
}

void scanTovraRunningRuntimes(periodicTasks tasks, const runtimeRegistrationServiceClient& client) {
  everySecond(tasks, [&] {
    auto containers = getContainers();
    // An engine that does not answer skips this cycle without a message.
    if (!containers) return;
    for (const engine::Container& c : *containers)
      if (isRuntime(c.Image, tasks.getenv))
        registerToLocalConsole(tasks.term, newServiceContainerStatus(c), client);
  });
}

// Joins two sources into one list per cycle, the engine for the console itself and the console for
// its services. The queue carries the address of `console`, so that object must outlive whoever
// takes it from there.
void lookupRunningContainers(periodicTasks tasks, process::Channel<serviceCommand*>& startQueue,
                             const registryServiceClient& client,
                             process::Channel<std::vector<containerStatus>>& statusQueue,
                             serviceCommand& console) {
  everySecond(tasks, [&] {
    std::vector<containerStatus> statuses;
    // When the engine cannot be asked, the console is not taken to be down: it is neither queued
    // nor given a status.
    if (auto containers = getContainers()) {
      bool down = true;
      for (const engine::Container& c : *containers)
        if (isLocalConsole(c, tasks.getenv)) down = false;
      if (down) {
        // Sent in every cycle that finds no console container, so the same pointer may be queued
        // again while the container is still coming up. Its status has port 0 until then.
        startQueue.Send(&console);
        statuses.push_back(consoleStatus(0, stateStarting, ""));
      }
      // Adds nothing when the console was found down above, so one list does not show it both
      // starting and running.
      for (const engine::Container& c : *containers)
        if (isLocalConsole(c, tasks.getenv))
          statuses.push_back(
              consoleStatus(localConsoleUIPort, stateRunning, getContainerVersion(c.Image)));
    }
    auto registered = fetchRunningServices(tasks.term, client);
    if (!registered) {
      tasks.term.debugLog("Could not read running services {}", registered.error().text());
    } else {
      for (const reg::Service& s : registered->services()) {
        tasks.term.debugLog("Found service: {} - {}", s.name(), s.url());
        auto port = portOfURL(s.url());
        if (!port) {
          tasks.term.debugLog("Could not read port from url {}", s.url());
          // One address without a readable port drops its own service; the rest are still listed.
          continue;
        }
        tasks.term.debugLog("Service {} is running on port {}", s.name(), *port);
        statuses.emplace_back(serviceType, s.name(), "localhost", static_cast<std::uint16_t>(*port),
                              stateRunning);
      }
    }
    // An empty list is not sent, so the receiver hears nothing from a cycle in which neither
    // source gave an entry.
    if (!statuses.empty()) statusQueue.Send(std::move(statuses));
  });
}

}  // namespace tovra::cmd
