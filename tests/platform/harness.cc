/*
 * Runs the platform executable as a child in a temporary directory and steers it over HTTP.
 * Starting writes the fixture, spawns the child and polls for its ports file; the object returned
 * then holds the directory, process id and ports that the other methods read. Control requests go
 * through one helper, which makes an error of a transport failure or a status other than 200.
 * Destruction ends the child, prints its log if it ended badly, and removes the directory.
 */
#include "tests/platform/harness.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/platform/control_client.h"

extern char** environ;

namespace tests::platform {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset. posix_spawn does not search PATH, so either value must be a
// path to the executable, not a bare name.
std::string binary() {
  if (const char* env = std::getenv("TOVRA_TEST_PLATFORM"); env && *env) return env;
  return TOVRA_TEST_PLATFORM_BINARY;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<std::string> RecordedRequest::values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : metadata)
    if (k == key) out.push_back(v);
  return out;
}

base::Result<std::unique_ptr<Harness>> Harness::start(std::string_view fixture) {
  std::string tmpl = (fs::temp_directory_path() / "tovra-platform-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::failf("unable to make a directory for the platform");
  std::unique_ptr<Harness> h(new Harness());
  // From here an early return destroys the harness, which removes the directory and stops the
  // child if there is one.
  h->dir_ = tmpl;
  std::string fixtureFile = h->dir_ + "/fixture.json";
  std::string portsFile = h->dir_ + "/ports.json";
  std::string logFile = h->dir_ + "/platform.log";
  {
    std::ofstream out(fixtureFile);
    out << (fixture.empty() ? std::string_view("{}") : fixture);
  }

  std::string exe = binary();
  std::vector<std::string> args = {exe,         "--ports-file", portsFile,
                                   "--fixture", fixtureFile,    "--tls-dir",
                                   h->dir_,     "--parent",     std::to_string(getpid())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: descriptor 1 opens the log, then 2 becomes a copy of it, so both share one
  // file offset and do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = posix_spawn(&h->pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. The process id is not to be
  // relied on then, and -1 keeps the destructor from waiting for it.
  if (rc != 0) {
    h->pid_ = -1;
    return base::failf("unable to start {}: {}", exe, std::strerror(rc));
  }

  // Its certificates and servers take long on a loaded machine; only a platform that never
  // writes its ports waits the whole of this, and one that exits is seen at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The child writes its ports under another name and renames the file, so once it exists it is
  // complete.
  while (!fs::exists(portsFile)) {
    int status = 0;
    // A match means the child has been reaped. Its id may be given to another process, so it is
    // forgotten before the destructor could signal it.
    if (waitpid(h->pid_, &status, WNOHANG) == h->pid_) {
      h->pid_ = -1;
      return base::failf("the test platform exited: {}", readAll(logFile));
    }
    // The id stays set here, so the destructor still ends the child. The log is read into the
    // error before the directory goes.
    if (std::chrono::steady_clock::now() > until)
      return base::failf("the test platform did not start: {}", readAll(logFile));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto ports = nlohmann::json::parse(readAll(portsFile), nullptr, false);
  if (!ports.is_object()) return base::failf("unreadable ports file {}", portsFile);
  // Values are matched to the fields of Ports by position, so this order must follow its
  // declaration. A key that is absent gives 0.
  h->ports_ = {ports.value("grpc", 0),           ports.value("grpcTls", 0),
               ports.value("grpcWeb", 0),        ports.value("http", 0),
               ports.value("regional", 0),       ports.value("regionalHttp", 0),
               ports.value("backofficeProxy", 0)};
  return h;
}

Harness::~Harness() {
  // With -1, waitpid would take any child of the test and kill would signal every process it may,
  // so only a real id gets past here.
  if (pid_ > 0) {
    int status = 0;
    // A platform that ended before it was told to (a crash, most likely) explains whatever
    // failed in the test; its log goes with the directory below, so it is shown now.
    bool early = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!early) {
      kill(pid_, SIGTERM);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // waitpid gives 0 while the child runs. After five seconds SIGKILL ends it, and the blocking
      // wait that follows reaps it.
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // The platform waits for SIGTERM itself and returns 0, so a stop on request is silent. An
    // early end is shown even with status 0, and one that needed SIGKILL is shown as a signal.
    if (early || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string how = WIFSIGNALED(status) ? "on signal " + std::to_string(WTERMSIG(status))
                                            : "with status " + std::to_string(WEXITSTATUS(status));
      std::fprintf(stderr, "the test platform ended %s%s; its log:\n%s\n", how.c_str(),
                   early ? " before the test was done with it" : "",
                   readAll(dir_ + "/platform.log").c_str());
    }
  }
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string Harness::address(int port) { return "localhost:" + std::to_string(port); }

base::Result<std::string> Harness::call(const char* verb, const std::string& path,
                                        const std::string& body) const {
  httplib::Client client = controlClient(ports_.http);
  // The string_view compares the text, not the pointers. Any verb other than GET and DELETE posts,
  // and only then is `body` used.
  httplib::Result res = std::string_view(verb) == "GET" ? client.Get(path)
                        : std::string_view(verb) == "DELETE"
                            ? client.Delete(path)
                            : client.Post(path, body, "application/json");
  if (!res) return base::failf("{} {}: {}", verb, path, httplib::to_string(res.error()));
  if (res->status != 200) return base::failf("{} {}: {} {}", verb, path, res->status, res->body);
  return res->body;
}

base::Result<std::vector<RecordedRequest>> Harness::requests() {
  std::string body = TRY(call("GET", "/control/requests"));
  auto all = nlohmann::json::parse(body, nullptr, false);
  if (!all.is_array()) return base::failf("unreadable requests: {}", body);
  std::vector<RecordedRequest> out;
  for (const auto& r : all) {
    RecordedRequest rec;
    rec.method = r.value("method", "");
    rec.transport = r.value("transport", "");
    // Each key holds a list: {"k": ["a", "b"]} becomes the pairs (k, a) and (k, b).
    for (const auto& [k, values] : r["metadata"].items())
      for (const auto& v : values) rec.metadata.emplace_back(k, v.get<std::string>());
    rec.request = r["request"].dump();
    if (r.contains("timeoutMs")) rec.timeoutMs = r["timeoutMs"].get<int64_t>();
    out.push_back(std::move(rec));
  }
  return out;
}

base::Result<void> Harness::clearRequests() {
  TRY(call("DELETE", "/control/requests"));
  return {};
}

base::Result<void> Harness::fail(const Failure& f) {
  // Every field is sent, so the defaults of Failure decide: one left untouched asks for code 0, no
  // delay and one call.
  nlohmann::json rule = {{"method", f.method},
                         {"code", f.code},
                         {"message", f.message},
                         {"delayMs", f.delayMs},
                         {"times", f.times}};
  TRY(call("POST", "/control/fail", rule.dump()));
  return {};
}

base::Result<void> Harness::clearFailures() {
  TRY(call("DELETE", "/control/fail"));
  return {};
}

base::Result<void> Harness::respond(std::string_view method, std::string_view entry) {
  auto j = nlohmann::json::parse(entry, nullptr, false);
  if (!j.is_object()) return base::failf("the entry for {} is not a JSON object", method);
  // Set after the parse, so it replaces a "method" the entry may hold itself.
  j["method"] = method;
  TRY(call("POST", "/control/respond", j.dump()));
  return {};
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

base::Result<std::vector<HTTPRequest>> Harness::httpRequests(std::string_view fake) const {
  std::string body = TRY(call("GET", fmt::format("/control/{}/requests", fake)));
  auto all = nlohmann::json::parse(body, nullptr, false);
  if (!all.is_array()) return base::failf("unreadable {} requests: {}", fake, body);
  std::vector<HTTPRequest> out;
  for (const auto& r : all) {
    HTTPRequest rec{r.value("transport", ""),
                    r.value("method", ""),
                    r.value("path", ""),
                    r.value("query", ""),
                    r.value("params", std::map<std::string, std::string>{}),
                    {},
                    r.value("body", "")};
    // The fake records each header as a [name, value] pair, which keeps repeated names.
    for (const auto& kv : r["headers"]) rec.headers.emplace_back(kv[0], kv[1]);
    out.push_back(std::move(rec));
  }
  return out;
}

base::Result<std::vector<std::string>> Harness::httpCalls(std::string_view fake) const {
  std::vector<std::string> out;
  for (const HTTPRequest& r : TRY(httpRequests(fake))) out.push_back(r.method + " " + r.path);
  return out;
}

base::Result<void> Harness::clearHTTPRequests(std::string_view fake) const {
  TRY(call("DELETE", fmt::format("/control/{}/requests", fake)));
  return {};
}

base::Result<void> Harness::clearHTTPFailures(std::string_view fake) const {
  TRY(call("DELETE", fmt::format("/control/{}/fail", fake)));
  return {};
}

// A rule the fake refuses comes back as status 400, so its reason ends up in the error returned
// here.
base::Result<void> Harness::httpControl(std::string_view fake, std::string_view what,
                                        const nlohmann::json& body) const {
  TRY(call("POST", fmt::format("/control/{}/{}", fake, what), body.dump()));
  return {};
}

base::Result<void> Harness::httpControl(std::string_view fake, std::string_view what) const {
  return httpControl(fake, what, nlohmann::json::object());
}

}  // namespace tests::platform
