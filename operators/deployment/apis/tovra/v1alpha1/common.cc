/*
 * Gives the five shared records their JSON codecs, built on the field lists that common_fields.h
 * supplies.
 */
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

#include "operators/deployment/apis/tovra/v1alpha1/common_fields.h"

namespace v1 = tovra::deployment::v1alpha1;
K8S_JSON_CODEC(v1::ResourceSync)
K8S_JSON_CODEC(v1::ResourceSyncStatus)
K8S_JSON_CODEC(v1::RegionSyncStatus)
K8S_JSON_CODEC(v1::TovraCondition)
K8S_JSON_CODEC(v1::GoogleCloudSQLPostgresStore)
