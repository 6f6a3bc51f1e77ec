/*
 * Gives the registry configuration, its list and their nested records JSON codecs, built on the
 * field lists in containerregistry_fields.h.
 */
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"

#include "operators/deployment/apis/tovra/v1alpha1/containerregistry_fields.h"

namespace v1 = tovra::deployment::v1alpha1;
K8S_JSON_CODEC(v1::ContainerRegistryConfig)
K8S_JSON_CODEC(v1::ContainerRegistryConfigList)
K8S_JSON_CODEC(v1::ContainerRegistryConfigSpec)
K8S_JSON_CODEC(v1::ContainerRegistryMapping)
K8S_JSON_CODEC(v1::ContainerRegistryMappingRegion)
K8S_JSON_CODEC(v1::ContainerRegistryConfigStatus)
