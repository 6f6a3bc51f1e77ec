// The option records of the API conventions and their query parameters. Only the fields that
// are set are sent, so empty options send nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/k8s/meta.h"

namespace k8s {

// Query parameters in ascending key order; a key may carry several values.
using Query = std::multimap<std::string, std::string>;

struct ListOptions {
  std::string labelSelector{};
  std::string fieldSelector{};
  bool watch = false;
  bool allowWatchBookmarks = false;
  std::string resourceVersion{};
  std::string resourceVersionMatch{};
  std::optional<std::int64_t> timeoutSeconds{};
  std::int64_t limit = 0;
  std::string continue_{};
  std::optional<bool> sendInitialEvents{};
};

struct GetOptions {
  std::string resourceVersion{};
};

struct CreateOptions {
  std::vector<std::string> dryRun{};
  std::string fieldManager{};
  std::string fieldValidation{};
};

using UpdateOptions = CreateOptions;

struct PatchOptions {
  std::vector<std::string> dryRun{};
  std::optional<bool> force{};
  std::string fieldManager{};
  std::string fieldValidation{};
};

struct Preconditions {
  std::optional<std::string> uid{};
  std::optional<std::string> resourceVersion{};
};

// Sent as the body of a DELETE.
struct DeleteOptions {
  TypeMeta typeMeta{};
  std::optional<std::int64_t> gracePeriodSeconds{};
  std::optional<Preconditions> preconditions{};
  std::optional<bool> orphanDependents{};
  std::optional<std::string> propagationPolicy{};
  std::vector<std::string> dryRun{};
};

// The content types of the patch kinds.
namespace patch {
inline constexpr std::string_view JSON = "application/json-patch+json";
inline constexpr std::string_view Merge = "application/merge-patch+json";
inline constexpr std::string_view StrategicMerge = "application/strategic-merge-patch+json";
inline constexpr std::string_view Apply = "application/apply-patch+yaml";
}  // namespace patch
using PatchType = std::string_view;

Query toQuery(const ListOptions& o);
Query toQuery(const GetOptions& o);
Query toQuery(const CreateOptions& o);
Query toQuery(const PatchOptions& o);

// Options of a pod's log.
struct PodLogOptions {
  std::string container{};
  bool follow = false;
  bool previous = false;
  std::optional<std::int64_t> sinceSeconds{};
  std::optional<Time> sinceTime{};
  bool timestamps = false;
  std::optional<std::int64_t> tailLines{};
  std::optional<std::int64_t> limitBytes{};
};
Query toQuery(const PodLogOptions& o);

}  // namespace k8s
