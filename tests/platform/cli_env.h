// The built program against a running test platform, as a user would run it:
// a fresh home directory, an environment that keeps every address on
// loopback, and a context signed in to the platform.
//
//   auto env = CLIEnv::start(R"({"management": {...}})");
//   auto r = (*env)->run({"projects", "list", "-o", "json"});
//   EXPECT_EQ(r.status, 0) << r.err;
//   auto sent = (*env)->platform().requests();
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "tests/platform/harness.h"
#include "tests/support/process.h"

namespace tests::platform {

struct CLIOptions {
  // The context's "user-name" and "refresh-token"; the fixture must know the
  // token. An empty token leaves the context signed out.
  std::string user = "users/u1";
  std::string refreshToken = "refresh-u1";
  bool grpcWeb = false;  // the management calls go over gRPC-Web
  std::string context = "dev";
  // More values of the context (project, organization, ...).
  std::vector<std::pair<std::string, std::string>> values{};
};

class CLIEnv {
 public:
  static base::Result<std::unique_ptr<CLIEnv>> start(std::string_view fixture,
                                                     const CLIOptions& options = {});

  Harness& platform() { return *platform_; }
  const std::string& home() const { return home_.path(); }
  std::string configFile() const { return home() + "/.tovra/config.yaml"; }
  std::string cacheFile() const { return home() + "/.tovra/cache.yaml"; }
  // The program's environment; tests may add to it (TOVRA_PROJECT, EDITOR, PATH...).
  std::map<std::string, std::string> env;

  // Runs `tovra ARGS` with `input` on standard input.
  testsupport::ProcessResult run(std::vector<std::string> args, const std::string& input = "");
  // The argv of `tovra ARGS`, for tests that run it elsewhere (a tmux pane).
  std::vector<std::string> argv(std::vector<std::string> args) const;

  // The requests of management method `method` the platform received, in
  // order, as JSON: `method` is the full name ("/pkg.Service/Name") or the
  // name alone.
  std::vector<nlohmann::json> sent(std::string_view method);

  // Rewrites the configuration file with one context aimed at the platform.
  void writeConfig(const CLIOptions& options);
  // The whole text of a file, "" when it cannot be read.
  static std::string read(const std::string& path);

 private:
  CLIEnv() = default;
  testsupport::TempDir home_;
  std::unique_ptr<Harness> platform_;
};

}  // namespace tests::platform
