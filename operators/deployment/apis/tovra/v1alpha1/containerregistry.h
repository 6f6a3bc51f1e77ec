// ContainerRegistryConfig: which registry serves which images in each region, and which
// secrets hold the container engine's pull credentials. One object per project, "default".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/k8s/meta.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

namespace tovra::deployment::v1alpha1 {

struct ContainerRegistryMappingRegion {
  std::string name{};
  std::string registry{};
  bool operator==(const ContainerRegistryMappingRegion&) const = default;
};

// Equality compares the regions in order, so the same entries in another order count as a change.
struct ContainerRegistryMapping {
  std::string match{};
  // Optional, so that a list never made stays apart from an empty one.
  std::optional<std::vector<ContainerRegistryMappingRegion>> regions{};
  bool operator==(const ContainerRegistryMapping&) const = default;
};

struct ContainerRegistryConfigSpec {
  // A plain vector, unlike the regions above: absent and empty are the same here, and neither is
  // written to JSON.
  std::vector<ContainerRegistryMapping> mappings{};
  // Secrets of type "kubernetes.io/dockerconfigjson".
  std::vector<k8s::LocalObjectReference> credentials{};
  // Without this record the configuration counts as not regional.
  std::optional<ResourceSync> resourceSync{};
  bool operator==(const ContainerRegistryConfigSpec&) const = default;
};

struct ContainerRegistryConfigStatus {
  std::optional<ResourceSyncStatus> resourceSyncStatus{};
  bool operator==(const ContainerRegistryConfigStatus&) const = default;
};

// SyncableKind and kindFields reach these members by name, so renaming one breaks the build.
class ContainerRegistryConfig final : public SyncableKind<ContainerRegistryConfig> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ObjectMeta objectMeta{};
  ContainerRegistryConfigSpec spec{};
  ContainerRegistryConfigStatus status{};
};

class ContainerRegistryConfigList final : public k8s::ListKind<ContainerRegistryConfigList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  // No value means the list was never made, which differs from a list with no items.
  std::optional<std::vector<ContainerRegistryConfig>> items{};
};

}  // namespace tovra::deployment::v1alpha1
