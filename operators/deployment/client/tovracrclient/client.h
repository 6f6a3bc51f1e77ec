// The custom-resource client of services and stores (kept per project namespace) and of
// service tombstones (kept cluster-wide): five operations per kind, over a type registry of
// its own. Reads and writes send no options besides list and delete options.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/k8s/config.h"
#include "lib/k8s/context.h"
#include "lib/k8s/options.h"
#include "lib/k8s/resource.h"
#include "lib/k8s/transport.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace tovra::deployment::tovracrclient {

namespace api = tovra::deployment::v1alpha1;

// The five operations on one kind T (list kind L).
template <class T, class L>
class View {
 public:
  View(std::shared_ptr<const k8s::RESTClient> client, std::string ns, std::string plural)
      : r_(std::move(client), std::move(ns), std::move(plural)) {}

  base::Result<T> Create(const k8s::Context& ctx, const T& obj) const {
    return r_.Create(ctx, obj);
  }
  base::Result<void> Delete(const k8s::Context& ctx, std::string_view name,
                            const k8s::DeleteOptions& opts = {}) const {
    return r_.Delete(ctx, name, opts);
  }
  base::Result<T> Get(const k8s::Context& ctx, std::string_view name) const {
    return r_.Get(ctx, name);
  }
  base::Result<L> List(const k8s::Context& ctx, const k8s::ListOptions& opts = {}) const {
    return r_.List(ctx, opts);
  }
  // To the record's own name.
  base::Result<T> Update(const k8s::Context& ctx, const T& obj) const {
    return r_.Update(ctx, obj);
  }

 private:
  k8s::ResourceClient<T, L> r_;
};

using TovraServicesClientInterface = View<api::TovraService, api::TovraServiceList>;
using TovraStoresClientInterface = View<api::TovraStore, api::TovraStoreList>;
using TovraServiceTombstonesClientInterface =
    View<api::TovraServiceTombstone, api::TovraServiceTombstoneList>;

class TovraClient {
 public:
  TovraServicesClientInterface TovraServices(std::string ns) const {
    return {rest_, std::move(ns), "tovraservices"};
  }
  TovraStoresClientInterface TovraStores(std::string ns) const {
    return {rest_, std::move(ns), "tovrastores"};
  }
  TovraServiceTombstonesClientInterface TovraServiceTombstones() const {
    return {rest_, "", "tovraservicetombstones"};
  }
  const std::shared_ptr<const k8s::RESTClient>& RESTClient() const { return rest_; }

 private:
  friend base::Result<TovraClient> NewTovraClientForConfigAndClient(
      const k8s::Config& config, std::shared_ptr<k8s::HTTPClient> http);
  explicit TovraClient(std::shared_ptr<const k8s::RESTClient> rest) : rest_(std::move(rest)) {}
  std::shared_ptr<const k8s::RESTClient> rest_;
};

// A client over a copy of `config` set for the platform's group version, with a registry of
// its own; the user agent and the rest stay as the caller set them. Errors of registration and
// of the REST client are returned unchanged.
base::Result<TovraClient> NewTovraClientForConfig(const k8s::Config& config);
// The same over the given HTTP client, which other clients of the same configuration may share.
base::Result<TovraClient> NewTovraClientForConfigAndClient(const k8s::Config& config,
                                                           std::shared_ptr<k8s::HTTPClient> http);

}  // namespace tovra::deployment::tovracrclient
