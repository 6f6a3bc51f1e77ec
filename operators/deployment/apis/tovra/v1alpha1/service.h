// TovraService: a deployed service of a project in one region.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/field.h"
#include "lib/k8s/meta.h"
#include "operators/deployment/apis/tovra/v1alpha1/admission.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

namespace tovra::deployment::v1alpha1 {

struct TovraEnvVarSource {
  // Optional in the type, but validateEnv reports it as required once valueFrom is set.
  std::optional<k8s::SecretKeySelector> secretKeyRef{};
  bool operator==(const TovraEnvVarSource&) const = default;
};

// Validation wants exactly one of value and valueFrom. An empty value counts as not given, so a
// variable with a name and the value "" alone is refused.
struct TovraEnvVar {
  std::string name{};
  std::string value{};
  std::optional<TovraEnvVarSource> valueFrom{};
  bool operator==(const TovraEnvVar&) const = default;
};

struct TovraKeyToPath {
  std::string key{};
  std::string path{};
  // Unset is distinct from an explicit mode of 0.
  std::optional<std::int32_t> mode{};
  bool operator==(const TovraKeyToPath&) const = default;
};

struct TovraSecretVolumeSource {
  std::string secretName{};
  std::vector<TovraKeyToPath> items{};
  // Validation accepts 0 to 0777, which is 511 in decimal. JSON has no octal numbers, so a mode of
  // 0644 arrives as 420.
  std::optional<std::int32_t> defaultMode{};
  std::optional<bool> optional{};
  bool operator==(const TovraSecretVolumeSource&) const = default;
};

// The secret is the only source a mount can have, and validateVolumeMounts requires it although
// the type lets it be unset.
struct TovraVolumeMount {
  std::string mountPath{};
  std::optional<TovraSecretVolumeSource> secret{};
  bool operator==(const TovraVolumeMount&) const = default;
};

struct TovraContainer {
  std::string name{};
  std::string image{};
  std::vector<TovraEnvVar> env{};
  std::vector<TovraVolumeMount> volumeMounts{};
  bool operator==(const TovraContainer&) const = default;
};

struct TovraServiceStoreConfig {
  k8s::LocalObjectReference store{};
  std::string database{};
  std::optional<k8s::LocalObjectReference> secret{};
  bool operator==(const TovraServiceStoreConfig&) const = default;
};

// keyID must be present and unique within the list, and algorithm must not be empty.
struct TovraServiceJWTKey {
  std::string keyID{};
  std::string issuer{};
  JWTAlgorithm algorithm{};
  k8s::LocalObjectReference secret{};
  std::string hmacSecretLiteral{};
  bool operator==(const TovraServiceJWTKey&) const = default;
};

struct TovraServiceJWTConfig {
  // Validation accepts both an unset and an empty list.
  std::optional<std::vector<TovraServiceJWTKey>> keys{};
  bool operator==(const TovraServiceJWTConfig&) const = default;
};

// Each instance bound is checked only when set and must lie from 1 to 10; when both are set, the
// minimum may not exceed the maximum.
struct Autoscaling {
  std::optional<std::int32_t> minInstances{};
  std::optional<std::int32_t> maxInstances{};
  std::optional<std::int32_t> cpuUsageThreshold{};
  bool operator==(const Autoscaling&) const = default;
};

struct Resources {
  TovraInstanceType instanceType{};
  std::optional<Autoscaling> autoscaling{};
  bool operator==(const Resources&) const = default;
};

struct TovraServiceTracing {
  bool enabled = false;
  bool operator==(const TovraServiceTracing&) const = default;
};

struct TovraServiceTelemetry {
  std::optional<TovraServiceTracing> tracing{};
  bool operator==(const TovraServiceTelemetry&) const = default;
};

struct ReplicatedRead {
  PrimarySelectionMode primarySelectionMode{};
  bool operator==(const ReplicatedRead&) const = default;
};

// mode must be one of "none", "replicated-read" and "replicated-write", so a default-built record
// does not pass validation. replicatedRead may accompany only "replicated-read".
struct TovraServiceReplication {
  ReplicationMode mode{};
  std::optional<ReplicatedRead> replicatedRead{};
  bool operator==(const TovraServiceReplication&) const = default;
};

// A default spec is not valid, because a container is required. The optional blocks for jwt,
// autoscaling and replication are checked only when present.
struct TovraServiceSpec {
  // Holds a list, but validation accepts exactly one container. Unset and empty are refused alike;
  // the JSON shows an unset list as null.
  std::optional<std::vector<TovraContainer>> containers{};
  // Optional so that no stated count can be told from a count of 0.
  std::optional<std::int32_t> replicas{};
  std::optional<TovraServiceStoreConfig> storeConfig{};
  std::optional<TovraServiceJWTConfig> jwt{};
  // Set while the service counts as deleted.
  std::optional<k8s::Time> softDeleted{};
  bool paused = false;
  std::optional<Resources> resources{};
  std::optional<TovraServiceTelemetry> telemetry{};
  std::optional<TovraServiceReplication> replication{};
  std::optional<ResourceSync> resourceSync{};
  bool operator==(const TovraServiceSpec&) const = default;
};

// Resembles the connection part of PostgresStore, but host, port and database are written to JSON
// even when empty or zero.
struct TovraServiceStoreStatus {
  std::string host{};
  std::int32_t port = 0;
  std::string database{};
  std::optional<GoogleCloudSQLPostgresStore> googleCloudSQL{};
  bool operator==(const TovraServiceStoreStatus&) const = default;
};

// A fresh status still encodes as replicas 0 and an empty selector, because those two fields are
// written in any case.
struct TovraServiceStatus {
  std::string summary{};
  std::int32_t replicas = 0;
  std::string selector{};
  std::optional<TovraServiceStoreStatus> store{};
  std::vector<TovraCondition> conditions{};
  std::optional<ResourceSyncStatus> resourceSyncStatus{};
  bool operator==(const TovraServiceStatus&) const = default;
};

// The members keep the layout shared by the kinds. Inherited accessors such as GetResourceSync and
// SetResourceSyncStatus reach into spec and status here, so a pointer to SyncableResource is
// enough to change the service's sync settings.
class TovraService final : public SyncableKind<TovraService> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ObjectMeta objectMeta{};
  TovraServiceSpec spec{};
  TovraServiceStatus status{};

  // The spec's problems, in check order; empty when there are none.
  k8s::field::ErrorList validateSpec() const;
  // All of validateSpec's problems as one error.
  base::Result<void> Validate() const;

  // Admission: creation checks the name too, an update only the spec (`old` is not read),
  // and deletion is always accepted.
  Admission ValidateCreate() const;
  Admission ValidateUpdate(const TovraService& old) const;
  Admission ValidateDelete() const;
};

class TovraServiceList final : public k8s::ListKind<TovraServiceList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  // Check for a value first; an unset list is not the same as an empty one.
  std::optional<std::vector<TovraService>> items{};
};

}  // namespace tovra::deployment::v1alpha1
