/*
 * Lists the secret and store records that get a JSON codec, with their fields taken from
 * secret_fields.h; the v1 alias keeps the macro arguments short at global scope.
 */
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"

#include "operators/deployment/apis/tovra/v1alpha1/secret_fields.h"

namespace v1 = tovra::deployment::v1alpha1;
K8S_JSON_CODEC(v1::TovraSecret)
K8S_JSON_CODEC(v1::TovraSecretList)
K8S_JSON_CODEC(v1::TovraSecretSpec)
K8S_JSON_CODEC(v1::TovraSecretStatus)
K8S_JSON_CODEC(v1::TovraStore)
K8S_JSON_CODEC(v1::TovraStoreList)
K8S_JSON_CODEC(v1::TovraStoreSpec)
K8S_JSON_CODEC(v1::PostgresStore)
K8S_JSON_CODEC(v1::PostgresCredentials)
K8S_JSON_CODEC(v1::PostgresSSL)
K8S_JSON_CODEC(v1::TovraStoreStatus)
