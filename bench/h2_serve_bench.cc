// What lib/httpserve's server costs a request over clear-text HTTP/2 with a
// reading thread for each connection (loops 0), with event loops and the
// handler on the pool, and with event loops whose claim answers on the loop
// itself (LOOPS written "Nc"): h2load (one thread) sends REQUESTS requests
// from 16 clients, one in flight each, to a handler that answers a short
// body at once. Per row: requests per second, and the server's CPU time and
// context switches (voluntary, of all its threads) per request, from
// getrusage around the run.
//   build/bench/h2_serve_bench [REQUESTS [LOOPS...]]
// REQUESTS defaults to 200000, LOOPS to "0 1 2 1c 2c". Run it pinned, with
// the client on a core of its own (taskset -c 0-2: the server shares what
// is left), to compare runs.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/httpserve/loop.h"
#include "lib/httpserve/server.h"

namespace {

struct Usage {
  double cpu = 0;  // seconds, user and system
  long switches = 0;
};

Usage usage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return {s(ru.ru_utime) + s(ru.ru_stime), ru.ru_nvcsw};
}

// Runs h2load against `port`; the requests it saw succeed and its rate, or
// nothing when it did not run.
bool load(int port, long requests, long& done, double& rate) {
  std::string cmd =
      fmt::format("h2load -c 16 -m 1 -t 1 -n {} http://127.0.0.1:{}/ 2>&1", requests, port);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char line[512];
  done = -1;
  rate = 0;
  while (fgets(line, sizeof line, p)) {
    double secs;
    long total, started, ended, ok;
    if (std::sscanf(line, "finished in %lfs, %lf req/s", &secs, &rate) == 2) continue;
    if (std::sscanf(line, "requests: %ld total, %ld started, %ld done, %ld succeeded", &total,
                    &started, &ended, &ok) == 4)
      done = ok;
  }
  return pclose(p) == 0 && done >= 0;
}

// Answers at once from inside the claim; nothing comes to it later.
class AtOnce : public httpserve::LoopHandler {
 public:
  void onBody(std::string_view, bool) override {}
  void onWritable() override {}
  void onDone(bool) override {}
};

}  // namespace

int main(int argc, char** argv) {
  long requests = argc > 1 ? std::atol(argv[1]) : 200000;
  std::vector<std::string> rows;
  for (int i = 2; i < argc; i++) rows.push_back(argv[i]);
  if (rows.empty()) rows = {"0", "1", "2", "1c", "2c"};
  fmt::print("{:>6} {:>10} {:>12} {:>14}\n", "loops", "req/s", "cpu us/req", "switches/req");
  for (const auto& row : rows) {
    int n = std::atoi(row.c_str());
    bool claimed = row.ends_with('c') && n > 0;
    httpserve::ServerOptions o;
    o.loops = n;
    auto server = httpserve::Server::Listen("127.0.0.1", 0, o);
    if (!server) {
      fmt::print(stderr, "listen: {}\n", server.error().text());
      return 1;
    }
    std::thread serving([&] {
      auto handler = [](httpserve::Request&, httpserve::Response& res) {
        (void)res.start(200, {{"content-type", "text/plain"}});
        (void)res.write("ok\n");
      };
      httpserve::ClaimMaker claims;
      if (claimed)
        claims = [](httpserve::Loop&) -> httpserve::Claim {
          return [](httpserve::LoopExchange& ex) {
            (void)ex.start(200, {{"content-type", "text/plain"}});
            ex.write("ok\n");
            ex.finish();
            return std::make_unique<AtOnce>();
          };
        };
      (void)(*server)->Serve(handler, claims);
    });
    long done;
    double rate;
    // A short run first, so that the pool's threads and the caches are warm.
    bool ran = load((*server)->port(), std::min(requests, 2000L), done, rate);
    Usage before = usage();
    ran = ran && load((*server)->port(), requests, done, rate);
    Usage after = usage();
    (*server)->Close();
    serving.join();
    if (!ran || done <= 0) {
      fmt::print(stderr, "h2load did not run (is it installed?)\n");
      return 1;
    }
    fmt::print("{:>6} {:>10.0f} {:>12.1f} {:>14.2f}\n", row, rate,
               (after.cpu - before.cpu) * 1e6 / double(done),
               double(after.switches - before.switches) / double(done));
  }
}
