// Fuzzes the JSON readers of the resources and the validators behind them. Any input must give
// a value or an error, and a value must settle after one write and read: writing what was read
// back gives the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/k8s/json.h"
#include "lib/k8s/scheme.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace v1 = tovra::deployment::v1alpha1;

namespace {

template <class T>
void settles(std::string_view text, const k8s::DecodeOptions& options) {
  auto v = k8s::fromJSON<T>(text, options);
  if (!v) return;
  if constexpr (requires { v->Validate(); }) (void)v->Validate();
  // A present zero time or empty list is written as null or left out and reads back absent, so
  // the second write is the fixed point.
  std::string first = k8s::toJSON(*v);
  auto again = k8s::fromJSON<T>(first, options);
  if (!again) std::abort();
  std::string second = k8s::toJSON(*again);
  auto third = k8s::fromJSON<T>(second, options);
  if (!third || k8s::toJSON(*third) != second) std::abort();
}

template <class... T>
void allSettle(std::string_view text, const k8s::DecodeOptions& options) {
  (settles<T>(text, options), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {false, true})
    allSettle<v1::TovraService, v1::TovraServiceList, v1::TovraRoute, v1::TovraSecret,
              v1::TovraStore, v1::TovraObservability, v1::ContainerRegistryConfig,
              v1::TovraServiceTombstone, v1::TovraStoreTombstone, v1::TovraRouteSpec,
              v1::TovraObservabilitySpec>(text, {.strict = strict});
  static const k8s::Scheme scheme = [] {
    k8s::Scheme s;
    (void)v1::AddToScheme(s);
    return s;
  }();
  if (auto obj = scheme.Decode(text)) (void)scheme.Encode(**obj);
  return 0;
}
