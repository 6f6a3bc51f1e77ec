/*
 * Builds the typed client set from a configuration. The factories work on a copy, so the caller's
 * configuration stays as it was, and a failing step ends them with its error. NewForConfig makes
 * the HTTP client and hands it to NewForConfigAndClient, which settles the rate limiter and then
 * builds the typed and the discovery client over that one HTTP client.
 */
#include "operators/deployment/client/clientset/clientset.h"

#include "lib/k8s/ratelimit.h"
#include "lib/k8s/scheme.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"

namespace tovra::deployment::clientset {

namespace scheme {

base::Result<void> AddToScheme(k8s::Scheme& scheme) { return api::AddToScheme(scheme); }

std::shared_ptr<const k8s::Scheme> Scheme() {
  // The initializer runs once even when several threads arrive together, and callers get only a
  // pointer to const.
  static const std::shared_ptr<const k8s::Scheme> scheme = [] {
    auto s = std::make_shared<k8s::Scheme>();
    s->AddStandardKinds({"", "v1"});
    // The kinds are fixed; their registration cannot fail.
    (void)AddToScheme(*s);
    return s;
  }();
  return scheme;
}

}  // namespace scheme

void setConfigDefaults(k8s::Config& config) {
  config.groupVersion = api::SchemeGroupVersion;
  config.apiPath = "/apis";
  config.scheme = scheme::Scheme();
  if (config.userAgent.empty()) config.userAgent = k8s::DefaultUserAgent();
}

base::Result<TovraV1alpha1Client> TovraV1alpha1Client::NewForConfigAndClient(
    const k8s::Config& config, std::shared_ptr<k8s::HTTPClient> http) {
  k8s::Config c = config;
  setConfigDefaults(c);
  auto rest = TRY(k8s::RESTClient::New(c, std::move(http)));
  return TovraV1alpha1Client(std::move(rest));
}

base::Result<Clientset> Clientset::NewForConfig(const k8s::Config& config) {
  k8s::Config c = config;
  // Filled in here already because the HTTP client is made from `c` before setConfigDefaults runs.
  if (c.userAgent.empty()) c.userAgent = k8s::DefaultUserAgent();
  auto http = TRY(k8s::HTTPClient::New(c));
  return NewForConfigAndClient(c, std::move(http));
}

base::Result<Clientset> Clientset::NewForConfigAndClient(const k8s::Config& config,
                                                         std::shared_ptr<k8s::HTTPClient> http) {
  k8s::Config c = config;
  // A positive rate without burst is refused by the REST client below.
  if (!c.rateLimiter && c.qps > 0 && c.burst > 0)
    c.rateLimiter = std::make_shared<k8s::TokenBucket>(c.qps, c.burst);
  // Both clients are built from `c`, so a bucket made above is shared by them. `http` is copied
  // here and moved only at its last use.
  auto tovra = TRY(TovraV1alpha1Client::NewForConfigAndClient(c, http));
  auto discovery = TRY(k8s::DiscoveryClient::New(c, std::move(http)));
  return Clientset(std::move(discovery), std::move(tovra));
}

}  // namespace tovra::deployment::clientset
