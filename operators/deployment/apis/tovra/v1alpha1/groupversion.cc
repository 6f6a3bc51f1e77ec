/*
 * Ties each resource class to its kind name and enters the pairs in a scheme. AddToScheme runs the
 * builder kept by SchemeBuilder, whose functions look up their names in Kinds by position. The
 * builder and the hexadecimal pattern are made on the first call and shared by later callers.
 */
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"

#include <re2/re2.h>

#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace tovra::deployment::v1alpha1 {
namespace {

// One kind and its list kind, with the request options and watch event the clients need.
template <class K, class L>
k8s::SchemeBuilder::Func registration(std::size_t i) {
  // Captures the index by value, because the function runs after registration has returned.
  return [i](k8s::Scheme& scheme) -> base::Result<void> {
    TRY(scheme.AddKnownType<K>(GroupVersion, Kinds[i].kind));
    TRY(scheme.AddKnownType<L>(GroupVersion, Kinds[i].listKind));
    // Runs once for each of the eight kinds on the same group version, so repeating it must be
    // harmless.
    scheme.AddStandardKinds(GroupVersion);
    return {};
  };
}

}  // namespace

const k8s::SchemeBuilder& SchemeBuilder() {
  // Each index must be the row of Kinds that names the same class: 4 gives "TovraService" and
  // "TovraServiceList". The compiler does not notice a mismatch, which would register a class
  // under another kind's name.
  static const k8s::SchemeBuilder builder(
      GroupVersion, {
                        registration<ContainerRegistryConfig, ContainerRegistryConfigList>(0),
                        registration<TovraObservability, TovraObservabilityList>(1),
                        registration<TovraRoute, TovraRouteList>(2),
                        registration<TovraSecret, TovraSecretList>(3),
                        registration<TovraService, TovraServiceList>(4),
                        registration<TovraServiceTombstone, TovraServiceTombstoneList>(5),
                        registration<TovraStore, TovraStoreList>(6),
                        registration<TovraStoreTombstone, TovraStoreTombstoneList>(7),
                    });
  return builder;
}

base::Result<void> AddToScheme(k8s::Scheme& scheme) { return SchemeBuilder().AddToScheme(scheme); }

const re2::RE2& hexEncoded() {
  static const re2::RE2 re("^[0-9a-fA-F]*$");
  return re;
}

}  // namespace tovra::deployment::v1alpha1
