// What every HTTP fake of the test platform shares: it records each request it gets and
// answers those a test told it to fail, so that a fake holds only what it serves.
//
// A fake plugs in with one member and three calls:
//   HTTPFake fake{"logs"};               its control routes go below /control/logs/
//   if (fake.intercept(req, res, "https")) return;   first in its handler: records the
//                                        request and, when a rule matches, answers it
//   fake.addControlRoutes(control);      where the fake adds its own control routes
//   fake.stop();                         when the fake stops, before it joins its threads
// and gives its name to tests in its *_harness.h (`inline constexpr std::string_view kLogs =
// "logs";`). Tests then read and steer it through the Harness: httpRequests(kLogs),
// httpCalls(kLogs) ("METHOD path" lines), clearHTTPRequests, clearHTTPFailures and
// httpControl(kLogs, "fail", rule). A fake with an error shape of its own (a Status record)
// sets Options::errorBody; one whose bodies are JSON sets Options::contentType.
//
// Control routes (on the control server), for the fake named N:
//   GET, DELETE /control/N/requests
//     [{"transport", "method", "path", "query" (raw), "params": {name: value} (decoded),
//       "headers": [[name, value], ...] (names in lower case; headers without value are not
//       seen), "body"}]
//   POST /control/N/fail {"method"?, "path"? (exact), "pathPrefix"?, "status"? (0: only the
//       delay), "body"?, "repeat"? (the body sent that many times over, 1 by default: a
//       body of many MiB from a small rule), "contentType"?, "chunks"? (a chunked body
//       instead), "endless"? (the body sent over and over in chunks until the client goes),
//       "cut"? (close without ending the body), "delayMs"?, "times"? (1; 0 for
//       every request), and what the fake's errorBody reads};  DELETE /control/N/fail
// The first rule that matches a request applies to it; rules apply in the order given.
// A fixture section of a fake may hold the same rules, which apply from the start:
//   "failures": [rule, ...]   (see load)
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tests::platform {

class HTTPFake {
 public:
  struct Options {
    // The type of an injected body whose rule names none.
    std::string contentType = "text/plain";
    // The body of an injected error (status 400 and above) whose rule gives none, made from
    // the rule's keys; without it the body is empty.
    std::function<std::string(int status, const nlohmann::json& rule)> errorBody;
  };

  explicit HTTPFake(std::string name);
  HTTPFake(std::string name, Options options);

  // Records `req` as received over `transport` ("https", "http") and applies the first rule
  // that matches it. True when the request is answered (or dropped as the fake stops).
  bool intercept(const httplib::Request& req, httplib::Response& res, std::string_view transport);
  void addControlRoutes(httplib::Server& control);
  // The rules of `section`'s "failures", in order; what is wrong with the first bad one.
  std::optional<std::string> load(const nlohmann::json& section);
  // Ends the injected delays under way.
  void stop() { stopping_ = true; }

 private:
  struct Rule {
    std::string method, path, pathPrefix;
    int status = 0;
    std::string contentType;
    // The whole body, made once when the rule is set: a rule may carry a body of many MiB,
    // and a copy per request made the platform, not the client, the slow end of a large read.
    std::shared_ptr<const std::string> body;
    std::optional<std::vector<std::string>> chunks;
    bool cut = false;
    bool endless = false;
    int delayMs = 0;
    int times = 1;
    size_t repeat = 1;
  };

  // One rule, as the control route takes it; what is wrong with it.
  std::optional<std::string> add(const nlohmann::json& rule);
  std::optional<Rule> take(const httplib::Request& req);
  void answer(const Rule& rule, httplib::Response& res) const;
  bool sleep(int ms) const;

  const std::string name_;
  const Options options_;
  std::atomic<bool> stopping_ = false;
  std::mutex mu_;  // of the two below
  nlohmann::json requests_ = nlohmann::json::array();
  std::vector<Rule> rules_;
};

}  // namespace tests::platform
