// `tovra services proxy` against the same calls made straight to the test
// platform's back-office proxy and through nginx set up as the same relay, in
// one run: unary gRPC calls and plain HTTP requests from one client (latency
// median and p99, the proxy's ratio to direct, and the relays' CPU time per
// call in microseconds), then requests per second of every side, the median
// of its nine rounds, with the proxy's ratio to nginx, the median of the
// two's ratios round by round: one client, and 16 concurrent clients over
// clear-text HTTP/2 (h2load, when installed).
//   build/bench/proxy_bench [CALLS [PART]]
// PART, one of "grpc", "http" or "load", runs that part alone (to profile it).
// nginx (when installed) is started here on ports of its own with a
// configuration in a temporary folder: kept-alive upstream connections,
// HTTP/1.1 for plain requests and HTTP/2 (grpc_pass) for gRPC, the proxy's
// two headers with the values the proxy sends, no access log, as many
// workers as the relays have cores under load.
// Run under `taskset -c 2-7` the client, the proxy and the platform spread
// over cores, and each hop of a call may wake a sleeping core, which on a
// virtual machine costs tens of microseconds: a direct call makes two such
// hops, a proxied one four, and a direct call whose client and server happen
// to share a core makes none. With three cores or more the one-client calls
// therefore have a core for each party, the first three the bench may use:
// the client, the relay (the proxy or nginx, which take turns) and the
// platform, so that every round and every run meets the same hops. The
// concurrent rows give the relay the cores between the first and the last,
// which the client (h2load, one thread) and the platform share: the
// scheduler then cannot put the client or the platform on the relay's cores
// in one round and elsewhere in the next, which moved a ratio by a tenth
// from run to run. Under `taskset -c 3` everything shares one core, and the
// ratio compares the work of the calls alone.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "echo.pb.h"
#include "lib/http/http.h"
#include "tests/platform/cli_env.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* kProxyHost = "cart.p1.svc.cluster.local";

std::string fixture() {
  json service = {{"apiVersion", "tovra.io/v1alpha1"},
                  {"kind", "TovraService"},
                  {"metadata",
                   {{"name", "cart"},
                    {"namespace", "p1"},
                    {"generation", 1},
                    {"creationTimestamp", "2030-01-01T00:00:00Z"}}},
                  {"spec", {{"containers", {{{"image", "img"}}}}}},
                  {"status", {{"summary", "Ready"}, {"replicas", 1}}}};
  json region = {{"name", "r1"},
                 {"endpoint", "${regional.https}"},
                 {"certificateAuthority", "${regional.ca}"},
                 {"backofficeProxyHostname", "${platform.backofficeProxy}"}};
  json management = {{"regions", {region}},
                     {"users",
                      {{{"user", {{"name", "users/u1"}, {"email", "dev@example.com"}}},
                        {"refreshTokens", {{{"id", "t1"}, {"value", "refresh-u1"}}}}}}},
                     {"projects",
                      {{{"project",
                         {{"name", "projects/p1"},
                          {"friendlyName", "shop-project"},
                          {"userOwner", {{"id", "u1"}, {"friendlyName", "dev"}}}}},
                        {"regions", {"r1"}},
                        {"members", {{{"principal", "users/u1"}, {"role", "owner"}}}}}}}};
  return json{{"management", management},
              {"regional", {{"objects", {service}}}},
              {"backoffice", {{"services", {{{"name", "cart"}}}}}}}
      .dump();
}

// Calls made first on each connection and left out of the figures.
constexpr int kWarmUp = 50;

struct Stats {
  double median = 0, p99 = 0;  // microseconds
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Unary echo calls over one channel, one after the other.
std::vector<double> unaryCalls(const std::string& address, int n, bool addProxyMetadata) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  sample::echo::EchoRequest req;
  req.set_text("hello");
  std::string bytes = req.SerializeAsString();
  std::vector<double> out;
  for (int i = 0; i < n + kWarmUp; i++) {
    grpc::ClientContext cc;
    if (addProxyMetadata) {
      cc.AddMetadata("tovra-proxy-host", kProxyHost);
      cc.AddMetadata("tovra-proxy-authorization", "bench");
    }
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), reply;
    grpc::CompletionQueue cq;
    grpc::Status st;
    auto start = Clock::now();
    auto call = stub.PrepareUnaryCall(&cc, "/sample.echo.Echo/Unary", in, &cq);
    call->StartCall();
    call->Finish(&reply, &st, &st);
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!st.ok()) {
      throw std::runtime_error("call failed: " + st.error_message());
    }
    if (i >= kWarmUp) out.push_back(took);
  }
  return out;
}

// Plain GET requests over one kept-alive HTTP/1.1 connection.
std::vector<double> httpRequests(const std::string& url, int n, bool addProxyMetadata) {
  http::Client client({.keepIdle = 1});
  http::Request request{.url = url, .http1Only = true};
  if (addProxyMetadata)
    request.headers = {{"Tovra-Proxy-Host", kProxyHost}, {"Tovra-Proxy-Authorization", "bench"}};
  std::vector<double> out;
  for (int i = 0; i < n + kWarmUp; i++) {
    auto start = Clock::now();
    auto reply = client.Open(request);
    auto body = reply ? (*reply)->ReadAll(1 << 20) : base::Result<std::string>();
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!reply || !body || (*reply)->Status() != 200)
      throw std::runtime_error(fmt::format("request failed: {} {}",
                                           !reply  ? reply.error().text()
                                           : !body ? body.error().text()
                                                   : "",
                                           reply ? (*reply)->Status() : 0));
    if (i >= kWarmUp) out.push_back(took);
  }
  return out;
}

std::string run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  FILE* p = popen((cmd + "2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Requests per second that h2load reports, or 0.
double h2loadRate(std::vector<std::string> args) {
  std::string out = run(args);
  auto at = out.find("req/s");
  if (at == std::string::npos) {
    std::fprintf(stderr, "%s\n", out.c_str());
    return 0;
  }
  auto start = out.rfind(',', at);
  auto finished = out.rfind("finished in", at);
  start = std::max(start == std::string::npos ? 0 : start, finished);
  auto num = out.substr(start, at - start);
  num.erase(0, num.find_first_of("0123456789"));
  return std::atof(num.c_str());
}

// CPU time that process `pid` has used, all its threads, in microseconds.
double cpuMicros(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The nginx program, or "" when none is installed.
std::string nginxBinary() {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && access((dir + "/nginx").c_str(), X_OK) == 0) return dir + "/nginx";
  return "";
}

int coresAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The cores the bench may use, in order.
std::vector<int> coreList() {
  cpu_set_t set;
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Every thread of process `pid` on `cores`; threads it starts later inherit
// their starter's.
void place(int pid, const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set);
}

// The proxy's own headers as the proxy sends them, read from the back
// office's echo of a plain request.
std::pair<std::string, std::string> headersSentBy(const std::string& proxy) {
  auto reply = http::Client().Open({.url = "http://" + proxy + "/items"});
  auto body = reply ? (*reply)->ReadAll(1 << 20) : base::Result<std::string>();
  if (!reply || !body)
    throw std::runtime_error(
        fmt::format("echo: {}", !reply ? reply.error().text() : body.error().text()));
  auto headers = json::parse(*body).at("headers");
  return {headers.at("tovra-proxy-host").at(0).get<std::string>(),
          headers.at("tovra-proxy-authorization").at(0).get<std::string>()};
}

// nginx as the same relay as the service proxy, on loopback ports of its
// own: one for HTTP/1.1 and one for clear-text HTTP/2 (nginx 1.22 speaks
// only HTTP/2 on a clear-text port that offers it). Everything it writes
// stays in its temporary folder; it ends with the bench.
class Nginx {
 public:
  struct Relayed {
    int upstream;             // the back office's port
    std::string host, token;  // the values of the proxy's two headers
    int workers;
  };
  // Null, with the reason in `why`, when it does not start.
  static std::unique_ptr<Nginx> start(const std::string& binary, const Relayed& to,
                                      std::string* why) {
    // The values go into the configuration between quotes, where nginx
    // reads `$` as a variable.
    for (const auto& v : {to.host, to.token})
      if (v.find_first_of("\"\\$;{}\r\n") != std::string::npos) {
        *why = "a proxy header value that nginx's configuration cannot quote";
        return nullptr;
      }
    auto n = std::unique_ptr<Nginx>(new Nginx);
    auto ports = testsupport::freeLoopbackPorts(2);
    n->http1 = fmt::format("127.0.0.1:{}", ports[0]);
    n->http2 = fmt::format("127.0.0.1:{}", ports[1]);
    const std::string& dir = n->dir_.path();
    std::string headers;
    for (const char* module : {"proxy", "grpc"})
      headers += fmt::format(
          "      {0}_set_header tovra-proxy-host \"{1}\";\n"
          "      {0}_set_header tovra-proxy-authorization \"{2}\";\n",
          module, to.host, to.token);
    std::ofstream(dir + "/nginx.conf") << fmt::format(
        R"(daemon off;
master_process on;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log stderr notice;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  # The service proxy keeps a client's connection for as many requests as it sends.
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  upstream plain {{
    server 127.0.0.1:{upstream};
    keepalive 64;
    keepalive_requests 1000000;
  }}
  upstream grpc {{
    server 127.0.0.1:{upstream};
    keepalive 64;
    keepalive_requests 1000000;
  }}
  server {{
    # The kernel spreads the connections over the workers: without it the
    # worker that woke first took most of a burst of 16, and nginx's rate
    # moved by a third from round to round with the split.
    listen {http1} reuseport;
    listen {http2} http2 reuseport;
    location / {{
      # Bodies stream both ways, as through the service proxy.
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
{headers}      if ($http_content_type ~ "^application/grpc") {{
        grpc_pass grpc://grpc;
      }}
      proxy_pass http://plain;
    }}
  }}
}}
)",
        fmt::arg("workers", to.workers), fmt::arg("dir", dir), fmt::arg("upstream", to.upstream),
        fmt::arg("http1", n->http1), fmt::arg("http2", n->http2), fmt::arg("headers", headers));
    n->process_ = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{binary, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e",
                                 "stderr"},
        std::map<std::string, std::string>{}, dir + "/error.log");
    // The ports are bound before the first worker starts.
    if (!n->process_->waitFor("start worker process ")) {
      *why = n->process_->err();
      return nullptr;
    }
    return n;
  }

  // The master's and the workers' CPU time, in microseconds.
  double cpu() const {
    double sum = 0;
    for (int pid : pids()) sum += cpuMicros(pid);
    return sum;
  }
  // The master's process and the workers'.
  std::vector<int> pids() const {
    int master = process_->pid();
    std::vector<int> out{master};
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", master));
    for (int pid; children >> pid;) out.push_back(pid);
    return out;
  }

  std::string http1, http2;

 private:
  Nginx() = default;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// One way to the back office: its addresses for gRPC (HTTP/2) and for
// HTTP/1.1, whether the client adds the proxy's headers itself, and the
// relay's CPU time so far.
struct Side {
  std::string grpc, http1;
  bool addProxyMetadata = false;
  std::function<double()> cpu;
};

struct Measured {
  Stats latency;
  double rate = 0;            // requests per second, the median of the rounds
  double cpuCall = 0;         // microseconds per call, when the side has a relay
  std::vector<double> rates;  // of each round
};

// The proxy's rate over nginx's, round by round.
std::vector<double> roundRatios(const std::vector<double>& proxy,
                                const std::vector<double>& nginx) {
  std::vector<double> out;
  for (size_t r = 0; r < proxy.size() && r < nginx.size(); r++)
    if (nginx[r] > 0) out.push_back(proxy[r] / nginx[r]);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string cell(std::optional<double> v, int width, const char* format = "{:.0f}") {
  return fmt::format("{:>{}}", v ? fmt::format(fmt::runtime(format), *v) : "-", width);
}

}  // namespace

int bench(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured
  std::string part = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* name) { return part.empty() || part == name; };
  // The programs of this build tree, wherever the bench is run from.
  if (!std::getenv("TOVRA_TEST_BINDIR")) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) setenv("TOVRA_TEST_BINDIR", self.parent_path().parent_path().c_str(), 1);
  }
  if (!std::filesystem::exists(testsupport::tovraBinary())) {
    std::fprintf(stderr, "no program at %s\n", testsupport::tovraBinary().c_str());
    return 1;
  }
  auto env = tests::platform::CLIEnv::start(fixture(), {.values = {{"project", "shop-project"}}});
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().what());
    return 1;
  }
  int upstream = (*env)->platform().ports().backofficeProxy;
  int port = testsupport::freeLoopbackPort();
  testsupport::BackgroundProcess proxy(
      (*env)->argv({"services", "proxy", "cart", "-p", std::to_string(port)}), (*env)->env,
      (*env)->home() + "/proxy.err");
  if (!proxy.waitFor(fmt::format("Listening on 127.0.0.1:{}", port))) {
    std::fprintf(stderr, "the proxy did not start: %s\n", proxy.err().c_str());
    return 1;
  }
  // Every request adds a line to its standard error; the file takes them.
  std::string direct = fmt::format("127.0.0.1:{}", upstream);
  std::string proxied = fmt::format("127.0.0.1:{}", port);
  std::vector<Side> sides{{direct, direct, true, {}},
                          {proxied, proxied, false, [&] { return cpuMicros(proxy.pid()); }}};

  // The cores of each party: the client's, the relay's and the platform's.
  struct Placement {
    std::vector<int> client, relay, platform;
  };
  const std::vector<int> cores = coreList();
  // One client: a core each.
  auto apart = [&]() -> std::optional<Placement> {
    if (cores.size() < 3) return std::nullopt;
    return Placement{{cores[0]}, {cores[1]}, {cores[2]}};
  };
  // 16 clients: the relay has every core but the first and the last, which
  // the client and the platform share; on one core of its own the platform
  // alone bounded every side near the direct rate, and a relay's cost did
  // not show.
  auto loaded = [&]() -> std::optional<Placement> {
    if (cores.size() < 3) return std::nullopt;
    std::vector<int> ends{cores.front(), cores.back()};
    return Placement{ends, std::vector<int>(cores.begin() + 1, cores.end() - 1), ends};
  };

  std::unique_ptr<Nginx> nginx;
  int workers = loaded() ? static_cast<int>(loaded()->relay.size()) : coresAvailable();
  if (std::string binary = nginxBinary(); binary.empty()) {
    std::printf("nginx is not installed: no nginx column\n");
  } else {
    auto [host, token] = headersSentBy(proxied);
    std::string why;
    nginx = Nginx::start(binary, {upstream, host, token, workers}, &why);
    if (nginx) {
      sides.push_back({nginx->http2, nginx->http1, false, [&] { return nginx->cpu(); }});
      std::printf("nginx: %d workers\n", workers);
    } else {
      while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
      std::printf("nginx did not start: no nginx column\n%s\n", why.c_str());
    }
  }
  auto nginxCell = [&](auto get, int width) {
    return cell(nginx ? std::optional<double>(get()) : std::nullopt, width);
  };

  // The bench's own process is the client, and h2load, which it starts,
  // inherits its cores.
  auto placeParties = [&](const std::optional<Placement>& at) {
    if (!at) return;
    place(getpid(), at->client);
    place(proxy.pid(), at->relay);
    if (nginx)
      for (int pid : nginx->pids()) place(pid, at->relay);
    place((*env)->platform().pid(), at->platform);
  };
  auto say = [](const std::vector<int>& on) {
    return fmt::format("{} {}", on.size() > 1 ? "cores" : "core", fmt::join(on, ","));
  };
  for (auto [what, at] : {std::pair{"one client", apart()}, std::pair{"16 clients", loaded()}})
    if (at)
      std::printf("%s: the client on %s, the relays on %s, the platform on %s\n", what,
                  say(at->client).c_str(), say(at->relay).c_str(), say(at->platform).c_str());
  std::printf("%d calls each, one client; microseconds\n", n);
  std::printf("%-22s %10s %10s %10s %10s %8s %8s %8s %10s %10s %8s\n", "", "direct", "direct",
              "proxy", "proxy", "ratio", "ratio", "proxy", "nginx", "nginx", "nginx");
  std::printf("%-22s %10s %10s %10s %10s %8s %8s %8s %10s %10s %8s\n", "", "median", "p99",
              "median", "p99", "median", "p99", "CPU", "median", "p99", "CPU");
  // The sides take turns, a share of the calls at a time, so that all meet
  // the same machine: what other work it has changes over a run, and the
  // ratio of two sides is taken round by round. A relay's CPU time is
  // counted over its own calls alone.
  constexpr int kRounds = 9;
  std::vector<double> ratios[4];  // the proxy's to nginx, round by round
  auto measure = [&](auto calls) {
    std::vector<std::vector<double>> latencies(sides.size()), rates(sides.size());
    std::vector<double> cpu(sides.size());
    for (int r = 0; r < kRounds; r++) {
      for (size_t s = 0; s < sides.size(); s++) {
        double before = sides[s].cpu ? sides[s].cpu() : 0;
        auto some = calls(sides[s]);
        if (sides[s].cpu) cpu[s] += sides[s].cpu() - before;
        double took = 0;
        for (double us : some) took += us;
        rates[s].push_back(static_cast<double>(some.size()) * 1e6 / took);
        latencies[s].insert(latencies[s].end(), some.begin(), some.end());
      }
    }
    std::vector<Measured> out;
    for (size_t s = 0; s < sides.size(); s++)
      // The warm-up calls took CPU time too.
      out.push_back({stats(latencies[s]), median(rates[s]),
                     cpu[s] / static_cast<double>(latencies[s].size() + kRounds * kWarmUp),
                     rates[s]});
    return out;
  };
  auto row = [&](const char* what, const std::vector<Measured>& m) {
    const Stats &d = m[0].latency, &p = m[1].latency;
    std::printf("%-22s %10.0f %10.0f %10.0f %10.0f %8.2f %8.2f %8.0f %s %s %s\n", what, d.median,
                d.p99, p.median, p.p99, p.median / d.median, p.p99 / d.p99, m[1].cpuCall,
                nginxCell([&] { return m[2].latency.median; }, 10).c_str(),
                nginxCell([&] { return m[2].latency.p99; }, 10).c_str(),
                nginxCell([&] { return m[2].cpuCall; }, 8).c_str());
  };
  // Requests per second of each side, by row of the table that follows.
  const char* kRows[] = {"HTTP/1.1 GET, 1 client", "GET h2c, 16 clients", "gRPC unary, 1 client",
                         "gRPC unary, 16 clients"};
  std::vector<double> table[4];
  auto rates = [&](int at, const std::vector<Measured>& m) {
    for (const auto& side : m) table[at].push_back(side.rate);
    if (m.size() > 2) ratios[at] = roundRatios(m[1].rates, m[2].rates);
  };
  int share = std::max(1, n / kRounds);
  std::vector<Measured> grpcOne, httpOne;
  placeParties(apart());
  if (runs("grpc")) {
    grpcOne =
        measure([&](const Side& to) { return unaryCalls(to.grpc, share, to.addProxyMetadata); });
    row("gRPC unary", grpcOne);
    rates(2, grpcOne);
  }
  if (runs("http")) {
    httpOne = measure([&](const Side& to) {
      return httpRequests("http://" + to.http1 + "/items", share, to.addProxyMetadata);
    });
    row("HTTP/1.1 GET", httpOne);
    rates(0, httpOne);
  }
  placeParties(loaded());

  if (runs("load") && run({"sh", "-c", "command -v h2load"}).empty()) {
    std::printf("h2load is not installed: no concurrent figures\n");
  } else if (runs("load")) {
    std::string body = (*env)->home() + "/echo.bin";
    {
      sample::echo::EchoRequest req;
      req.set_text("hello");
      std::string m = req.SerializeAsString();
      std::string frame{0, 0, 0, 0, static_cast<char>(m.size())};
      std::ofstream(body, std::ios::binary) << frame << m;
    }
    std::vector<std::string> meta{"-H", fmt::format("tovra-proxy-host: {}", kProxyHost), "-H",
                                  "tovra-proxy-authorization: bench"};
    std::vector<std::string> grpc{
        "-H", "content-type: application/grpc", "-H", "te: trailers", "-d", body};
    // Many short rounds, fifteen times the calls in all: a round that meets
    // a busy machine moves the median of nine little, and a long one would
    // cost the bench time without making a round steadier.
    constexpr int kLoadRounds = 9;
    const int each = std::max(16, n * 15 / kLoadRounds);
    auto h2 = [&](const Side& to, const std::string& path, bool isGRPC) {
      std::vector<std::string> args{"h2load", "-n", std::to_string(each), "-c", "16", "-m", "1"};
      if (to.addProxyMetadata) args.insert(args.end(), meta.begin(), meta.end());
      if (isGRPC) args.insert(args.end(), grpc.begin(), grpc.end());
      args.push_back("http://" + to.grpc + path);
      return h2loadRate(args);
    };
    // The sides take turns, as above; the median of each side's rounds.
    auto load = [&](int at, const std::string& path, bool isGRPC) {
      std::vector<std::vector<double>> got(sides.size());
      // Every other round the other way round, so that no side always
      // follows the same one.
      for (int r = 0; r < kLoadRounds; r++)
        for (size_t i = 0; i < sides.size(); i++) {
          size_t s = r % 2 ? sides.size() - 1 - i : i;
          got[s].push_back(h2(sides[s], path, isGRPC));
        }
      if (got.size() > 2) ratios[at] = roundRatios(got[1], got[2]);
      for (auto& g : got) table[at].push_back(median(g));
    };
    load(1, "/items", false);
    load(3, "/sample.echo.Echo/Unary", true);
  }

  std::printf("\nrequests/s, median of the rounds; 16 clients by h2load\n");
  std::printf("%-24s %10s %10s %10s %8s\n", "", "direct", "proxy", "nginx", "proxy/");
  std::printf("%-24s %10s %10s %10s %8s\n", "", "", "", "", "nginx");
  for (int at = 0; at < 4; at++) {
    const auto& r = table[at];
    if (r.empty()) continue;
    std::printf("%-24s %10.0f %10.0f %s %s\n", kRows[at], r[0], r[1],
                nginxCell([&] { return r[2]; }, 10).c_str(),
                cell(nginx && !ratios[at].empty() ? std::optional<double>(median(ratios[at]))
                                                  : std::nullopt,
                     8, "{:.2f}")
                    .c_str());
  }
  return 0;
}

int main(int argc, char** argv) {
  // A failure unwinds, so that the platform and the relays are stopped.
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
