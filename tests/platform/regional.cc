/*
 * Serves a Kubernetes-style API from one in-memory store through an HTTPS and a plain HTTP
 * listener. start() seeds a State from the fixture, binds both ports and waits until both servers
 * run. Requests reach handle(), which applies injected failures and tokens, takes the path apart
 * and calls the store under store.mu. Watches and pod logs leave that path: they install a
 * provider that goes on after the handler has returned, looks at the store under the lock and
 * writes to the client without it. stop() raises a flag that these streams poll, then stops and
 * joins the servers.
 */
#include "tests/platform/regional.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/strings/strings.h"
#include "tests/platform/certs.h"
#include "tests/platform/http_fake.h"
#include "tests/platform/regional_store.h"
#include "tests/platform/server_limits.h"

namespace tests::platform {

using regional::Answer;
using regional::json;
using regional::Resource;
using regional::Selector;
using regional::statusAnswer;

namespace {

using namespace std::chrono_literals;

// The longest a watch or a followed log waits before it looks at the state again.
constexpr auto kSlice = 20ms;

// Stamps log lines in UTC. The fraction is the distance to the whole second below, padded to nine
// digits: 5 ms past 10:00:00 gives 10:00:00.005000000Z.
std::string nowNanos() {
  auto now = std::chrono::floor<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z", secs, (now - secs).count());
}

}  // namespace

// Shared by both servers. Handlers, streams and control routes hold raw pointers to it, so its
// address must not change and it must outlive the server threads; the unique_ptr keeps the address
// fixed when start() hands it to a Regional.
struct Regional::State {
  regional::Store store;
  Certificates certs;
  std::unique_ptr<httplib::SSLServer> https;
  std::unique_ptr<httplib::Server> http;
  std::thread httpsThread, httpThread;
  int httpsPort = 0, httpPort = 0;
  std::atomic<bool> stopping = false;
  // Filled before the servers start and only read afterwards, so handlers need no lock. Empty
  // means that requests are not checked for a token.
  std::vector<std::string> tokens;
  // An injected error without a body is a Status record, as the API's own.
  HTTPFake fake{"regional",
                {.contentType = "application/json", .errorBody = [](int status, const json& rule) {
                   return statusAnswer(status, rule.value("reason", ""), rule.value("message", ""),
                                       rule.value("details", json()))
                       .body.dump();
                 }}};

  void serve(httplib::Server& server, const std::string& transport);
  void handle(const httplib::Request& req, httplib::Response& res, const std::string& transport);
  void answer(httplib::Response& res, const Answer& a) {
    res.status = a.status;
    res.set_content(a.body.dump(), "application/json");
  }
  void notServed(httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain");
  }
  void watch(const httplib::Request& req, httplib::Response& res, const Resource& r,
             const std::string& ns, const Selector& sel);
  void logs(const httplib::Request& req, httplib::Response& res, const std::string& ns,
            const std::string& pod);
  std::optional<std::string> addLogs(const json& entry);
};

namespace {

// The core group's discovery documents, enough for a standard cluster client to find pods,
// their logs and events (the benchmarks read the same logs with one).
bool serveDiscovery(const std::vector<std::string>& seg, httplib::Response& res) {
  json doc;
  if (seg == std::vector<std::string>{"api"}) {
    doc = {{"kind", "APIVersions"},
           {"versions", {"v1"}},
           {"serverAddressByClientCIDRs", json::array()}};
  } else if (seg == std::vector<std::string>{"apis"}) {
    doc = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", json::array()}};
  } else if (seg == std::vector<std::string>{"api", "v1"}) {
    auto resource = [](const char* name, const char* kind, json verbs) {
      return json{{"name", name},
                  {"singularName", ""},
                  {"namespaced", true},
                  {"kind", kind},
                  {"verbs", verbs}};
    };
    doc = {
        {"kind", "APIResourceList"},
        {"groupVersion", "v1"},
        {"resources",
         {resource("pods", "Pod", {"get", "list", "watch"}), resource("pods/log", "Pod", {"get"}),
          resource("events", "Event", {"get", "list", "watch"})}}};
  } else {
    return false;
  }
  res.set_content(doc.dump(), "application/json");
  return true;
}

}  // namespace

// Answers one request in a fixed order: injected failure, token, discovery, path, selectors, then
// the verb. For /api/v1/namespaces/p1/pods/shop-1/log the group is empty, the version v1 and ns
// p1; at moves from 2 to 4, so seg[4] is the plural pods, seg[5] the name and seg[6] the
// subresource log.
void Regional::State::handle(const httplib::Request& req, httplib::Response& res,
                             const std::string& transport) {
  // Comes before the token check, so an injected failure also reaches a client whose token is
  // wrong.
  if (fake.intercept(req, res, transport)) return;
  if (!tokens.empty()) {
    std::string auth = req.get_header_value("Authorization");
    bool ok = auth.starts_with("Bearer ") &&
              std::find(tokens.begin(), tokens.end(), auth.substr(7)) != tokens.end();
    if (!ok) return answer(res, statusAnswer(401, "Unauthorized", "Unauthorized"));
  }

  // The path's segments after its leading slash.
  std::vector<std::string> seg;
  if (!req.path.empty())
    for (std::string_view s : strings::Split(std::string_view(req.path).substr(1), '/'))
      seg.emplace_back(s);
  if (req.method == "GET" && serveDiscovery(seg, res)) return;
  std::string group, version;
  std::size_t at = 0;
  if (seg.size() >= 2 && seg[0] == "api") {
    version = seg[1];
    at = 2;
  } else if (seg.size() >= 3 && seg[0] == "apis") {
    group = seg[1];
    version = seg[2];
    at = 3;
  } else {
    return notServed(res);
  }
  std::string ns;
  if (seg.size() >= at + 2 && seg[at] == "namespaces") {
    ns = seg[at + 1];
    at += 2;
  }
  if (seg.size() <= at || seg.size() > at + 3) return notServed(res);
  const Resource* r = regional::findResource(group, version, seg[at]);
  // Scope must agree with the path: a namespaced kind without a namespace, such as /api/v1/pods,
  // is a 404, and so is a cluster-wide kind under one. An empty ns below therefore means a
  // cluster-wide kind.
  if (!r || r->namespaced != !ns.empty()) return notServed(res);
  std::string name = seg.size() > at + 1 ? seg[at + 1] : "";
  std::string sub = seg.size() > at + 2 ? seg[at + 2] : "";
  // A name segment that is present but empty must not pass for a request on the collection, where
  // DELETE would remove many objects.
  if (seg.size() > at + 1 && name.empty()) return notServed(res);
  if (!sub.empty() && !(sub == "status" && r->hasStatus) &&
      !(sub == "log" && std::string_view(r->plural) == "pods"))
    return notServed(res);

  Selector sel;
  if (auto bad = parseSelector(req.get_param_value("labelSelector"),
                               req.get_param_value("fieldSelector"), sel))
    return answer(res, statusAnswer(400, "BadRequest", *bad));
  auto body = [&req]() { return json::parse(req.body, nullptr, false); };
  auto badBody = [&] {
    answer(res, statusAnswer(400, "BadRequest",
                             "the body of the request is not JSON; accepted media types include "
                             "application/json"));
  };

  if (sub == "log") {
    if (req.method != "GET") return notServed(res);
    return logs(req, res, ns, name);
  }
  std::string w = req.get_param_value("watch");
  if (req.method == "GET" && name.empty() && (w == "true" || w == "1"))
    return watch(req, res, *r, ns, sel);

  // Taken after the log and watch branches, as both functions lock store.mu themselves. It is held
  // until the answer is in res, which makes the store's checks and the change that follows one
  // step for other threads.
  std::lock_guard lock(store.mu);
  if (req.method == "GET")
    return answer(res, name.empty() ? store.list(*r, ns, sel) : store.get(*r, ns, name));
  if (req.method == "POST") {
    if (!name.empty()) return notServed(res);
    json b = body();
    if (b.is_discarded()) return badBody();
    return answer(res, store.create(*r, ns, std::move(b)));
  }
  if (req.method == "PUT") {
    if (name.empty()) return notServed(res);
    json b = body();
    if (b.is_discarded()) return badBody();
    return answer(res, store.update(*r, ns, name, std::move(b), sub == "status"));
  }
  if (req.method == "PATCH") {
    if (name.empty()) return notServed(res);
    return answer(res, store.patch(*r, ns, name, req.get_header_value("Content-Type"), req.body));
  }
  if (req.method == "DELETE") {
    if (!req.body.empty() && body().is_discarded()) return badBody();
    return answer(res,
                  name.empty() ? store.removeCollection(*r, ns, sel) : store.remove(*r, ns, name));
  }
  notServed(res);
}

// Fixes the starting point under the lock, then streams from the store's history. Without a
// resourceVersion, or with 0, the client first gets the present objects as ADDED; with a version
// it gets the changes after it.
void Regional::State::watch(const httplib::Request& req, httplib::Response& res, const Resource& r,
                            const std::string& ns, const Selector& sel) {
  std::vector<json> initial;
  std::size_t from = 0;
  std::uint64_t closed = 0;
  std::string rv = req.get_param_value("resourceVersion");
  {
    std::lock_guard lock(store.mu);
    // The snapshot and the history position come from the same lock hold, so a change is either in
    // initial or found from this position on, not in both and not in neither.
    from = store.history.size();
    closed = store.closedWatches;
    if (rv.empty() || rv == "0") {
      initial = store.current(r, ns, sel);
    } else {
      std::uint64_t since = std::strtoull(rv.c_str(), nullptr, 10);
      // History is in ascending order of rv. With changes 4, 5 and 6 and resourceVersion=5, the
      // loop skips 4 and 5 and from points at 6.
      from = 0;
      while (from < store.history.size() && store.history[from].rv <= since) ++from;
    }
  }
  std::optional<std::chrono::steady_clock::time_point> until;
  if (std::string t = req.get_param_value("timeoutSeconds"); !t.empty())
    until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoll(t.c_str()));
  // r refers to an entry of the static resource table, so its address stays valid in the provider
  // and also identifies the resource in history records.
  const Resource* res_ = &r;
  res.set_chunked_content_provider("application/json", [this, initial, from, closed, until, res_,
                                                        ns, sel](size_t, httplib::DataSink& sink) {
    auto line = [&sink](const std::string& type, const json& obj) {
      std::string text = json{{"type", type}, {"object", obj}}.dump() + "\n";
      return sink.write(text.data(), text.size());
    };
    for (const json& obj : initial)
      if (!line("ADDED", obj)) return false;
    std::size_t next = from;
    while (true) {
      std::vector<regional::Change> changes;
      bool ended = false;
      {
        // Changes are copied out under the lock and written after its release, so a slow client
        // does not hold up the store. A notification sent before the wait costs about one slice,
        // as next is compared with the history in each round.
        std::unique_lock lock(store.mu);
        store.changed.wait_for(lock, kSlice);
        for (; next < store.history.size(); ++next) changes.push_back(store.history[next]);
        // Compared with the count at the opening: a watch opened at 0 ends once the count is 1,
        // while one opened afterwards starts from 1 and goes on.
        ended = store.closedWatches != closed;
      }
      for (const regional::Change& c : changes)
        if (c.resource == res_ && (ns.empty() || c.ns == ns) && sel.matches(c.object))
          if (!line(c.type, c.object)) return false;
      if (ended || stopping || (until && std::chrono::steady_clock::now() >= *until)) {
        sink.done();
        return true;
      }
      if (!sink.is_writable()) return false;
    }
  });
}

// Checks the pod and the container before streaming, while the answer can still be an error
// status. The pod must exist in the store even when lines were seeded for it.
void Regional::State::logs(const httplib::Request& req, httplib::Response& res,
                           const std::string& ns, const std::string& pod) {
  const Resource* pods = regional::findResource("", "v1", "pods");
  std::string container = req.get_param_value("container");
  std::tuple<std::string, std::string, std::string> key;
  {
    std::lock_guard lock(store.mu);
    Answer a = store.get(*pods, ns, pod);
    if (a.status != 200) return answer(res, a);
    // Without a container the first by name is taken: keys are ordered by namespace, pod and
    // container, so with logs for app and sidecar the lower bound of (p1, shop-1, "") is app. The
    // comparison of pod and namespace rejects the entry of another pod.
    auto it = store.logs.lower_bound({ns, pod, container});
    if (container.empty() && it != store.logs.end() && std::get<1>(it->first) == pod &&
        std::get<0>(it->first) == ns)
      container = std::get<2>(it->first);
    key = {ns, pod, container};
    if (!store.logs.contains(key))
      return answer(res, statusAnswer(400, "BadRequest",
                                      fmt::format("container {} is not valid for pod {}",
                                                  container.empty() ? "\"\"" : container, pod)));
  }
  bool follow = req.get_param_value("follow") == "true";
  bool stamps = req.get_param_value("timestamps") == "true";
  std::optional<long long> tail;
  if (std::string t = req.get_param_value("tailLines"); !t.empty()) tail = std::atoll(t.c_str());
  res.set_chunked_content_provider(
      "text/plain", [this, key, follow, stamps, tail](size_t, httplib::DataSink& sink) {
        std::size_t next = 0;
        {
          std::lock_guard lock(store.mu);
          const auto& lines = store.logs[key].lines;
          // With 10 lines, tailLines=3 starts at index 7; with 2 lines it starts at 0.
          if (tail)
            next = lines.size() > std::size_t(*tail) ? lines.size() - std::size_t(*tail) : 0;
        }
        while (true) {
          std::vector<regional::LogLine> out;
          bool ended = false;
          {
            std::unique_lock lock(store.mu);
            auto& log = store.logs[key];
            // Waits only when nothing is left to send, so a follower that is behind catches up
            // without a delay.
            if (next >= log.lines.size() && follow && !log.ended)
              store.changed.wait_for(lock, kSlice);
            for (; next < log.lines.size(); ++next) out.push_back(log.lines[next]);
            // Read in the same lock hold as the lines, so those stored before the end are written
            // before the stream finishes.
            ended = log.ended;
          }
          // In pieces of some size, not a chunk per line: a large log would make the
          // platform, not the client, the slow end of a read.
          std::string piece;
          for (std::size_t i = 0; i < out.size(); ++i) {
            if (stamps) piece.append(out[i].time).push_back(' ');
            piece.append(out[i].text).push_back('\n');
            if (piece.size() >= 64 * 1024 || i + 1 == out.size()) {
              if (!sink.write(piece.data(), piece.size())) return false;
              piece.clear();
            }
          }
          if (!follow || ended || stopping) {
            sink.done();
            return true;
          }
          if (!sink.is_writable()) return false;
        }
      });
}

// Appends to the log of one container and wakes the followers. It takes store.mu itself, unlike
// Store::put, so a caller must not hold it. An entry without lines still creates the log, and that
// is what makes logs() accept the container.
std::optional<std::string> Regional::State::addLogs(const json& entry) {
  if (!entry.is_object()) return "a log entry must be a JSON object";
  std::tuple<std::string, std::string, std::string> key = {
      entry.value("namespace", ""), entry.value("pod", ""), entry.value("container", "")};
  std::lock_guard lock(store.mu);
  auto& log = store.logs[key];
  for (const json& l : entry.value("lines", json::array())) {
    if (l.is_string())
      log.lines.push_back({nowNanos(), l.get<std::string>()});
    else if (l.is_object())
      log.lines.push_back({l.value("time", nowNanos()), l.value("text", "")});
    else
      return "a log line is a text or {\"time\", \"text\"}";
  }
  // One way: a later entry with ended false does not reopen the log.
  if (entry.value("ended", false)) log.ended = true;
  store.changed.notify_all();
  return std::nullopt;
}

// Sends five verbs on whatever path to handle(), which does the routing. The handler copies
// transport because serve() returns before requests arrive.
void Regional::State::serve(httplib::Server& server, const std::string& transport) {
  server.set_tcp_nodelay(true);
  auto h = [this, transport](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, transport);
  };
  server.Get(".*", h);
  server.Post(".*", h);
  server.Put(".*", h);
  server.Patch(".*", h);
  server.Delete(".*", h);
}

Regional::Regional(std::unique_ptr<State> state) : state_(std::move(state)) {}
Regional::~Regional() { stop(); }

// The order matters: fixture and routes first, then ports, then threads. Until the threads run
// nothing else sees the store, so put() is called here without the lock, and an early return has
// no thread to join.
base::Result<std::unique_ptr<Regional>> Regional::start(const json& fixture,
                                                        const std::string& tlsDir) {
  auto s = std::make_unique<State>();
  s->certs = TRY(makeCertificates());
  json section = fixture.value("regional", json::object());
  for (const json& obj : section.value("objects", json::array()))
    if (auto bad = s->store.put(obj)) return base::failf("regional objects: {}", *bad);
  for (const json& entry : section.value("logs", json::array()))
    if (auto bad = s->addLogs(entry)) return base::failf("regional logs: {}", *bad);
  for (const json& t : section.value("bearerTokens", json::array()))
    s->tokens.push_back(t.get<std::string>());
  if (auto bad = s->fake.load(section)) return base::failf("{}", *bad);
  if (!tlsDir.empty()) TRY(writeCA(s->certs, tlsDir + "/regional-ca.pem"));
  s->https = TRY(makeHTTPSServer(s->certs, "regional API"));
  s->http = std::make_unique<httplib::Server>();
  setPeerLimits(*s->http);
  s->serve(*s->https, "https");
  s->serve(*s->http, "http");
  s->httpsPort = s->https->bind_to_any_port("127.0.0.1");
  s->httpPort = s->http->bind_to_any_port("127.0.0.1");
  if (s->httpsPort <= 0 || s->httpPort <= 0)
    return base::failf("unable to start the regional servers");
  // s is moved into the Regional below, so the threads get the plain pointer; the State itself
  // stays where it is.
  State* raw = s.get();
  s->httpsThread = std::thread([raw] { raw->https->listen_after_bind(); });
  s->httpThread = std::thread([raw] { raw->http->listen_after_bind(); });
  // A stop before the servers run would be lost, and joining them would wait for ever.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!s->https->is_running() || !s->http->is_running()) {
    if (std::chrono::steady_clock::now() > until) {
      // Both threads must be joined before returning, as destroying a std::thread that is still
      // joinable ends the process.
      s->stopping = true;
      s->https->stop();
      s->http->stop();
      s->httpsThread.join();
      s->httpThread.join();
      return base::failf("the regional servers did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<Regional>(new Regional(std::move(s)));
}

int Regional::httpsPort() const { return state_->httpsPort; }
int Regional::httpPort() const { return state_->httpPort; }
std::string Regional::httpsURL() const { return fmt::format("https://localhost:{}", httpsPort()); }
std::string Regional::httpURL() const { return fmt::format("http://127.0.0.1:{}", httpPort()); }
const std::string& Regional::caPEM() const { return state_->certs.caPEM; }

void Regional::fillPlaceholders(json& fixture) const {
  if (fixture.is_string()) {
    // s refers into fixture, so its text is gone once a branch assigns; the else-if chain and the
    // return keep it from being read afterwards.
    const std::string& s = fixture.get_ref<const std::string&>();
    if (s == "${regional.https}")
      fixture = httpsURL();
    else if (s == "${regional.http}")
      fixture = httpURL();
    else if (s == "${regional.ca}")
      fixture = caPEM();
    return;
  }
  if (fixture.is_structured())
    for (auto& item : fixture) fillPlaceholders(item);
}

// The routes keep a plain pointer to the state, so the control server must stop handling them
// before this Regional is destroyed.
void Regional::addControlRoutes(httplib::Server& server) {
  State* s = state_.get();
  auto bad = [](httplib::Response& res, const std::string& why) {
    res.status = 400;
    res.set_content(why + "\n", "text/plain");
  };
  // A malformed body becomes a discarded value, which is not an object, so put() and addLogs()
  // refuse it with a message of their own.
  auto parse = [](const httplib::Request& req) { return json::parse(req.body, nullptr, false); };
  s->fake.addControlRoutes(server);
  server.Post("/control/regional/objects",
              [s, bad, parse](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(s->store.mu);
                if (auto why = s->store.put(parse(req))) bad(res, *why);
              });
  server.Post("/control/regional/logs",
              [s, bad, parse](const httplib::Request& req, httplib::Response& res) {
                if (auto why = s->addLogs(parse(req))) bad(res, *why);
              });
  server.Post("/control/regional/watches/close", [s](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(s->store.mu);
    ++s->store.closedWatches;
    s->store.changed.notify_all();
  });
}

// Takes effect once: exchange lets the first caller through, and a later one, such as the
// destructor after an explicit stop, returns at once. The flag goes up before the joins because a
// listening thread waits for its open streams, and they finish on seeing the flag.
void Regional::stop() {
  if (!state_ || state_->stopping.exchange(true)) return;
  state_->fake.stop();
  state_->store.changed.notify_all();
  if (state_->https) state_->https->stop();
  if (state_->http) state_->http->stop();
  if (state_->httpsThread.joinable()) state_->httpsThread.join();
  if (state_->httpThread.joinable()) state_->httpThread.join();
}

}  // namespace tests::platform
