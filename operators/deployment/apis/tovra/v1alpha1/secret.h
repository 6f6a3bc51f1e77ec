// TovraSecret: named byte values of a project. TovraStore: a database services keep state in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/field.h"
#include "lib/k8s/meta.h"
#include "operators/deployment/apis/tovra/v1alpha1/admission.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

namespace tovra::deployment::v1alpha1 {

struct TovraSecretSpec {
  TovraSecretType type{};
  // Sorted by key, so validateSpec reports problems in key order whatever the order of the input.
  // An empty map is refused.
  std::map<std::string, k8s::Bytes> data{};
  // While unset, GetResourceSync gives null and isRegional is false.
  std::optional<ResourceSync> resourceSync{};
  // Compares member by member, so a field added to the struct joins the comparison without a
  // change here.
  bool operator==(const TovraSecretSpec&) const = default;
};

struct TovraSecretStatus {
  // These are the library's conditions, while TovraStoreStatus holds TovraCondition; the two lists
  // are not interchangeable.
  std::vector<k8s::Condition> conditions{};
  std::optional<ResourceSyncStatus> resourceSyncStatus{};
  bool operator==(const TovraSecretStatus&) const = default;
};

// The accessors inherited from SyncableKind work on this object's own spec, status and metadata,
// which is how code holding only a SyncableResource pointer can change a secret.
class TovraSecret final : public SyncableKind<TovraSecret> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ObjectMeta objectMeta{};
  TovraSecretSpec spec{};
  TovraSecretStatus status{};

  // Gives a single Required error when data is empty, otherwise the problems of each key in turn.
  k8s::field::ErrorList validateSpec() const;
  base::Result<void> Validate() const;

  // Admission: creation checks the name too, an update only the spec (`old` is not read),
  // and deletion is always accepted.
  Admission ValidateCreate() const;
  Admission ValidateUpdate(const TovraSecret& old) const;
  Admission ValidateDelete() const;
  // Registers the kind's validating webhook with `mgr`; its error, if any, is returned.
  base::Result<void> SetupWebhookWithManager(WebhookRegistry& mgr) const;
};

class TovraSecretList final : public k8s::ListKind<TovraSecretList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  // Unset and empty are different values, so test for a value before iterating.
  std::optional<std::vector<TovraSecret>> items{};
};

struct PostgresCredentials {
  std::optional<k8s::ObjectReference> secret{};
  std::string usernameKey{};
  std::string passwordKey{};
  std::string databaseKey{};
  bool operator==(const PostgresCredentials&) const = default;
};

struct PostgresSSL {
  PostgresSSLMode mode{};
  std::optional<k8s::LocalObjectReference> secret{};
  std::string rootCert{};
  std::string cert{};
  std::string key{};
  std::string password{};
  bool operator==(const PostgresSSL&) const = default;
};

struct PostgresStore {
  SQLDialect dialect{};
  std::string host{};
  // 0 stands for no port given, since the field is left out of the JSON when zero.
  std::int32_t port = 0;
  std::optional<PostgresCredentials> credentials{};
  std::optional<PostgresSSL> ssl{};
  std::optional<GoogleCloudSQLPostgresStore> googleCloudSQL{};
  std::string database{};
  bool operator==(const PostgresStore&) const = default;
};

// A default spec selects neither form of storage: the flag is false and the postgres block is
// unset.
struct TovraStoreSpec {
  bool inMemory = false;
  std::optional<PostgresStore> postgres{};
  bool operator==(const TovraStoreSpec&) const = default;
};

struct TovraStoreStatus {
  std::string summary{};
  std::vector<TovraCondition> conditions{};
  bool operator==(const TovraStoreStatus&) const = default;
};

// Built on the plain Kind and not on SyncableKind, so a store has no resource sync in its spec or
// status and none of the accessors for it.
class TovraStore final : public k8s::Kind<TovraStore> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ObjectMeta objectMeta{};
  TovraStoreSpec spec{};
  TovraStoreStatus status{};
};

class TovraStoreList final : public k8s::ListKind<TovraStoreList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  std::optional<std::vector<TovraStore>> items{};
};

}  // namespace tovra::deployment::v1alpha1
