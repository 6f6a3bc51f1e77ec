#include "tests/platform/container_registry_harness.h"

#include <httplib.h>

#include "tests/platform/control_client.h"

namespace tests::platform {

base::Result<std::string> registryHost(const Harness& h) {
  httplib::Client client("127.0.0.1", h.ports().http);
  auto res = client.Get("/control/container-registry/host");
  if (!res || res->status != 200) return base::failf("unable to read the registry's host");
  return res->body;
}

base::Result<std::vector<RegistryRequest>> registryRequests(const Harness& h) {
  httplib::Client client("127.0.0.1", h.ports().http);
  auto res = client.Get("/control/container-registry/requests");
  if (!res || res->status != 200) return base::failf("unable to read the registry requests");
  auto all = nlohmann::json::parse(res->body, nullptr, false);
  if (!all.is_array()) return base::failf("unreadable registry requests: {}", res->body);
  std::vector<RegistryRequest> out;
  for (const auto& r : all)
    out.push_back({r.value("method", ""), r.value("path", ""), r.value("query", ""),
                   r.value("params", std::map<std::string, std::string>{}),
                   r.value("authorization", "")});
  return out;
}

base::Result<void> clearRegistryRequests(const Harness& h) {
  httplib::Client client("127.0.0.1", h.ports().http);
  auto res = client.Delete("/control/container-registry/requests");
  if (!res || res->status != 200) return base::failf("unable to clear the registry requests");
  return {};
}

base::Result<void> registryControl(const Harness& h, std::string_view what,
                                   const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", h.ports().http);
  std::string path = "/control/container-registry/" + std::string(what);
  auto res = client.Post(path, body.dump(), "application/json");
  if (!res) return base::failf("POST {}: {}", path, httplib::to_string(res.error()));
  if (res->status != 200) return base::failf("POST {}: {} {}", path, res->status, res->body);
  return {};
}

std::string registryCaFile(const Harness& h) { return h.dir() + "/registry-ca.pem"; }

}  // namespace tests::platform
