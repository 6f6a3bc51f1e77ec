#include "operators/deployment/client/tovracrclient/client.h"

#include "lib/k8s/scheme.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"

namespace tovra::deployment::tovracrclient {

base::Result<TovraClient> NewTovraClientForConfig(const k8s::Config& config) {
  auto scheme = std::make_shared<k8s::Scheme>();
  TRY(api::AddToScheme(*scheme));
  scheme->AddStandardKinds(api::GroupVersion);
  k8s::Config c = config;
  c.groupVersion = api::GroupVersion;
  c.contentType = "application/json";
  c.apiPath = "/apis";
  c.scheme = std::move(scheme);
  auto rest = TRY(k8s::RESTClient::New(c));
  return TovraClient(std::move(rest));
}

}  // namespace tovra::deployment::tovracrclient
