/*
 * Records the requests a fake gets and applies injected rules to them. A handler calls intercept
 * first, which stores the request, takes a copy of the first matching rule and then delays,
 * answers or lets the handler go on. Rules from the fixture and from the control route pass the
 * same checks before they are stored. The mutex covers the record and the rules but is not held
 * while a delay or a body runs; delays and endless bodies poll an atomic flag to end on a stop.
 */
#include "tests/platform/http_fake.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/strings/strings.h"

namespace tests::platform {

using json = nlohmann::json;
using namespace std::chrono_literals;

HTTPFake::HTTPFake(std::string name) : HTTPFake(std::move(name), Options()) {}

HTTPFake::HTTPFake(std::string name, Options options)
    : name_(std::move(name)), options_(std::move(options)) {}

bool HTTPFake::intercept(const httplib::Request& req, httplib::Response& res,
                         std::string_view transport) {
  json headers = json::array();
  for (const auto& [k, v] : req.headers) {
    std::string key = strings::ToLower(k);
    // What the server library adds of the connection is not what the client sent.
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port")
      continue;
    headers.push_back({key, v});
  }
  json params = json::object();
  for (const auto& [k, v] : req.params) params[k] = v;
  auto q = req.target.find('?');
  {
    std::lock_guard lock(mu_);
    requests_.push_back({{"transport", transport},
                         {"method", req.method},
                         {"path", req.path},
                         {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
                         {"params", params},
                         {"headers", headers},
                         {"body", req.body}});
  }
  std::optional<Rule> rule = take(req);
  if (!rule) return false;
  // A delay cut short by the stop counts as answered, so the handler does no more work. Status 0
  // only delays and then passes the request on.
  if (rule->delayMs > 0 && !sleep(rule->delayMs)) return true;
  if (rule->status == 0) return false;
  answer(*rule, res);
  return true;
}

std::optional<HTTPFake::Rule> HTTPFake::take(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    if (!it->path.empty() && it->path != req.path) continue;
    if (!it->pathPrefix.empty() && !req.path.starts_with(it->pathPrefix)) continue;
    Rule rule = *it;
    // With times 2 the first match leaves 1 and the second reaches 0 and erases the rule; times 0
    // is not counted down and stays. The copy above is made first because erasing invalidates
    // `it`.
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return rule;
  }
  return std::nullopt;
}

void HTTPFake::answer(const Rule& rule, httplib::Response& res) const {
  res.status = rule.status;
  std::string type = rule.contentType.empty() ? options_.contentType : rule.contentType;
  // Chunks win over an endless body, and that over a plain one; only the plain one uses `repeat`.
  if (rule.chunks) {
    res.set_chunked_content_provider(
        type, [chunks = *rule.chunks, cut = rule.cut](size_t, httplib::DataSink& sink) {
          for (const std::string& c : chunks) {
            sink.write(c.data(), c.size());
            std::this_thread::sleep_for(5ms);  // so that each arrives as a chunk of its own
          }
          // Returning false without done drops the connection with the chunked body unended, which
          // is what `cut` asks for.
          if (cut) return false;
          sink.done();
          return true;
        });
    return;
  }
  if (rule.endless) {
    res.set_chunked_content_provider(type,
                                     [this, body = rule.body](size_t, httplib::DataSink& sink) {
                                       return !stopping_ && sink.write(body->data(), body->size());
                                     });
    return;
  }
  if (rule.body->empty()) return res.set_content("", type);
  // A repeated body goes out in pieces of whole copies, each from where the last write ended.
  std::shared_ptr<const std::string> piece = rule.body;
  if (rule.repeat > 1) {
    auto copies = std::make_shared<std::string>();
    // Copies are added until 64 KiB is reached: 10 bytes repeated 10000 times make a piece of 6554
    // copies, 65540 bytes. Once that is sent, the next write starts at 65540 % 10 = 0 and sends
    // the remaining 34460.
    for (size_t n = 0; n < rule.repeat && copies->size() < (64 << 10); ++n) *copies += *rule.body;
    piece = std::move(copies);
  }
  res.set_content_provider(
      rule.body->size() * rule.repeat, type,
      [piece, size = rule.body->size()](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t at = offset % size;
        return sink.write(piece->data() + at, std::min(length, piece->size() - at));
      });
}

// False when the fake stops first.
bool HTTPFake::sleep(int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_) return false;
    // Short steps let a stop be noticed within about 20 ms; a delay of 50 sleeps 20, 20 and then
    // about 10.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        20ms, until - std::chrono::steady_clock::now()));
  }
  return true;
}

// The rule is stored last, so a refused one leaves the list as it was.
std::optional<std::string> HTTPFake::add(const json& j) {
  if (!j.is_object()) return "the body must be a JSON object";
  Rule r;
  try {
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.pathPrefix = j.value("pathPrefix", "");
    r.status = j.value("status", 0);
    std::string body = j.value("body", "");
    if (body.empty() && r.status >= 400 && options_.errorBody)
      body = options_.errorBody(r.status, j);
    r.body = std::make_shared<const std::string>(std::move(body));
    r.contentType = j.value("contentType", "");
    if (j.contains("chunks")) r.chunks = j["chunks"].get<std::vector<std::string>>();
    r.cut = j.value("cut", false);
    r.endless = j.value("endless", false);
    // Checked after errorBody had its chance, so an endless error with no body of its own may
    // pass.
    if (r.endless && r.body->empty()) return "an endless body must not be empty";
    r.delayMs = j.value("delayMs", 0);
    r.times = j.value("times", 1);
    // Read as a signed int so that -1 is refused here instead of turning into a huge size_t.
    int repeat = j.value("repeat", 1);
    if (repeat < 1) return "repeat must be 1 or more";
    r.repeat = static_cast<size_t>(repeat);
  } catch (const json::exception& e) {
    return e.what();
  }
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(r));
  return std::nullopt;
}

// Stops at the first bad rule; those before it stay in force.
std::optional<std::string> HTTPFake::load(const json& section) {
  for (const json& rule : section.value("failures", json::array()))
    if (auto bad = add(rule)) return name_ + " failures: " + *bad;
  return std::nullopt;
}

void HTTPFake::addControlRoutes(httplib::Server& control) {
  const std::string base = "/control/" + name_;
  control.Get(base + "/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.set_content(requests_.dump(), "application/json");
  });
  control.Delete(base + "/requests", [this](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(mu_);
    requests_ = json::array();
  });
  control.Post(base + "/fail", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto bad = add(json::parse(req.body, nullptr, false))) {
      res.status = 400;
      res.set_content(*bad + "\n", "text/plain");
    }
  });
  // A request that has already taken its copy of a rule still finishes with it.
  control.Delete(base + "/fail", [this](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(mu_);
    rules_.clear();
  });
}

}  // namespace tests::platform
