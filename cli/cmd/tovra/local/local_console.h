// What a local run starts and what it finds running: the child process of the
// local console and of each service project, the discovery of service
// projects in the current folder, the two clients of the console's registry,
// the service files of services started elsewhere, and the three periodic
// tasks that keep the console told which services run and hand the status
// lists to the screen.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cmd/tovra/local/screen/local_records.h"
#include "cli/cmd/tovra/local/screen/local_screen.h"
#include "cli/internal/util/deployment.h"
#include "lib/base/error.h"
#include "lib/engine/engine.h"
#include "lib/process/process.h"

namespace tovra::client::grpchelper {
class Connection;
}
namespace tovra::backofficeproxy::registry {
class RegistryServiceClient;
class RuntimeRegistrationServiceClient;
class GetServicesResponse;
}  // namespace tovra::backofficeproxy::registry

namespace tovra::cmd {

inline constexpr std::uint16_t localConsoleUIPort = 3000;
inline constexpr std::uint16_t localConsoleAPIPort = 8888;

// An error of project discovery whose text was meant for standard output
// rather than the dated line on standard error.
struct stdoutReport {};

// The console's container: "docker run" publishing both ports on 127.0.0.1 only.
serviceCommand localConsoleCommand(const std::string& image);

// One service of a project's resolved compose configuration.
struct composeService {
  std::string ContainerName;
  std::string ImageName;
  std::map<std::string, std::string> Environment;
  std::vector<std::string> Ports;  // the "published" text of each entry
};

// Reads `docker compose config` output.
base::Result<std::map<std::string, composeService>> parseComposeConfig(const std::string& yaml);
// Runs `docker compose config` in `folder` and reads its output.
base::Result<std::map<std::string, composeService>> readComposeFile(const std::string& folder);
// A port as a compose file writes it: an unsigned decimal number of 16 bits.
base::Result<std::uint16_t> parsePort(const std::string& text);

// `folder`/`name` exists and is no folder; a folder there is an error.
base::Result<bool> hasFile(const std::string& folder, const std::string& name);
base::Result<bool> isTovraServiceProject(const std::string& folder);
// The project's command, or one without a process when `folder` is no project.
base::Result<serviceCommand> buildServiceCommand(const std::string& folder,
                                                 const util::Getenv& getenv);
// The project of the current folder, else the projects of its subfolders in name order.
base::Result<std::vector<serviceCommand>> servicesToStart(const util::Getenv& getenv);

// A service announced by a service file.
struct RunningService : ServiceInfo {
  std::string ServiceName, Host;
  int Port = 0;
  std::string GetHost() const override { return Host; }
  int GetPort() const override { return Port; }
  std::string GetServiceName() const override { return ServiceName; }
};

// A service file, or a file it includes, larger than this is refused.
inline constexpr size_t serviceFileLimit = 16 << 10;

// The services named by the ".conf" files of `folder`, in name order. A file
// without "runtime-host" or "http-port" is skipped with a line on `out`, and so
// is one that is no regular file, is larger than serviceFileLimit, includes
// such a file or breaks a limit of the HOCON reader; a substitution falls back
// to what `getenv` gives.
base::Result<std::vector<RunningService>> ReadRunningServiceFiles(const std::string& folder,
                                                                  std::ostream& out,
                                                                  const util::Getenv& getenv);

// The port of a registered url "host:port"; nothing when it carries none.
std::optional<int> portOfURL(const std::string& url);

// The clients of the console's registry. Connect sets up a plain-text
// connection without waiting for it; calls made before it are skipped.
class registryServiceClient {
 public:
  void Connect(localTerminal& term, const std::string& address);
  bool connected() const { return client_ != nullptr; }
  base::Result<backofficeproxy::registry::GetServicesResponse> getServices() const;

 private:
  std::mutex mu_;
  std::shared_ptr<client::grpchelper::Connection> conn_;
  std::shared_ptr<backofficeproxy::registry::RegistryServiceClient> client_;
};

class runtimeRegistrationServiceClient {
 public:
  void Connect(localTerminal& term, const std::string& address);
  bool connected() const { return client_ != nullptr; }
  base::Result<void> registerService(const std::string& name, int port) const;

 private:
  std::mutex mu_;
  std::shared_ptr<client::grpchelper::Connection> conn_;
  std::shared_ptr<backofficeproxy::registry::RuntimeRegistrationServiceClient> client_;
};

// Where the console's registry answers: localhost:8888 unless the deployment
// names another address.
std::string localConsoleRegistryAddress(const util::Getenv& getenv);

void registerToLocalConsole(localTerminal& term, const ServiceInfo& info,
                            const runtimeRegistrationServiceClient& client);
base::Result<backofficeproxy::registry::GetServicesResponse> fetchRunningServices(
    localTerminal& term, const registryServiceClient& client);

// A runtime container as the console should know it: its first name, the
// last port it publishes.
containerStatus newServiceContainerStatus(const engine::Container& container);

// What the periodic tasks share with the run that starts them.
struct periodicTasks {
  localTerminal& term;
  process::Cancel& cancel;
  process::Latch& counter;
  util::Getenv getenv;  // the deployment settings that name the images
};

void scanZirnServiceFiles(periodicTasks tasks, const std::string& folder,
                          const runtimeRegistrationServiceClient& client);
void scanTovraRunningRuntimes(periodicTasks tasks, const runtimeRegistrationServiceClient& client);
void lookupRunningContainers(periodicTasks tasks, process::Channel<serviceCommand*>& startQueue,
                             const registryServiceClient& client,
                             process::Channel<std::vector<containerStatus>>& statusQueue,
                             serviceCommand& console);

}  // namespace tovra::cmd
