/*
 * Prepares a home directory, a config file and an environment for running the command-line binary
 * against a test platform. start() brings up the platform first, since the addresses in the
 * environment and the config come from it. run() then launches the binary with that environment,
 * after which sent() returns what the platform recorded and read() fetches files.
 */
#include "tests/platform/cli_env.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/internal/util/deployment.h"
#include "tests/platform/container_engine_harness.h"

namespace tests::platform {

base::Result<std::unique_ptr<CLIEnv>> CLIEnv::start(std::string_view fixture,
                                                    const CLIOptions& options) {
  std::unique_ptr<CLIEnv> env(new CLIEnv);
  env->platform_ = TRY(Harness::start(fixture));
  // Nothing may leave the machine: every deployment address meets a closed
  // loopback port unless a test points it somewhere.
  env->env = {{"HOME", env->home()},
              {"PATH", "/usr/bin:/bin"},
              {"TERM", "xterm"},
              {"TOVRA_DOWNLOADS_URL", "http://127.0.0.1:9"},
              {"TOVRA_DOCS_URL", "http://127.0.0.1:9/docs"},
              {"TOVRA_MANAGEMENT_ENDPOINT", "127.0.0.1:9"},
              {"DOCKER_HOST", engineHost(*env->platform_)}};
  env->writeConfig(options);
  // The daily update check is done for today, so standard error holds only
  // what the command prints. The date stays within what a clock of
  // nanoseconds can hold (to 2262).
  std::ofstream(env->cacheFile()) << "command-version: " << tovra::util::ProgramVersion()
                                  << "\ncheck-expiration-date: \"2200-01-01T00:00:00Z\"\n";
  std::filesystem::permissions(env->cacheFile(), std::filesystem::perms(0600));
  return env;
}

void CLIEnv::writeConfig(const CLIOptions& options) {
  std::filesystem::create_directories(home() + "/.tovra");
  int port = options.grpcWeb ? platform_->ports().grpcWeb : platform_->ports().grpc;
  std::ofstream out(configFile());
  out << "version: v1\ncontexts:\n  - name: " << options.context << "\n    values:\n"
      << "      api-server-host: " << Harness::address(port) << "\n"
      << "      api-server-insecure: \"true\"\n";
  if (options.grpcWeb) out << "      api-server-use-grpc-web: \"true\"\n";
  // The user name is written only alongside a refresh token; options.user alone has no effect.
  if (!options.refreshToken.empty()) {
    out << "      refresh-token: " << options.refreshToken << "\n"
        << "      user-name: " << options.user << "\n";
  }
  // Quoted so that YAML reads a value such as true or 8080 as a string.
  for (const auto& [key, value] : options.values)
    out << "      " << key << ": \"" << value << "\"\n";
  out << "current-context: " << options.context << "\n";
  out.close();
  std::filesystem::permissions(configFile(), std::filesystem::perms(0600));
}

std::vector<std::string> CLIEnv::argv(std::vector<std::string> args) const {
  args.insert(args.begin(), testsupport::tovraBinary());
  return args;
}

testsupport::ProcessResult CLIEnv::run(std::vector<std::string> args, const std::string& input) {
  return testsupport::runProcess(argv(std::move(args)), {.env = env, .input = input});
}

// Throws when the recorded requests cannot be had or a matching one is not JSON, so a test cannot
// mistake that for an empty list.
std::vector<nlohmann::json> CLIEnv::sent(std::string_view method) {
  std::vector<nlohmann::json> out;
  auto all = platform_->requests();
  if (!all) throw std::runtime_error("the platform's requests: " + all.error().text());
  for (const RecordedRequest& r : *all) {
    std::string_view name = r.method;
    // Accepts the full name or a tail that starts right after a slash: "/x.Svc/Get" matches "Get",
    // while "/x.Svc/TryGet" does not. The size test keeps the index from wrapping below zero; for
    // the first name it is 10 - 3 - 1 = 6, the last slash.
    if (name == method || (name.ends_with(method) && name.size() > method.size() &&
                           name[name.size() - method.size() - 1] == '/'))
      out.push_back(nlohmann::json::parse(r.request));
  }
  return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string CLIEnv::read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tests::platform
