// The API group and version of the deployment resource model, its kinds, and their
// registration in a resource-type registry.
#pragma once

#include <array>
#include <string_view>

#include "lib/base/error.h"
#include "lib/k8s/meta.h"
#include "lib/k8s/scheme.h"

namespace re2 {
class RE2;
}

namespace tovra::deployment::v1alpha1 {

inline constexpr std::string_view Group = "tovra.io";
inline constexpr std::string_view Version = "v1alpha1";

inline const k8s::GroupVersion GroupVersion{std::string(Group), std::string(Version)};
// What the typed clientset reads; the same pair.
inline const k8s::GroupVersion SchemeGroupVersion = GroupVersion;

struct KindInfo {
  std::string_view kind{};
  std::string_view listKind{};
  std::string_view plural{};  // the REST path segment; empty when the kind has none
  bool namespaced{};
  bool syncable{};
};

// The eight kinds, in the order they are registered.
inline constexpr std::array<KindInfo, 8> Kinds{{
    {"ContainerRegistryConfig", "ContainerRegistryConfigList", "containerregistryconfigs", true,
     true},
    {"TovraObservability", "TovraObservabilityList", "tovraobservabilities", true, true},
    {"TovraRoute", "TovraRouteList", "tovraroutes", true, true},
    {"TovraSecret", "TovraSecretList", "tovrasecrets", true, true},
    {"TovraService", "TovraServiceList", "tovraservices", true, true},
    {"TovraServiceTombstone", "TovraServiceTombstoneList", "tovraservicetombstones", false, false},
    {"TovraStore", "TovraStoreList", "tovrastores", true, false},
    {"TovraStoreTombstone", "TovraStoreTombstoneList", "", false, false},
}};

// Labels and annotations the commands write or look for.
inline constexpr std::string_view PartOfLabel = "app.kubernetes.io/part-of";
inline constexpr std::string_view RuntimeAnnotation = "tovra.io/runtime";  // "embedded"
inline constexpr std::string_view GeneratedForLabel = "tovra.io/generated-for";
inline constexpr std::string_view DefaultStoreAnnotation = "tovra.io/default-store";  // "true"
inline constexpr std::string_view ServiceLabel = "tovra.io/service";

// The registration functions of the eight kinds, in the order above, bound to GroupVersion.
const k8s::SchemeBuilder& SchemeBuilder();

// Registers the eight kinds and their list kinds, with the standard request-option kinds and
// watch event, in `scheme`. Registering them again on the same scheme is accepted.
base::Result<void> AddToScheme(k8s::Scheme& scheme);

// "^[0-9a-fA-F]*$": text made only of hexadecimal digits, the empty text included.
const re2::RE2& hexEncoded();

}  // namespace tovra::deployment::v1alpha1
