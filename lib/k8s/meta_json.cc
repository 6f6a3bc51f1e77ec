/*
 * Applies the JSON codec macro once to each metadata record listed, from type header to condition.
 */
#include "lib/k8s/codec.h"

K8S_JSON_CODEC(k8s::TypeMeta)
K8S_JSON_CODEC(k8s::ListMeta)
K8S_JSON_CODEC(k8s::ObjectMeta)
K8S_JSON_CODEC(k8s::OwnerReference)
K8S_JSON_CODEC(k8s::ManagedFieldsEntry)
K8S_JSON_CODEC(k8s::LocalObjectReference)
K8S_JSON_CODEC(k8s::SecretKeySelector)
K8S_JSON_CODEC(k8s::ObjectReference)
K8S_JSON_CODEC(k8s::Condition)
