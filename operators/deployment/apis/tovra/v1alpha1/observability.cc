/*
 * Gives the observability kind, its list and their nested records a JSON codec apiece, built on
 * the fields() overloads of the included header. Keeping this in one source file lets other code
 * use the types without including those templates.
 */
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"

#include "operators/deployment/apis/tovra/v1alpha1/observability_fields.h"

namespace v1 = tovra::deployment::v1alpha1;
// These lines stand outside the namespace, so the types are named through the v1 alias.
K8S_JSON_CODEC(v1::TovraObservability)
K8S_JSON_CODEC(v1::TovraObservabilityList)
K8S_JSON_CODEC(v1::TovraObservabilitySpec)
K8S_JSON_CODEC(v1::TovraObservabilityGlobal)
K8S_JSON_CODEC(v1::TovraObservabilityMetrics)
K8S_JSON_CODEC(v1::TovraObservabilityTraces)
K8S_JSON_CODEC(v1::TovraObservabilityLogs)
K8S_JSON_CODEC(v1::TovraConsole)
K8S_JSON_CODEC(v1::Otlp)
K8S_JSON_CODEC(v1::PrometheusWrite)
K8S_JSON_CODEC(v1::SplunkHec)
K8S_JSON_CODEC(v1::GoogleCloud)
K8S_JSON_CODEC(v1::TLSObservability)
K8S_JSON_CODEC(v1::Header)
K8S_JSON_CODEC(v1::ValueFrom)
K8S_JSON_CODEC(v1::TovraTracesSampling)
K8S_JSON_CODEC(v1::TovraProbabilistic)
K8S_JSON_CODEC(v1::TovraHeapDumpExtension)
K8S_JSON_CODEC(v1::AWS)
K8S_JSON_CODEC(v1::CredentialSecretReference)
K8S_JSON_CODEC(v1::TovraObservabilityStatus)
