// Tombstones: what is left behind when a service or a store is deleted, so that its database
// resources can be reclaimed later. Neither kind has a status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/k8s/meta.h"
#include "lib/k8s/object.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

namespace tovra::deployment::v1alpha1 {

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
};

class TovraServiceTombstoneList final : public k8s::ListKind<TovraServiceTombstoneList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  std::optional<std::vector<TovraServiceTombstone>> items{};
};

struct TovraTombstoneStoreSpec {
  std::string host{};
  std::int32_t port = 0;
  std::string database{};
  std::optional<GoogleCloudSQLPostgresStore> googleCloudSQL{};
  bool operator==(const TovraTombstoneStoreSpec&) const = default;
};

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
};

class TovraStoreTombstoneList final : public k8s::ListKind<TovraStoreTombstoneList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  std::optional<std::vector<TovraStoreTombstone>> items{};
};

}  // namespace tovra::deployment::v1alpha1
