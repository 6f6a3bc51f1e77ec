// The JSON fields of the container-registry configuration records.
#pragma once

#include "operators/deployment/apis/tovra/v1alpha1/common_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"

namespace tovra::deployment::v1alpha1 {

// Both keys are written even when their text is empty.
template <class V>
void fields(V& v, ContainerRegistryMappingRegion& s) {
  v("name", s.name, always);
  v("registry", s.registry, always);
}

template <class V>
void fields(V& v, ContainerRegistryMapping& s) {
  v("match", s.match, always);
  v("regions", s.regions, always);
}

// All three fields are left out when empty, so a default spec is written as {}.
template <class V>
void fields(V& v, ContainerRegistryConfigSpec& s) {
  v("mappings", s.mappings, omitEmpty);
  v("credentials", s.credentials, omitEmpty);
  v("resourceSync", s.resourceSync, omitEmpty);
}

template <class V>
void fields(V& v, ContainerRegistryConfigStatus& s) {
  v("resourceSyncStatus", s.resourceSyncStatus, omitEmpty);
}

// "spec" and "status" are written even when nothing is set in them, because kindFields marks both
// as always present.
template <class V>
void fields(V& v, ContainerRegistryConfig& s) {
  kindFields(v, s);
}

// The list's own metadata goes under "metadata", as an object's does.
template <class V>
void fields(V& v, ContainerRegistryConfigList& s) {
  listFields(v, s);
}

}  // namespace tovra::deployment::v1alpha1
