#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

#include "operators/deployment/apis/tovra/v1alpha1/tombstone_fields.h"

namespace v1 = tovra::deployment::v1alpha1;
K8S_JSON_CODEC(v1::TovraServiceTombstone)
K8S_JSON_CODEC(v1::TovraServiceTombstoneList)
K8S_JSON_CODEC(v1::TovraServiceTombstoneSpec)
K8S_JSON_CODEC(v1::TovraServiceTombstoneStore)
K8S_JSON_CODEC(v1::TovraStoreTombstone)
K8S_JSON_CODEC(v1::TovraStoreTombstoneList)
K8S_JSON_CODEC(v1::TovraStoreTombstoneSpec)
K8S_JSON_CODEC(v1::TovraTombstoneStoreSpec)
