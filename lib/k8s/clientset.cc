/*
 * Builds the REST clients for the core group, the apps group and discovery from one configuration,
 * and opens pod logs as a stream. Each client gets its own copy of the configuration with path and
 * group version set, so the caller's stays unchanged. The first step that fails ends the build
 * with its error, and no partial set is returned.
 */
#include "lib/k8s/clientset.h"

#include "lib/k8s/scheme.h"

namespace k8s {

// The static local is initialised once even under concurrent first calls; later callers share the
// same const scheme.
std::shared_ptr<const Scheme> CoreScheme() {
  static const std::shared_ptr<const Scheme> scheme = [] {
    auto s = std::make_shared<Scheme>();
    // The records are fixed; registering them cannot fail.
    (void)AddCoreToScheme(*s);
    return s;
  }();
  return scheme;
}

base::Result<std::unique_ptr<BodyStream>> PodClient::GetLogs(const Context& ctx,
                                                             std::string_view name,
                                                             const PodLogOptions& opts) const {
  if (!restClient()) return base::failf("no REST client for pods");
  return restClient()
      ->Get()
      .Namespace(Namespace())
      .Resource("pods")
      .Name(name)
      .SubResource("log")
      .Params(toQuery(opts))
      .Stream(ctx);
}

base::Result<DiscoveryClient> DiscoveryClient::New(const Config& config,
                                                   std::shared_ptr<HTTPClient> http) {
  // Path and group version are cleared whatever the caller had set, so a configuration already
  // used for one group serves here too.
  Config c = config;
  c.apiPath = "";
  c.groupVersion = {};
  auto rest = TRY(k8s::RESTClient::New(c, std::move(http)));
  return DiscoveryClient(std::move(rest));
}

base::Result<Clientset> Clientset::NewForConfig(const Config& config) {
  return NewForConfigAndClient(config, TRY(HTTPClient::New(config)));
}

base::Result<Clientset> Clientset::NewForConfigAndClient(const Config& config,
                                                         std::shared_ptr<HTTPClient> http) {
  Config core = config;
  core.apiPath = "/api";
  core.groupVersion = k8s::CoreV1;
  core.scheme = CoreScheme();
  Config apps = config;
  apps.apiPath = "/apis";
  apps.groupVersion = k8s::AppsV1;
  apps.scheme = CoreScheme();
  // `http` is passed without std::move because the calls below still need it.
  auto coreRest = TRY(RESTClient::New(core, http));
  auto appsRest = TRY(RESTClient::New(apps, http));
  auto discovery = TRY(DiscoveryClient::New(config, http));
  return Clientset(CoreV1Client(std::move(coreRest)), AppsV1Client(std::move(appsRest)),
                   std::move(discovery));
}

}  // namespace k8s
