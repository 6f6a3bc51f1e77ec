/*
 * Drives a headless Chromium through a chromedriver child process, using WebDriver commands sent
 * as JSON over HTTP. The constructor makes a profile folder, starts the driver and opens a
 * session; the page methods then go through call(), which relies on the port and session id found
 * there. Waiting is done by polling with a deadline. stop() ends the driver and removes the
 * profile, both after a failed start and at destruction.
 */
#include "tests/support/webdriver.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace testsupport {

using nlohmann::json;

namespace {
const char* const kElementKey = "element-6066-11e4-a52e-4f735466cecf";
}

// Success shows in `port_`, not in the return value, which is the driver's output so far and
// serves the caller's error handling.
std::string Browser::startDriver() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("no pipe");
  driver_ = fork();
  if (driver_ == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Its own process group, so that the browsers it starts go with it.
    setpgid(0, 0);
    execl("/usr/bin/chromedriver", "chromedriver", "--port=0", nullptr);
    _exit(127);
  }
  // With this copy of the write end open, read() would not see the end of output when the driver
  // exits early.
  close(out[1]);
  if (driver_ < 0) throw std::runtime_error("cannot start chromedriver");
  setpgid(driver_, driver_);  // set on both sides, so that it holds before either goes on
  // It names the port it chose once it listens.
  std::string said;
  std::smatch m;
  static const std::regex started(R"(started successfully on port (\d+))");
  char buf[512];
  while (!std::regex_search(said, m, started)) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      close(out[0]);
      waitpid(driver_, nullptr, 0);
      // Already reaped, so stop() must not signal this process group.
      driver_ = -1;
      return said;
    }
    said.append(buf, n);
  }
  // The match points into `said`, so it is read while that string is unchanged.
  port_ = std::stoi(m[1]);
  // Keep reading its output, so that it never blocks on a full pipe.
  std::thread([fd = out[0]] {
    char sink[512];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }).detach();

  return said;
}

// A throwing constructor runs no destructor, so failures after the folder is made call stop()
// themselves.
Browser::Browser() {
  char tmpl[] = "/tmp/tovra-browser-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("no profile folder");
  profile_ = tmpl;

  // With port 0 chromedriver takes a free port for IPv6 and then wants the
  // same one for IPv4, which another program may hold by then: it exits
  // saying so, and a fresh start picks another port.
  for (int attempt = 0;; ++attempt) {
    std::string said = startDriver();
    if (port_ != 0) break;
    // Attempts 0 to 4 give five starts at most, and only a port clash is tried again.
    if (attempt == 4 || said.find("port not available") == std::string::npos) {
      stop();
      throw std::runtime_error("chromedriver did not start: " + said);
    }
  }
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"browserName", "chrome"},
                   {"goog:chromeOptions",
                    {{"binary", "/usr/bin/chromium"},
                     {"args",
                      {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                       "--no-first-run", "--no-default-browser-check",
                       "--user-data-dir=" + profile_}}}}}}}}};
  try {
    session_ = call("POST", "/session", caps).at("sessionId").get<std::string>();
  } catch (...) {
    stop();
    throw;
  }
}

Browser::~Browser() {
  try {
    // Ending the session lets the browser quit before the driver is signalled. Errors are
    // swallowed because a destructor must not throw.
    if (!session_.empty()) call("DELETE", "/session/" + session_);
  } catch (...) {
  }
  stop();
}

void Browser::stop() {
  // The negative pid signals the driver's whole group. The check matters: with `driver_` at -1 the
  // call would address process 1.
  if (driver_ > 0) {
    kill(-driver_, SIGTERM);
    waitpid(driver_, nullptr, 0);
    driver_ = -1;
  }
  std::error_code ec;
  if (!profile_.empty()) std::filesystem::remove_all(profile_, ec);
}

// Returns the reply's "value" member: {"value": {"sessionId": "x"}} gives {"sessionId": "x"}. A
// failed connection, a reply that isn't JSON or a status other than 200 throws.
json Browser::call(const std::string& verb, const std::string& path, const json& body) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(120);
  c.set_connection_timeout(30);
  // A null body is posted as an empty object, since WebDriver expects an object with each POST.
  httplib::Result r = verb == "GET" ? c.Get(path)
                      : verb == "DELETE"
                          ? c.Delete(path)
                          : c.Post(path, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!r) throw std::runtime_error("chromedriver unreachable for " + verb + " " + path);
  json j = json::parse(r->body, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("chromedriver answered " + r->body);
  if (r->status != 200)
    throw std::runtime_error(verb + " " + path + ": " +
                             j.value("/value/message"_json_pointer, std::string(r->body)));
  return j.value("value", json());
}

void Browser::go(const std::string& url) {
  call("POST", "/session/" + session_ + "/url", {{"url", url}});
}

// Asks for the list of matches, because the single-element command answers a miss with an error,
// which call() would throw. The deadline is checked after a lookup, so even zero seconds gives one
// try.
std::string Browser::waitFor(const std::string& css, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    json found = call("POST", "/session/" + session_ + "/elements",
                      {{"using", "css selector"}, {"value", css}});
    if (found.is_array() && !found.empty()) return found[0].at(kElementKey).get<std::string>();
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("no element " + css + " appeared");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Browser::click(const std::string& element) {
  call("POST", "/session/" + session_ + "/element/" + element + "/click", json::object());
}

std::string Browser::text(const std::string& element) {
  return call("GET", "/session/" + session_ + "/element/" + element + "/text").get<std::string>();
}

// `script` is a function body: it needs its own `return` and finds `args` in `arguments`, so
// "return arguments[0] + 1" with [2] gives 3.
json Browser::script(const std::string& script, json args) {
  return call("POST", "/session/" + session_ + "/execute/sync",
              {{"script", script}, {"args", std::move(args)}});
}

// The script finishes by calling the callback passed as its last argument; with one entry in
// `args` that is arguments[1].
json Browser::asyncScript(const std::string& script, json args) {
  return call("POST", "/session/" + session_ + "/execute/async",
              {{"script", script}, {"args", std::move(args)}});
}

json Browser::waitUntil(const std::string& expression, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // The parentheses let the expression start on a new line, where a bare `return` would end
    // early.
    json v = script("return (" + expression + ");");
    // Follows JavaScript's truthiness on the JSON result: a count of 0 keeps waiting, 3 is
    // returned as 3, and an empty array counts as true.
    bool truthy = !v.is_null() && v != false && v != "" && v != 0;
    if (truthy) return v;
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("never true: " + expression);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace testsupport
