// The JSON fields of the service records, for files that build codecs of them or of records
// that embed them.
#pragma once

#include "operators/deployment/apis/tovra/v1alpha1/common_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::deployment::v1alpha1 {

// As with the secret records, the visitor sees the fields in output order and may read or fill the
// record. The choice between always and omitEmpty is part of the stored format, so changing it
// changes what readers receive.
template <class V>
void fields(V& v, TovraEnvVarSource& s) {
  v("secretKeyRef", s.secretKeyRef, omitEmpty);
}

template <class V>
void fields(V& v, TovraEnvVar& s) {
  // The name is written even when empty, whereas an empty value and an unset valueFrom leave no
  // key behind.
  v("name", s.name, always);
  v("value", s.value, omitEmpty);
  v("valueFrom", s.valueFrom, omitEmpty);
}

template <class V>
void fields(V& v, TovraKeyToPath& s) {
  v("key", s.key, always);
  v("path", s.path, always);
  v("mode", s.mode, omitEmpty);
}

template <class V>
void fields(V& v, TovraSecretVolumeSource& s) {
  // The key is secretName, but validateVolumeMounts reports problems with it under secret.name.
  v("secretName", s.secretName, omitEmpty);
  v("items", s.items, omitEmpty);
  v("defaultMode", s.defaultMode, omitEmpty);
  v("optional", s.optional, omitEmpty);
}

template <class V>
void fields(V& v, TovraVolumeMount& s) {
  v("mountPath", s.mountPath, always);
  v("secret", s.secret, omitEmpty);
}

template <class V>
void fields(V& v, TovraContainer& s) {
  v("name", s.name, always);
  v("image", s.image, always);
  v("env", s.env, omitEmpty);
  v("volumeMounts", s.volumeMounts, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceStoreConfig& s) {
  // The store reference is a plain member and is written even if its name is empty; the optional
  // secret appears only when set.
  v("store", s.store, always);
  v("database", s.database, omitEmpty);
  v("secret", s.secret, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceJWTKey& s) {
  // The key ends in Id, not ID, and validateJWT uses the same spelling in its error paths; keep
  // the two together.
  v("keyId", s.keyID, always);
  v("issuer", s.issuer, omitEmpty);
  v("algorithm", s.algorithm, always);
  v("secret", s.secret, always);
  v("hmacSecretLiteral", s.hmacSecretLiteral, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceJWTConfig& s) {
  // Marked always, as containers is, so the key stays in the output when the list is unset.
  v("keys", s.keys, always);
}

template <class V>
void fields(V& v, Autoscaling& s) {
  v("minInstances", s.minInstances, omitEmpty);
  v("maxInstances", s.maxInstances, omitEmpty);
  v("cpuUsageThreshold", s.cpuUsageThreshold, omitEmpty);
}

template <class V>
void fields(V& v, Resources& s) {
  v("instanceType", s.instanceType, omitEmpty);
  v("autoscaling", s.autoscaling, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceTracing& s) {
  // A false flag is left out, and a missing key reads back as false, so the two forms are equal.
  v("enabled", s.enabled, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceTelemetry& s) {
  v("tracing", s.tracing, omitEmpty);
}

template <class V>
void fields(V& v, ReplicatedRead& s) {
  v("primarySelectionMode", s.primarySelectionMode, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceReplication& s) {
  v("mode", s.mode, omitEmpty);
  v("replicatedRead", s.replicatedRead, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceSpec& s) {
  // Stays in the output when unset, as "containers":null; the scheme test compares the exact text
  // and would fail under omitEmpty.
  v("containers", s.containers, always);
  v("replicas", s.replicas, omitEmpty);
  v("storeConfig", s.storeConfig, omitEmpty);
  v("jwt", s.jwt, omitEmpty);
  v("softDeleted", s.softDeleted, omitEmpty);
  v("paused", s.paused, omitEmpty);
  v("resources", s.resources, omitEmpty);
  v("telemetry", s.telemetry, omitEmpty);
  v("replication", s.replication, omitEmpty);
  v("resourceSync", s.resourceSync, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceStoreStatus& s) {
  // The first three keys are present in each store status, so a reader finds port 0 or an empty
  // host and not a missing key.
  v("host", s.host, always);
  v("port", s.port, always);
  v("database", s.database, always);
  v("googleCloudSql", s.googleCloudSQL, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceStatus& s) {
  v("summary", s.summary, omitEmpty);
  // These two are written even at 0 and "", so a service without any status yet still shows both
  // keys.
  v("replicas", s.replicas, always);
  v("selector", s.selector, always);
  v("store", s.store, omitEmpty);
  v("conditions", s.conditions, omitEmpty);
  v("resourceSyncStatus", s.resourceSyncStatus, omitEmpty);
}

template <class V>
void fields(V& v, TovraService& s) {
  // Yields kind, apiVersion, metadata, spec and status in that order for a service, as the
  // encoding test spells out.
  kindFields(v, s);
}

template <class V>
void fields(V& v, TovraServiceList& s) {
  listFields(v, s);
}

}  // namespace tovra::deployment::v1alpha1
