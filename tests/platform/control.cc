// The control API through which tests steer the platform and read what it got.
#include <httplib.h>

#include "tests/platform/servers.h"

namespace tests::platform {

// The handlers keep a reference to the dispatcher, so it must outlive the server's last request.
// The two helpers are captured by value because they are locals that are gone once this function
// returns.
void addControlRoutes(httplib::Server& server, Dispatcher& dispatcher) {
  auto json = [](httplib::Response& res, const nlohmann::json& j) {
    res.set_content(j.dump(), "application/json");
  };
  auto bad = [](httplib::Response& res, const std::string& why) {
    res.status = 400;
    res.set_content(why + "\n", "text/plain");
  };
  server.Get("/control/requests",
             [&dispatcher, json](const httplib::Request&, httplib::Response& res) {
               json(res, dispatcher.requests());
             });
  server.Delete("/control/requests", [&dispatcher](const httplib::Request&, httplib::Response&) {
    dispatcher.clearRequests();
  });
  server.Post("/control/fail",
              [&dispatcher, bad](const httplib::Request& req, httplib::Response& res) {
                // With exceptions off, malformed JSON yields a discarded value, which is no object
                // either, so the check below answers 400 for both.
                auto rule = nlohmann::json::parse(req.body, nullptr, false);
                if (!rule.is_object()) return bad(res, "the body must be a JSON object");
                // The single rule is wrapped as a fixture with a "failures" list, the form
                // loadFixture takes.
                dispatcher.loadFixture({{"failures", {rule}}});
              });
  server.Delete("/control/fail", [&dispatcher](const httplib::Request&, httplib::Response&) {
    dispatcher.clearFailures();
  });
  server.Post("/control/respond",
              [&dispatcher, bad](const httplib::Request& req, httplib::Response& res) {
                auto entry = nlohmann::json::parse(req.body, nullptr, false);
                if (!entry.is_object() || !entry.contains("method"))
                  return bad(res, "the body must be a JSON object with a method");
                // A reply that the dispatcher refuses comes back to the test as a 400 with the
                // reason, instead of being dropped silently.
                if (auto ok = dispatcher.setCanned(entry["method"].get<std::string>(), entry); !ok)
                  return bad(res, ok.error().text());
              });
}

}  // namespace tests::platform
