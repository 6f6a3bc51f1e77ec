// `tovra services proxy` against the same calls made straight to the test
// platform's back-office proxy, in one run: unary gRPC calls and plain HTTP
// requests from one client (latency median and p99, their ratio, and the
// proxy's CPU time per call in microseconds), then
// requests per second with 16 concurrent clients (h2load, when installed).
//   build/bench/proxy_bench [CALLS [PART]]
// PART, one of "grpc", "http" or "load", runs that part alone (to profile it).
// Run under `taskset -c 2-7` the client, the proxy and the platform spread
// over cores, and each hop of a call may wake a sleeping core, which on a
// virtual machine costs tens of microseconds: a direct call makes two such
// hops, a proxied one four, and a direct call whose client and server happen
// to share a core makes none. Under `taskset -c 3` everything shares one
// core, and the ratio compares the work of the calls alone.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "echo.pb.h"
#include "tests/platform/cli_env.h"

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

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Plain GET requests over one kept-alive HTTP/1.1 connection.
std::vector<double> httpRequests(const std::string& url, int n, bool addProxyMetadata) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_slist* headers = nullptr;
  if (addProxyMetadata) {
    headers = curl_slist_append(headers, fmt::format("Tovra-Proxy-Host: {}", kProxyHost).c_str());
    headers = curl_slist_append(headers, "Tovra-Proxy-Authorization: bench");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  std::vector<double> out;
  for (int i = 0; i < n + kWarmUp; i++) {
    auto start = Clock::now();
    CURLcode rc = curl_easy_perform(c);
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(c);
      throw std::runtime_error(
          fmt::format("request failed: {} {}", curl_easy_strerror(rc), status));
    }
    if (i >= kWarmUp) out.push_back(took);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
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

void row(const char* what, const Stats& direct, const Stats& proxied, double cpu) {
  std::printf("%-22s %10.0f %10.0f %10.0f %10.0f %8.2f %8.2f %8.0f\n", what, direct.median,
              direct.p99, proxied.median, proxied.p99, proxied.median / direct.median,
              proxied.p99 / direct.p99, cpu);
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
  auto env = tests::platform::CliEnv::start(fixture(), {.values = {{"project", "shop-project"}}});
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
  std::printf("%d calls each, one client; microseconds\n", n);
  std::printf("%-22s %10s %10s %10s %10s %8s %8s %8s\n", "", "direct", "direct", "proxy", "proxy",
              "ratio", "ratio", "proxy");
  std::printf("%-22s %10s %10s %10s %10s %8s %8s %8s\n", "", "median", "p99", "median", "p99",
              "median", "p99", "CPU");
  // Direct and proxied calls take turns, a share of the calls at a time, so
  // that both meet the same machine: what other work it has, and where its
  // scheduler has put the threads, changes over a run. The proxy's CPU time
  // is counted over the proxied calls alone.
  constexpr int kRounds = 5;
  auto measure = [&](const char* what, auto calls) {
    std::vector<double> d, p;
    double cpu = 0;
    for (int r = 0; r < kRounds; r++) {
      auto some = calls(direct, true);
      d.insert(d.end(), some.begin(), some.end());
      double before = cpuMicros(proxy.pid());
      some = calls(proxied, false);
      cpu += cpuMicros(proxy.pid()) - before;
      p.insert(p.end(), some.begin(), some.end());
    }
    // The warm-up calls took CPU time too.
    row(what, stats(d), stats(p), cpu / static_cast<double>(p.size() + kRounds * kWarmUp));
  };
  int share = std::max(1, n / kRounds);
  if (runs("grpc"))
    measure("gRPC unary",
            [&](const std::string& to, bool meta) { return unaryCalls(to, share, meta); });
  if (runs("http"))
    measure("HTTP GET", [&](const std::string& to, bool meta) {
      return httpRequests("http://" + to + "/items", share, meta);
    });
  if (!runs("load")) return 0;

  if (run({"sh", "-c", "command -v h2load"}).empty()) {
    std::printf("h2load is not installed: no concurrent figures\n");
  } else {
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
    auto h2 = [&](const std::string& url, bool withMeta, bool isGRPC) {
      std::vector<std::string> args{"h2load", "-n", std::to_string(n * 5), "-c", "16", "-m", "1"};
      if (withMeta) args.insert(args.end(), meta.begin(), meta.end());
      if (isGRPC) args.insert(args.end(), grpc.begin(), grpc.end());
      args.push_back(url);
      return h2loadRate(args);
    };
    // Three turns each, the median of each side.
    auto rates = [&](const std::string& path, bool isGRPC) {
      std::vector<double> d, p;
      for (int r = 0; r < 3; r++) {
        d.push_back(h2("http://" + direct + path, true, isGRPC));
        p.push_back(h2("http://" + proxied + path, false, isGRPC));
      }
      std::sort(d.begin(), d.end());
      std::sort(p.begin(), p.end());
      return std::pair{d[1], p[1]};
    };
    std::printf("\n16 concurrent clients (h2load, HTTP/2), requests/s, median of 3\n");
    std::printf("%-22s %10s %10s %8s\n", "", "direct", "proxy", "ratio");
    auto [gd, gp] = rates("/sample.echo.Echo/Unary", true);
    std::printf("%-22s %10.0f %10.0f %8.2f\n", "gRPC unary", gd, gp, gp / gd);
    auto [hd, hp] = rates("/items", false);
    std::printf("%-22s %10.0f %10.0f %8.2f\n", "HTTP GET", hd, hp, hp / hd);
  }
  return 0;
}

int main(int argc, char** argv) {
  // A failure unwinds, so that the platform and the proxy are stopped.
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
