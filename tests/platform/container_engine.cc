/*
 * Answers container engine API requests with an HTTP server on a free loopback port and puts a
 * Unix socket in front of it. An accept loop on the socket dials that server once per client and
 * gives the pair to a relay thread, which copies bytes and knows nothing of HTTP. On the server
 * side the requests go through State::handle, which lets the fake record or fail them, strips the
 * version prefix and routes on the path. The container list is shared between these requests and
 * the control routes, under containersMu. Startup runs from the HTTP server to the socket, and
 * shutdown ends the socket side before the server.
 */
#include "tests/platform/container_engine.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/platform/http_fake.h"
#include "tests/platform/server_limits.h"
#include "tests/support/loopback.h"

namespace tests::platform {

using json = nlohmann::json;

namespace {

// "1.41" as (1, 41); nothing else parses.
bool versionParts(std::string_view v, std::pair<int, int>& out) {
  // "1.41" splits at the dot into "1" and "41". A second dot fails, since the number after the
  // first one must reach the end of the text. `out` may be half written when the result is false.
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  auto a = std::from_chars(v.data(), v.data() + dot, out.first);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), out.second);
  // The pointer checks demand that both halves are used up: "1.4x" yields a 4 but stops at the x
  // and is refused, and an empty half as in "1." already fails with an error code.
  return a.ec == std::errc() && a.ptr == v.data() + dot && b.ec == std::errc() &&
         b.ptr == v.data() + v.size();
}

// Refusals carry the JSON form {"message": ...}, which is where an engine client looks for the
// reason.
void message(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(json{{"message", text}}.dump(), "application/json");
}

// Copies bytes both ways between two sockets until both have ended or `stopFd` is readable.
void relay(int a, int b, int stopFd) {
  // The directions end separately: a client may finish sending its request and still wait for the
  // answer.
  bool open[2] = {true, true};  // a -> b, b -> a
  char buf[16384];
  while (open[0] || open[1]) {
    // A direction that has ended no longer asks for POLLIN, because end of file would count as
    // readable on each later poll.
    pollfd fds[3] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {b, static_cast<short>(open[1] ? POLLIN : 0), 0},
                     {stopFd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The byte in the stop pipe is left unread on purpose: it stays readable, so one write wakes
    // the accept loop and the relays alike.
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) {
        open[i] = false;
        // Passes the end of file on to the other side while its answers can still flow back.
        shutdown(to, SHUT_WR);
        continue;
      }
      for (ssize_t done = 0; done < n;) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a peer that
        // has gone into an error return instead of a SIGPIPE that would end the process.
        ssize_t w = send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
  }
}

}  // namespace

// What the handlers and threads share. They hold plain pointers to it, so it must stay at one
// address and outlive them; its destructor therefore joins the threads through shutdown.
struct ContainerEngine::State {
  std::unique_ptr<httplib::Server> http;
  std::thread httpThread;
  int httpPort = 0;
  std::string socketPath;
  int listenFd = -1;
  // Read end, then write end; -1 marks an end that was not opened, which shutdown tests before
  // using it.
  int stopPipe[2] = {-1, -1};
  std::thread acceptThread;
  std::mutex mu;  // of the relays
  // Finished relays stay here too and are joined only at shutdown.
  std::vector<std::thread> relays;
  // Lets shutdown do its work once, although stop and both destructors lead to it.
  std::atomic<bool> stopped = false;
  HTTPFake fake{"container-engine", {.contentType = "application/json", .errorBody = {}}};

  std::string apiVersion = "1.41";
  std::string version = "20.10.24";  // the engine's own, of that API version
  std::mutex containersMu;           // tests add and remove containers while clients list them
  json containers = json::array();

  // A container as the fixture gives it, with the defaults filled in.
  static json normalized(json c, int grpcPort) {
    // Used for the fixture and for the control route, so a container without these keys looks the
    // same from either source.
    if (!c.contains("State")) c["State"] = "running";
    if (!c.contains("StartedAt")) c["StartedAt"] = "2026-01-01T00:00:00.000000000Z";
    // The assignment stores the array first and the loop then edits the stored ports in place. A
    // numeric PublicPort never equals the placeholder text and is kept.
    for (json& p : c["Ports"] = c.value("Ports", json::array()))
      if (p.value("PublicPort", json()) == "${platform.grpc}") p["PublicPort"] = grpcPort;
    return c;
  }
  int grpcPort = 0;

  // The path without its version prefix; false (answered) when the version is refused.
  bool unversioned(const httplib::Request& req, httplib::Response& res, std::string& path) const {
    path = req.path;
    if (!path.starts_with("/v")) return true;
    // For "/v1.40/containers/json" the slash is at 6, so the version is the 4 characters from
    // position 2, "1.40", and the path becomes "/containers/json".
    size_t slash = path.find('/', 1);
    std::string_view v = std::string_view(path).substr(
        2, slash == std::string::npos ? std::string::npos : slash - 2);
    std::pair<int, int> asked, served;
    // "/version" also begins with "/v"; its "ersion" is no version, so the path goes on to the
    // routes unchanged.
    if (!versionParts(v, asked)) return true;
    versionParts(apiVersion, served);
    // Pairs compare as numbers, so 1.9 is older than 1.41, which a comparison of the texts would
    // get wrong.
    if (asked > served) {
      message(res, 400,
              fmt::format("client version {} is too new. Maximum supported API version is {}", v,
                          apiVersion));
      return false;
    }
    // `v` points into `path`, so the path may be replaced only after the last use of `v`.
    path = slash == std::string::npos ? "/" : path.substr(slash);
    return true;
  }

  // The keys are joined by "and", the values of one key by "or". An empty list of values therefore
  // matches no container, and values that are not texts are passed over. The keys were checked by
  // list beforehand.
  static bool matches(const json& c, const json& filters) {
    for (auto it = filters.begin(); it != filters.end(); ++it) {
      bool any = false;
      for (const json& want : it.value()) {
        if (!want.is_string()) continue;
        const std::string& w = want.get_ref<const std::string&>();
        if (it.key() == "status") any = any || c.value("State", "") == w;
        if (it.key() == "name")
          for (const json& n : c.value("Names", json::array()))
            any = any || (n.is_string() && n.get<std::string>().find(w) != std::string::npos);
      }
      if (!any) return false;
    }
    return true;
  }

  void list(const httplib::Request& req, httplib::Response& res) {
    std::string all = req.get_param_value("all");
    bool everything = all == "1" || all == "true";
    json filters = json::object();
    if (req.has_param("filters")) {
      // Parsing without exceptions gives a discarded value for bad JSON, which is no object and so
      // gets the same 400 as a wrong type.
      filters = json::parse(req.get_param_value("filters"), nullptr, false);
      if (!filters.is_object()) return message(res, 400, "invalid filter");
      for (auto it = filters.begin(); it != filters.end(); ++it) {
        if (it.key() != "status" && it.key() != "name")
          return message(res, 400, fmt::format("invalid filter '{}'", it.key()));
        if (!it.value().is_array())
          return message(res, 400, fmt::format("invalid filter '{}'", it.key()));
      }
    }
    json out = json::array();
    std::lock_guard lock(containersMu);
    for (const json& c : containers) {
      // This comes before the filters, so a status filter does not widen the listing: asking for
      // "exited" without `all` finds nothing.
      if (!everything && c.value("State", "") != "running") continue;
      if (!matches(c, filters)) continue;
      // The entry is a copy, so the start time leaves the listing but remains for inspect.
      json entry = c;
      entry.erase("StartedAt");
      out.push_back(std::move(entry));
    }
    res.set_content(out.dump(), "application/json");
  }

  // Call it with containersMu held, and use the result only that long, since it points into the
  // list. An exact id or name returns at once; a prefix counts only after the whole list was seen.
  // With the ids abc1, abc2 and def3, "def" finds def3, while "abc" fits two and gives null.
  const json* find(const std::string& id) const {
    const json* prefixed = nullptr;
    int prefixes = 0;
    for (const json& c : containers) {
      std::string cid = c.value("Id", "");
      if (cid == id) return &c;
      for (const json& n : c.value("Names", json::array()))
        if (n.is_string() && n.get<std::string>() == "/" + id) return &c;
      if (!id.empty() && cid.starts_with(id)) {
        prefixed = &c;
        ++prefixes;
      }
    }
    return prefixes == 1 ? prefixed : nullptr;
  }

  void inspect(const std::string& id, httplib::Response& res) {
    // Held until the record is built, because `c` points into the list that the control routes
    // change.
    std::lock_guard lock(containersMu);
    const json* c = find(id);
    if (!c) return message(res, 404, "No such container: " + id);
    json names = c->value("Names", json::array());
    std::string state = c->value("State", "");
    json record = {{"Id", c->value("Id", "")},
                   {"Name", names.empty() ? json("") : names[0]},
                   {"Config", {{"Image", c->value("Image", "")}}},
                   {"State",
                    {{"Status", state},
                     {"Running", state == "running"},
                     {"StartedAt", c->value("StartedAt", "")}}}};
    res.set_content(record.dump(), "application/json");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // First of all, so that requests later refused for their version or path have passed through
    // the fake too.
    if (fake.intercept(req, res, "unix")) return;
    std::string path;
    if (!unversioned(req, res, path)) return;
    if (path == "/_ping") {
      res.set_header("API-Version", apiVersion);
      res.set_content("OK", "text/plain");
      return;
    }
    // What the engine's own command line asks for `docker version`.
    if (path == "/version") {
      json components = json::array(
          {{{"Name", "Engine"}, {"Version", version}, {"Details", {{"ApiVersion", apiVersion}}}}});
      res.set_content(json{{"Platform", {{"Name", "Test Platform Engine"}}},
                           {"Components", std::move(components)},
                           {"Version", version},
                           {"ApiVersion", apiVersion},
                           {"MinAPIVersion", "1.12"},
                           {"Os", "linux"},
                           {"Arch", "amd64"}}
                          .dump(),
                      "application/json");
      return;
    }
    if (path == "/containers/json") return list(req, res);
    constexpr std::string_view prefix = "/containers/";
    // The size test keeps the id from being empty and the subtraction below from wrapping.
    // "/containers/abc1/json" has 21 characters, 12 of prefix and 5 of suffix, which leaves the 4
    // of "abc1".
    if (path.starts_with(prefix) && path.ends_with("/json") && path.size() > prefix.size() + 5) {
      std::string id = path.substr(prefix.size(), path.size() - prefix.size() - 5);
      // An id with a slash is a longer path that is not served and falls through to the 404.
      if (id.find('/') == std::string::npos) return inspect(id, res);
    }
    message(res, 404, "page not found");
  }

  // Covers the early returns of start as well: destroying a std::thread that is still joinable
  // would terminate the process.
  ~State() { shutdown(); }

  void shutdown() {
    if (stopped.exchange(true)) return;
    fake.stop();
    if (stopPipe[1] >= 0) {
      char c = 0;
      (void)!write(stopPipe[1], &c, 1);
    }
    // The accept thread goes first, since it adds relays; after this join the list can no longer
    // grow.
    if (acceptThread.joinable()) acceptThread.join();
    {
      std::lock_guard lock(mu);
      // Joining under the lock cannot deadlock: a relay thread does not take `mu`.
      for (std::thread& t : relays) t.join();
      relays.clear();
    }
    if (http) http->stop();
    if (httpThread.joinable()) httpThread.join();
    // Closed only after the accept thread has ended, so that it never polls a descriptor number
    // that was reused.
    if (listenFd >= 0) close(listenFd);
    if (!socketPath.empty()) unlink(socketPath.c_str());
    for (int fd : stopPipe)
      if (fd >= 0) close(fd);
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before accepting, so a stop wins over a client that is waiting at the same
      // moment.
      if (fds[1].revents) return;
      int client = accept(listenFd, nullptr, nullptr);
      if (client < 0) continue;
      int upstream = testsupport::DialLoopback(httpPort);
      if (upstream < 0) {
        close(client);
        continue;
      }
      // From here the relay thread owns both descriptors and closes them when relay returns.
      std::lock_guard lock(mu);
      relays.emplace_back([client, upstream, this] {
        relay(client, upstream, stopPipe[0]);
        close(client);
        close(upstream);
      });
    }
  }
};

ContainerEngine::ContainerEngine(std::unique_ptr<State> state) : state_(std::move(state)) {}
ContainerEngine::~ContainerEngine() { stop(); }

base::Result<std::unique_ptr<ContainerEngine>> ContainerEngine::start(const json& fixture,
                                                                      const std::string& socketPath,
                                                                      int grpcPort) {
  auto s = std::make_unique<State>();
  json section = fixture.value("containerEngine", json::object());
  if (!section.is_object()) return base::failf("containerEngine: not an object");
  // A missing key keeps the default that State was made with.
  s->apiVersion = section.value("apiVersion", s->apiVersion);
  s->version = section.value("version", s->version);
  std::pair<int, int> parts;
  // Checked once here, which is why unversioned may ignore the result when it parses the served
  // version.
  if (!versionParts(s->apiVersion, parts))
    return base::failf("containerEngine apiVersion: not a version: {}", s->apiVersion);
  s->grpcPort = grpcPort;
  for (const json& c : section.value("containers", json::array())) {
    if (!c.is_object()) return base::failf("containerEngine containers: not an object");
    s->containers.push_back(State::normalized(c, grpcPort));
  }

  s->http = std::make_unique<httplib::Server>();
  setPeerLimits(*s->http);
  // The pointer stays good when the unique_ptr moves into the ContainerEngine, as the State itself
  // does not move.
  State* raw = s.get();
  s->http->Get(
      ".*", [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); });
  // Binding apart from listening makes the port known before the server thread starts.
  s->httpPort = s->http->bind_to_any_port("127.0.0.1");
  if (s->httpPort <= 0) return base::failf("unable to start the container engine's server");
  s->httpThread = std::thread([raw] { raw->http->listen_after_bind(); });
  // A stop before the server runs would be lost, and joining it would wait for ever.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!s->http->is_running()) {
    if (std::chrono::steady_clock::now() > until) {
      s->httpThread.detach();
      // The thread may yet reach its server: the state it touches is left to it, not freed
      // under it. The platform ends on this error anyway.
      (void)s.release();
      return base::failf("the container engine's server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  if (pipe2(s->stopPipe, O_CLOEXEC) != 0) return base::failf("pipe: {}", std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` leaves room for the terminating zero that the copy below includes.
  if (socketPath.size() >= sizeof addr.sun_path)
    return base::failf("the container engine's socket path is too long: {}", socketPath);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // A socket file left at this path would make bind fail with "address in use".
  unlink(socketPath.c_str());
  // Set only now, so that a failure further up does not make shutdown unlink the path.
  s->socketPath = socketPath;
  s->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd < 0 || bind(s->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s->listenFd, 64) != 0)
    return base::failf("unable to listen on {}: {}", socketPath, std::strerror(errno));
  // Started last: the socket already listens, so clients that connect early wait in its backlog,
  // and the port the loop dials is already served.
  s->acceptThread = std::thread([raw] { raw->acceptLoop(); });

  return std::unique_ptr<ContainerEngine>(new ContainerEngine(std::move(s)));
}

// `server` is the caller's and the routes keep a pointer to the State, so this object must outlive
// their use.
void ContainerEngine::addControlRoutes(httplib::Server& server) {
  state_->fake.addControlRoutes(server);
  State* s = state_.get();
  server.Post("/control/container-engine/containers",
              [s](const httplib::Request& req, httplib::Response& res) {
                json c = json::parse(req.body, nullptr, false);
                if (!c.is_object() || !c.value("Id", json()).is_string()) {
                  res.status = 400;
                  res.set_content("a container with an \"Id\" is required", "text/plain");
                  return;
                }
                c = State::normalized(std::move(c), s->grpcPort);
                std::lock_guard lock(s->containersMu);
                // Replacing in place keeps the container's position, so the listing order does not
                // change.
                for (json& old : s->containers)
                  if (old.value("Id", json()) == c["Id"]) return void(old = std::move(c));
                s->containers.push_back(std::move(c));
              });
  server.Post("/control/container-engine/remove",
              [s](const httplib::Request& req, httplib::Response& res) {
                json body = json::parse(req.body, nullptr, false);
                std::string id = body.is_object() ? body.value("Id", "") : "";
                std::lock_guard lock(s->containersMu);
                auto& all = s->containers;
                // When no container has the id, `gone` is the end: the reply is 404 and the erase
                // removes nothing.
                auto gone = std::remove_if(all.begin(), all.end(),
                                           [&](const json& c) { return c.value("Id", "") == id; });
                if (gone == all.end()) res.status = 404;
                all.erase(gone, all.end());
              });
}

void ContainerEngine::stop() { state_->shutdown(); }

}  // namespace tests::platform
