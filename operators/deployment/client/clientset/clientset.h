// The typed client set of the deployment resource model: one client per kind (container
// registry configurations, observability settings, routes, secrets, services and stores, each
// bound to a namespace, and the service tombstones, kept cluster-wide), each with get, list,
// watch, create, update, update of the status, delete, delete of a collection and patch.
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/k8s/clientset.h"
#include "lib/k8s/config.h"
#include "lib/k8s/resource.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace tovra::deployment::clientset {

namespace scheme {
// The registry of the typed clients: the platform's kinds, and the standard option kinds
// under the core version "v1". Made on first use and only read afterwards.
std::shared_ptr<const k8s::Scheme> Scheme();
// Registers the platform's kinds in `scheme`.
base::Result<void> AddToScheme(k8s::Scheme& scheme);
}  // namespace scheme

namespace api = tovra::deployment::v1alpha1;

using ContainerRegistryConfigInterface =
    k8s::ResourceClient<api::ContainerRegistryConfig, api::ContainerRegistryConfigList>;
using TovraObservabilityInterface =
    k8s::ResourceClient<api::TovraObservability, api::TovraObservabilityList>;
using TovraRouteInterface = k8s::ResourceClient<api::TovraRoute, api::TovraRouteList>;
using TovraSecretInterface = k8s::ResourceClient<api::TovraSecret, api::TovraSecretList>;
using TovraServiceInterface = k8s::ResourceClient<api::TovraService, api::TovraServiceList>;
using TovraStoreInterface = k8s::ResourceClient<api::TovraStore, api::TovraStoreList>;
using TovraServiceTombstoneInterface =
    k8s::ResourceClient<api::TovraServiceTombstone, api::TovraServiceTombstoneList>;

// Fills a configuration for the platform's group version: the group version, the API path
// "/apis", the scheme, and the default user agent when none is set.
void setConfigDefaults(k8s::Config& config);

class TovraV1alpha1Client {
 public:
  // A client without REST client, whose views answer every operation with an error.
  TovraV1alpha1Client() = default;
  static base::Result<TovraV1alpha1Client> NewForConfigAndClient(
      const k8s::Config& config, std::shared_ptr<k8s::HTTPClient> http);

  ContainerRegistryConfigInterface ContainerRegistryConfigs(std::string ns) const {
    return {rest_, std::move(ns), "containerregistryconfigs"};
  }
  TovraObservabilityInterface TovraObservabilities(std::string ns) const {
    return {rest_, std::move(ns), "tovraobservabilities"};
  }
  TovraRouteInterface TovraRoutes(std::string ns) const {
    return {rest_, std::move(ns), "tovraroutes"};
  }
  TovraSecretInterface TovraSecrets(std::string ns) const {
    return {rest_, std::move(ns), "tovrasecrets"};
  }
  TovraServiceInterface TovraServices(std::string ns) const {
    return {rest_, std::move(ns), "tovraservices"};
  }
  TovraStoreInterface TovraStores(std::string ns) const {
    return {rest_, std::move(ns), "tovrastores"};
  }
  TovraServiceTombstoneInterface TovraServiceTombstones() const {
    return {rest_, "", "tovraservicetombstones"};
  }
  const std::shared_ptr<const k8s::RESTClient>& RESTClient() const { return rest_; }

 private:
  explicit TovraV1alpha1Client(std::shared_ptr<const k8s::RESTClient> rest)
      : rest_(std::move(rest)) {}
  std::shared_ptr<const k8s::RESTClient> rest_;
};

class Clientset {
 public:
  // Sets the default user agent when the configuration has none and builds the HTTP client.
  static base::Result<Clientset> NewForConfig(const k8s::Config& config);
  // With a positive rate and no limiter the configuration's rate and burst make one token
  // bucket shared by the whole set; with a rate of 0 each REST client paces itself at the
  // default rate.
  static base::Result<Clientset> NewForConfigAndClient(const k8s::Config& config,
                                                       std::shared_ptr<k8s::HTTPClient> http);

  const TovraV1alpha1Client& TovraV1alpha1() const { return tovraV1alpha1_; }
  const k8s::DiscoveryClient& Discovery() const { return discovery_; }

 private:
  Clientset(k8s::DiscoveryClient discovery, TovraV1alpha1Client tovra)
      : discovery_(std::move(discovery)), tovraV1alpha1_(std::move(tovra)) {}
  k8s::DiscoveryClient discovery_;
  TovraV1alpha1Client tovraV1alpha1_;
};

}  // namespace tovra::deployment::clientset
