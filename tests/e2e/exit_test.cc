// The built program ends cleanly after a command that did its work, also
// when the machine is busy: grpc's threads are still tearing a TLS connection
// down while the process exits, and no run may end with a crash (a signal, or
// a sanitizer's report) after it printed its results. Many logins and
// listings over TLS at once keep the machine busy enough to find such a race.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/cli_env.h"
#include "tests/support/process.h"

namespace {

using json = nlohmann::json;
using tests::platform::CLIEnv;
using tests::platform::CLIOptions;
using testsupport::ProcessResult;

constexpr const char* kUser = "users/11111111-1111-4111-8111-111111111111";

// One user, one organization with one project, and every command-line login
// approved at once.
json fixture() {
  json user = {{"user", {{"name", kUser}, {"email", "ada@example.com"}, {"friendlyName", "ada"}}},
               {"refreshTokens", {{{"id", "t1"}, {"value", "refresh-u1"}}}}};
  json org = {
      {"organization",
       {{"name", "organizations/22222222-2222-4222-8222-222222222222"}, {"friendlyName", "acme"}}},
      {"members", {{{"principal", kUser}, {"role", "admin"}}}}};
  json project = {
      {"project",
       {{"name", "projects/33333333-3333-4333-8333-333333333333"}, {"friendlyName", "shop"}}},
      {"regions", {"gcp-us-east1"}},
      {"members", {{{"principal", kUser}, {"role", "owner"}}}}};
  return {{"management",
           {{"userRegions", {{{"name", "gcp-us-east1"}, {"provider", "gcp"}}}},
            {"regions", {{{"name", "gcp-us-east1"}}}},
            {"users", {user}},
            {"organizations", {org}},
            {"projects", {project}},
            {"autoApproveCliLogins", {{"user", kUser}, {"delayMs", 0}}}}}};
}

// What went wrong in one run, "" when it ended well.
std::string fault(const std::vector<std::string>& args, const ProcessResult& r) {
  bool reported = r.err.find("Sanitizer") != std::string::npos ||
                  r.err.find("runtime error:") != std::string::npos;
  if (r.status == 0 && !reported) return "";
  std::string how = r.status > 128 ? fmt::format("ended by signal {}", r.status - 128)
                                   : fmt::format("exit status {}", r.status);
  return fmt::format("tovra {}: {}\n{}{}", fmt::join(args, " "), how, r.out, r.err);
}

// The program leaves without running exit handlers, after a command that
// worked and after one that failed: they would free what grpc's threads may
// still use.
TEST(Exit, NoExitHandlerRunsAfterACommand) {
  auto started = CLIEnv::start(fixture().dump());
  ASSERT_TRUE(started) << started.error().text();
  CLIEnv& env = **started;
  env.env["LD_PRELOAD"] = TOVRA_EXIT_MARKER;
  // The sanitizers' runtime wants to be loaded first; it is loaded second.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"projects", "list"}, 0}, {{"projects", "get", "nothing-here"}, 1}};
  for (const Case& c : cases) {
    ProcessResult r = env.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("exit handlers ran"), std::string::npos) << r.err;
  }
  // The marker works: a program that leaves through exit() runs it.
  testsupport::ProcessOptions options;
  options.env = env.env;
  EXPECT_NE(testsupport::runProcess({"/bin/true"}, options).err.find("exit handlers ran"),
            std::string::npos);
}

// Enough runs at once to load two cores under the sanitizers. The rounds are spread over
// four suites, each a ctest entry of its own with a platform of its own, so that ctest runs
// them side by side and none comes near its time limit on a loaded machine.
struct ExitInParallel : ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(First, ExitInParallel, ::testing::Values(1));
INSTANTIATE_TEST_SUITE_P(Second, ExitInParallel, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Third, ExitInParallel, ::testing::Values(3));
INSTANTIATE_TEST_SUITE_P(Fourth, ExitInParallel, ::testing::Values(4));

TEST_P(ExitInParallel, LoginsAndListingsOverTLSAllEndCleanly) {
  constexpr int kWorkers = 6, kRounds = 4;
  CLIOptions signedOut;
  signedOut.refreshToken = "";
  auto started = CLIEnv::start(fixture().dump(), signedOut);
  ASSERT_TRUE(started) << started.error().text();
  CLIEnv& env = **started;
  std::map<std::string, std::string> base = env.env;
  base["TOVRA_MANAGEMENT_ENDPOINT"] = fmt::format("localhost:{}", env.platform().ports().grpcTLS);
  base["SSL_CERT_FILE"] = env.platform().caFile();
  std::string cache = CLIEnv::read(env.cacheFile());

  // A login replaces the one before it without asking, as a script would. Twenty-four
  // programs at once on a loaded machine can take longer than the default ten seconds for a
  // call, and a deadline is not what this test is about.
  const std::vector<std::vector<std::string>> commands = {
      {"auth", "login", "--no-launch-browser", "--disable-prompt", "--timeout", "2m"},
      {"projects", "list", "--timeout", "2m"}};
  std::mutex mu;
  std::vector<std::string> faults;
  int runs = 0;
  auto work = [&] {
    // A home of its own: the logins of the workers do not meet in one file.
    testsupport::TempDir home;
    std::filesystem::create_directories(home.path() + "/.tovra");
    std::ofstream(home.path() + "/.tovra/cache.yaml") << cache;
    std::map<std::string, std::string> vars = base;
    vars["HOME"] = home.path();
    for (int round = 0; round < kRounds; ++round) {
      for (const std::vector<std::string>& args : commands) {
        testsupport::ProcessOptions options;
        options.env = vars;
        ProcessResult r = testsupport::runProcess(env.argv(args), options);
        std::string f = fault(args, r);
        std::lock_guard lock(mu);
        ++runs;
        if (!f.empty()) faults.push_back(std::move(f));
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(runs, kWorkers * kRounds * 2);
  // Every call went over TLS.
  auto sent = env.platform().requests();
  ASSERT_TRUE(sent) << sent.error().text();
  std::set<std::string> transports;
  for (const auto& r : *sent) transports.insert(r.transport);
  EXPECT_EQ(transports, std::set<std::string>{"grpc-tls"});
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << runs << " runs failed; the first:\n"
                              << faults.front();
}

}  // namespace
