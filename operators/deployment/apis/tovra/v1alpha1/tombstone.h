// Tombstones: what is left behind when a service or a store is deleted, so that its database
// resources can be reclaimed later. Neither kind has a status.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/context.h"

#include "lib/k8s/meta.h"
#include "lib/k8s/object.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

namespace tovra::deployment::v1alpha1 {

class Logger;
struct PostgresSettings;

// Where a deleted service's or store's database lives.
struct TovraServiceTombstoneStore {
  std::string host{};
  std::int32_t port = 0;
  std::string database{};
  std::optional<GoogleCloudSQLPostgresStore> googleCloudSQL{};
  bool operator==(const TovraServiceTombstoneStore&) const = default;
};

struct TovraServiceTombstoneSpec {
  std::string namespace_{};
  std::string serviceUID{};
  std::string name{};
  std::optional<TovraServiceTombstoneStore> store{};
  bool operator==(const TovraServiceTombstoneSpec&) const = default;
};

// Cluster-wide. Its metadata comes before its type header, also in its JSON.
class TovraServiceTombstone final : public k8s::Kind<TovraServiceTombstone> {
 public:
  k8s::ObjectMeta objectMeta{};
  k8s::TypeMeta typeMeta{};
  TovraServiceTombstoneSpec spec{};

  const std::string& Name() const { return objectMeta.name; }
  k8s::Time GetCreationTime() const { return objectMeta.creationTimestamp; }
  // The spec in one line for logs: "{namespace uid name 0x...}", the store as its address.
  std::string PrintSpec() const;
  // Drops the service's role and schema, both "svc_" and its uid with "_" for "-", in the
  // store's database, with the settings of the store's host. Running it again for the same
  // tombstone succeeds. Defined in the library v1alpha1_reclaim.
  base::Result<void> ReclaimResources(
      const k8s::Context& ctx, Logger& log,
      const std::map<std::string, PostgresSettings>& settings) const;
};

class TovraServiceTombstoneList final : public k8s::ListKind<TovraServiceTombstoneList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  std::optional<std::vector<TovraServiceTombstone>> items{};

  std::span<const TovraServiceTombstone> GetItems() const {
    return items ? std::span<const TovraServiceTombstone>(*items)
                 : std::span<const TovraServiceTombstone>();
  }
};

// A store tombstone names where the database lives as a service tombstone does.
using TovraTombstoneStoreSpec = TovraServiceTombstoneStore;

struct TovraStoreTombstoneSpec {
  std::string name{};
  std::optional<TovraTombstoneStoreSpec> store{};
  bool operator==(const TovraStoreTombstoneSpec&) const = default;
};

class TovraStoreTombstone final : public k8s::Kind<TovraStoreTombstone> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ObjectMeta objectMeta{};
  TovraStoreTombstoneSpec spec{};

  const std::string& Name() const { return objectMeta.name; }
  k8s::Time GetCreationTime() const { return objectMeta.creationTimestamp; }
  // The spec in one line for logs: "{name 0x...}", the store as its address.
  std::string PrintSpec() const;
  // Drops the store's database, connecting to the store's host or, when it is set, to
  // POSTGRES_HOST_OVERRIDE. A database that is gone already is no error. Defined in the
  // library v1alpha1_reclaim.
  base::Result<void> ReclaimResources(
      const k8s::Context& ctx, Logger& log,
      const std::map<std::string, PostgresSettings>& settings) const;
};

class TovraStoreTombstoneList final : public k8s::ListKind<TovraStoreTombstoneList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  std::optional<std::vector<TovraStoreTombstone>> items{};

  std::span<const TovraStoreTombstone> GetItems() const {
    return items ? std::span<const TovraStoreTombstone>(*items)
                 : std::span<const TovraStoreTombstone>();
  }
};

}  // namespace tovra::deployment::v1alpha1
