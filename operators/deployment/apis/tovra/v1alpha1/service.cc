/*
 * Lists the service records that get a JSON codec, from the top-level kind down to its nested
 * parts, with their fields taken from service_fields.h. The alias stands at global scope because
 * the macro calls do, outside the namespace of the records.
 */
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

#include "operators/deployment/apis/tovra/v1alpha1/service_fields.h"

namespace v1 = tovra::deployment::v1alpha1;
K8S_JSON_CODEC(v1::TovraService)
K8S_JSON_CODEC(v1::TovraServiceList)
K8S_JSON_CODEC(v1::TovraServiceSpec)
K8S_JSON_CODEC(v1::TovraContainer)
K8S_JSON_CODEC(v1::TovraEnvVar)
K8S_JSON_CODEC(v1::TovraEnvVarSource)
K8S_JSON_CODEC(v1::TovraVolumeMount)
K8S_JSON_CODEC(v1::TovraSecretVolumeSource)
K8S_JSON_CODEC(v1::TovraKeyToPath)
K8S_JSON_CODEC(v1::TovraServiceStoreConfig)
K8S_JSON_CODEC(v1::TovraServiceJWTConfig)
K8S_JSON_CODEC(v1::TovraServiceJWTKey)
K8S_JSON_CODEC(v1::Resources)
K8S_JSON_CODEC(v1::Autoscaling)
K8S_JSON_CODEC(v1::TovraServiceTelemetry)
K8S_JSON_CODEC(v1::TovraServiceTracing)
K8S_JSON_CODEC(v1::TovraServiceReplication)
K8S_JSON_CODEC(v1::ReplicatedRead)
K8S_JSON_CODEC(v1::TovraServiceStatus)
K8S_JSON_CODEC(v1::TovraServiceStoreStatus)
