/*
 * Applies the JSON codec macro to the twelve route records; the field lists the codecs need come
 * from route_fields.h, so a new record needs an entry in both.
 */
#include "operators/deployment/apis/tovra/v1alpha1/route.h"

#include "operators/deployment/apis/tovra/v1alpha1/route_fields.h"

namespace v1 = tovra::deployment::v1alpha1;
K8S_JSON_CODEC(v1::TovraRoute)
K8S_JSON_CODEC(v1::TovraRouteList)
K8S_JSON_CODEC(v1::TovraRouteSpec)
K8S_JSON_CODEC(v1::HTTPRoute)
K8S_JSON_CODEC(v1::HTTPRouteDestination)
K8S_JSON_CODEC(v1::HTTPCorsPolicy)
K8S_JSON_CODEC(v1::RouteTLS)
K8S_JSON_CODEC(v1::Validation)
K8S_JSON_CODEC(v1::ClientCertificate)
K8S_JSON_CODEC(v1::SubjectMatch)
K8S_JSON_CODEC(v1::HTTPBasic)
K8S_JSON_CODEC(v1::TovraRouteStatus)
