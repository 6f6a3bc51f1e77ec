// Records of the core and apps groups that clients of a platform read: pods with the state
// of their containers, events, and replica sets. Only the fields such clients look at are
// kept; the rest of what a server sends is ignored on reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/k8s/meta.h"
#include "lib/k8s/object.h"
#include "lib/k8s/scheme.h"

namespace k8s {

inline const GroupVersion CoreV1{"", "v1"};
inline const GroupVersion AppsV1{"apps", "v1"};

struct ContainerStateWaiting {
  std::string reason{};
  std::string message{};
  bool operator==(const ContainerStateWaiting&) const = default;
};

struct ContainerStateRunning {
  Time startedAt{};
  bool operator==(const ContainerStateRunning&) const = default;
};

struct ContainerStateTerminated {
  std::int32_t exitCode = 0;
  std::int32_t signal = 0;
  std::string reason{};
  std::string message{};
  Time startedAt{};
  Time finishedAt{};
  std::string containerID{};
  bool operator==(const ContainerStateTerminated&) const = default;
};

// At most one of the three is set.
struct ContainerState {
  std::optional<ContainerStateWaiting> waiting{};
  std::optional<ContainerStateRunning> running{};
  std::optional<ContainerStateTerminated> terminated{};
  bool operator==(const ContainerState&) const = default;
};

struct ContainerStatus {
  std::string name{};
  ContainerState state{};
  bool operator==(const ContainerStatus&) const = default;
};

struct PodStatus {
  std::vector<ContainerStatus> containerStatuses{};
  bool operator==(const PodStatus&) const = default;
};

class Pod final : public Kind<Pod> {
 public:
  TypeMeta typeMeta{};
  ObjectMeta objectMeta{};
  PodStatus status{};
};

class PodList final : public ListKind<PodList> {
 public:
  TypeMeta typeMeta{};
  ListMeta listMeta{};
  std::vector<Pod> items{};
};

class Event final : public Kind<Event> {
 public:
  TypeMeta typeMeta{};
  ObjectMeta objectMeta{};
  ObjectReference involvedObject{};
  std::string reason{};
  std::string message{};
  Time firstTimestamp{};
  Time lastTimestamp{};
  std::int32_t count = 0;
  std::string type{};  // "Normal" or "Warning"
};

class EventList final : public ListKind<EventList> {
 public:
  TypeMeta typeMeta{};
  ListMeta listMeta{};
  std::vector<Event> items{};
};

class ReplicaSet final : public Kind<ReplicaSet> {
 public:
  TypeMeta typeMeta{};
  ObjectMeta objectMeta{};
};

class ReplicaSetList final : public ListKind<ReplicaSetList> {
 public:
  TypeMeta typeMeta{};
  ListMeta listMeta{};
  std::vector<ReplicaSet> items{};
};

// Registers the records above (pods, events and Status under v1, replica sets under apps/v1)
// with the standard request-option kinds of both.
base::Result<void> AddCoreToScheme(Scheme& scheme);

}  // namespace k8s
