#include "tests/platform/regional_harness.h"

#include <httplib.h>

#include <fstream>
#include <sstream>

#include "tests/platform/control_client.h"

namespace tests::platform {

std::optional<std::string> RegionalRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

base::Result<std::vector<RegionalRequest>> regionalRequests(const Harness& h) {
  httplib::Client client("127.0.0.1", h.ports().http);
  auto res = client.Get("/control/regional/requests");
  if (!res || res->status != 200) return base::failf("unable to read the regional requests");
  auto all = nlohmann::json::parse(res->body, nullptr, false);
  if (!all.is_array()) return base::failf("unreadable regional requests: {}", res->body);
  std::vector<RegionalRequest> out;
  for (const auto& r : all) {
    RegionalRequest rec{r.value("transport", ""),
                        r.value("method", ""),
                        r.value("path", ""),
                        r.value("query", ""),
                        {},
                        r.value("body", "")};
    for (const auto& kv : r["headers"]) rec.headers.emplace_back(kv[0], kv[1]);
    out.push_back(std::move(rec));
  }
  return out;
}

namespace {

base::Result<void> remove(const Harness& h, const std::string& path) {
  httplib::Client client("127.0.0.1", h.ports().http);
  auto res = client.Delete(path);
  if (!res || res->status != 200) return base::failf("DELETE {} failed", path);
  return {};
}

}  // namespace

base::Result<void> clearRegionalRequests(const Harness& h) {
  return remove(h, "/control/regional/requests");
}

base::Result<void> clearRegionalFailures(const Harness& h) {
  return remove(h, "/control/regional/fail");
}

base::Result<void> regionalControl(const Harness& h, std::string_view what,
                                   const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", h.ports().http);
  std::string path = "/control/regional/" + std::string(what);
  auto res = client.Post(path, body.dump(), "application/json");
  if (!res) return base::failf("POST {}: {}", path, httplib::to_string(res.error()));
  if (res->status != 200) return base::failf("POST {}: {} {}", path, res->status, res->body);
  return {};
}

std::string regionalCa(const Harness& h) {
  std::ifstream in(h.dir() + "/regional-ca.pem");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tests::platform
