/*
 * Gives tests the registry's addresses and CA path: registryHost asks the running platform through
 * its HTTP control port on each call, and docsURL builds on that answer or passes on its error.
 */
#include "tests/platform/container_registry_harness.h"

#include "tests/platform/control_client.h"

namespace tests::platform {

base::Result<std::string> registryHost(const Harness& h) {
  httplib::Client client = controlClient(h.ports().http);
  auto res = client.Get("/control/container-registry/host");
  if (!res || res->status != 200) return base::failf("unable to read the registry's host");
  return res->body;
}

base::Result<std::string> docsURL(const Harness& h) {
  return "https://" + TRY(registryHost(h)) + "/docs";
}

std::string registryCAFile(const Harness& h) { return h.dir() + "/registry-ca.pem"; }

}  // namespace tests::platform
