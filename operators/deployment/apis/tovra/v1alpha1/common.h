// What every kind of the deployment resource model shares: the named text types, the records
// of multi-region synchronisation, the platform's condition and Cloud SQL records, and the
// interface through which the five syncable kinds are treated alike.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/k8s/meta.h"
#include "lib/k8s/object.h"

namespace tovra::deployment::v1alpha1 {

// Named text types; the model keeps no tables of their values.
using ResourceSyncMode = std::string;      // "regional" or "global"
using ReplicationMode = std::string;       // "none", "replicated-read", "replicated-write"
using PrimarySelectionMode = std::string;  // "static" or "dynamic"
using TovraSecretType = std::string;       // "generic", "tls", "tls-ca", ...
using JWTAlgorithm = std::string;          // "HS256", "RS256", "Ed25519", ...
using SQLDialect = std::string;
using PostgresSSLMode = std::string;
using TovraConditionType = std::string;
using TovraInstanceType = std::string;
using RegionSyncStatusReason = std::string;

// Whether a resource belongs to the region it is written in ("regional") or is written in the
// project's primary region and copied to every region (any other mode, or no record at all).
struct ResourceSync {
  ResourceSyncMode mode{};
  bool operator==(const ResourceSync&) const = default;
};

struct RegionSyncStatus {
  std::string name{};
  bool lastSyncStatus = false;
  RegionSyncStatusReason reason{};
  k8s::Bytes hash{};
  std::optional<k8s::Time> lastTransitionTime{};
  std::string detail{};
  bool operator==(const RegionSyncStatus&) const = default;
};

struct ResourceSyncStatus {
  std::optional<std::vector<RegionSyncStatus>> regions{};
  bool operator==(const ResourceSyncStatus&) const = default;
};

struct TovraCondition {
  TovraConditionType type{};
  std::string status{};  // "True", "False" or "Unknown"
  k8s::Time lastTransitionTime{};
  std::string reason{};
  std::string message{};
  bool operator==(const TovraCondition&) const = default;
};

struct GoogleCloudSQLPostgresStore {
  std::string instanceName{};
  bool operator==(const GoogleCloudSQLPostgresStore&) const = default;
};

// A resource that can be global or regional: services, routes, secrets, observability
// settings and container-registry configurations. The sync accessors give and take the
// records inside the object itself, not copies.
class SyncableResource : public k8s::MetaObject {
 public:
  virtual ResourceSync* GetResourceSync() = 0;
  virtual const ResourceSync* GetResourceSync() const = 0;
  virtual void SetResourceSync(std::optional<ResourceSync> sync) = 0;
  virtual ResourceSyncStatus* GetResourceSyncStatus() = 0;
  virtual const ResourceSyncStatus* GetResourceSyncStatus() const = 0;
  virtual void SetResourceSyncStatus(std::optional<ResourceSyncStatus> status) = 0;

  // True exactly when the resource's sync mode is "regional".
  bool isRegional() const {
    const ResourceSync* s = GetResourceSync();
    return s && s->mode == "regional";
  }

 protected:
  SyncableResource() = default;
  SyncableResource(const SyncableResource&) = default;
  SyncableResource& operator=(const SyncableResource&) = default;
};

// The runtime-object and sync operations of a syncable kind, from its members `typeMeta`,
// `objectMeta`, `spec.resourceSync` and `status.resourceSyncStatus`.
template <class Self>
class SyncableKind : public k8s::Kind<Self, SyncableResource> {
 public:
  ResourceSync* GetResourceSync() override { return ptr(self().spec.resourceSync); }
  const ResourceSync* GetResourceSync() const override { return ptr(self().spec.resourceSync); }
  void SetResourceSync(std::optional<ResourceSync> sync) override {
    self().spec.resourceSync = std::move(sync);
  }
  ResourceSyncStatus* GetResourceSyncStatus() override {
    return ptr(self().status.resourceSyncStatus);
  }
  const ResourceSyncStatus* GetResourceSyncStatus() const override {
    return ptr(self().status.resourceSyncStatus);
  }
  void SetResourceSyncStatus(std::optional<ResourceSyncStatus> status) override {
    self().status.resourceSyncStatus = std::move(status);
  }

 private:
  template <class T>
  static T* ptr(std::optional<T>& o) {
    return o ? &*o : nullptr;
  }
  template <class T>
  static const T* ptr(const std::optional<T>& o) {
    return o ? &*o : nullptr;
  }
  Self& self() { return static_cast<Self&>(*this); }
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace tovra::deployment::v1alpha1
