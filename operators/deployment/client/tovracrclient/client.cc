/*
 * Builds the custom-resource client in two steps: one function makes an HTTP client from the
 * configuration, the other registers the types and binds a REST client to that connection.
 */
#include "operators/deployment/client/tovracrclient/client.h"

#include "lib/k8s/scheme.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"

namespace tovra::deployment::tovracrclient {

base::Result<TovraClient> NewTovraClientForConfig(const k8s::Config& config) {
  return NewTovraClientForConfigAndClient(config, TRY(k8s::HTTPClient::New(config)));
}

base::Result<TovraClient> NewTovraClientForConfigAndClient(const k8s::Config& config,
                                                           std::shared_ptr<k8s::HTTPClient> http) {
  auto scheme = std::make_shared<k8s::Scheme>();
  // A failed registration returns here, before a REST client is made.
  TRY(api::AddToScheme(*scheme));
  scheme->AddStandardKinds(api::GroupVersion);
  k8s::Config c = config;
  // These replace whatever the caller had set.
  c.groupVersion = api::GroupVersion;
  c.contentType = "application/json";
  c.apiPath = "/apis";
  c.scheme = std::move(scheme);
  auto rest = TRY(k8s::RESTClient::New(c, std::move(http)));
  return TovraClient(std::move(rest));
}

}  // namespace tovra::deployment::tovracrclient
