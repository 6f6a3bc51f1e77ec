/*
 * Ties the core and apps records to their JSON keys and registers them with a scheme. Each
 * fields() template hands a visitor the key, the member and the rule for empty values, so one list
 * serves whatever visitor is passed in. The codec macros below rely on these templates, and
 * AddCoreToScheme() then makes the kinds known under their group versions.
 */
#include "lib/k8s/core.h"

#include "lib/k8s/codec.h"
#include "lib/k8s/status.h"

namespace k8s {

template <class V>
void fields(V& v, ContainerStateWaiting& s) {
  v("reason", s.reason, omitEmpty);
  v("message", s.message, omitEmpty);
}

template <class V>
void fields(V& v, ContainerStateRunning& s) {
  v("startedAt", s.startedAt, omitEmpty);
}

template <class V>
void fields(V& v, ContainerStateTerminated& s) {
  // Written even when 0, because 0 is a real result, a successful exit; a `signal` of 0 is left
  // out instead.
  v("exitCode", s.exitCode, always);
  v("signal", s.signal, omitEmpty);
  v("reason", s.reason, omitEmpty);
  v("message", s.message, omitEmpty);
  v("startedAt", s.startedAt, omitEmpty);
  v("finishedAt", s.finishedAt, omitEmpty);
  v("containerID", s.containerID, omitEmpty);
}

template <class V>
void fields(V& v, ContainerState& s) {
  // The states are optionals, so the unset ones leave no key and a running container writes just
  // "running".
  v("waiting", s.waiting, omitEmpty);
  v("running", s.running, omitEmpty);
  v("terminated", s.terminated, omitEmpty);
}

template <class V>
void fields(V& v, ContainerStatus& s) {
  v("name", s.name, always);
  v("state", s.state, omitEmpty);
}

template <class V>
void fields(V& v, PodStatus& s) {
  v("containerStatuses", s.containerStatuses, omitEmpty);
}

template <class V>
void fields(V& v, Pod& s) {
  // The type fields sit beside "metadata" in the same object instead of under a key of their own.
  v.inlined(s.typeMeta);
  v("metadata", s.objectMeta, omitEmpty);
  v("status", s.status, omitEmpty);
}

template <class V>
void fields(V& v, PodList& s) {
  v.inlined(s.typeMeta);
  v("metadata", s.listMeta, always);
  // An empty list still writes its "items" key, unlike containerStatuses above.
  v("items", s.items, always);
}

template <class V>
void fields(V& v, Event& s) {
  v.inlined(s.typeMeta);
  v("metadata", s.objectMeta, always);
  v("involvedObject", s.involvedObject, always);
  v("reason", s.reason, omitEmpty);
  v("message", s.message, omitEmpty);
  v("firstTimestamp", s.firstTimestamp, omitEmpty);
  v("lastTimestamp", s.lastTimestamp, omitEmpty);
  v("count", s.count, omitEmpty);
  v("type", s.type, omitEmpty);
}

template <class V>
void fields(V& v, EventList& s) {
  v.inlined(s.typeMeta);
  v("metadata", s.listMeta, always);
  v("items", s.items, always);
}

template <class V>
void fields(V& v, ReplicaSet& s) {
  v.inlined(s.typeMeta);
  v("metadata", s.objectMeta, omitEmpty);
}

template <class V>
void fields(V& v, ReplicaSetList& s) {
  v.inlined(s.typeMeta);
  v("metadata", s.listMeta, always);
  v("items", s.items, always);
}

}  // namespace k8s

// Used outside the namespace with qualified names, and after the fields() templates they need. The
// three container states and PodStatus have no line here; they are reached as members of other
// records.
K8S_JSON_CODEC(k8s::ContainerState)
K8S_JSON_CODEC(k8s::ContainerStatus)
K8S_JSON_CODEC(k8s::Pod)
K8S_JSON_CODEC(k8s::PodList)
K8S_JSON_CODEC(k8s::Event)
K8S_JSON_CODEC(k8s::EventList)
K8S_JSON_CODEC(k8s::ReplicaSet)
K8S_JSON_CODEC(k8s::ReplicaSetList)

namespace k8s {

// Stops at the first registration that fails and returns its error; the kinds added before it stay
// in the scheme, as nothing here takes them back.
base::Result<void> AddCoreToScheme(Scheme& scheme) {
  TRY(scheme.AddKnownType<Pod>(CoreV1, "Pod"));
  TRY(scheme.AddKnownType<PodList>(CoreV1, "PodList"));
  TRY(scheme.AddKnownType<Event>(CoreV1, "Event"));
  TRY(scheme.AddKnownType<EventList>(CoreV1, "EventList"));
  TRY(scheme.AddKnownType<Status>(CoreV1, "Status"));
  scheme.AddStandardKinds(CoreV1);
  TRY(scheme.AddKnownType<ReplicaSet>(AppsV1, "ReplicaSet"));
  TRY(scheme.AddKnownType<ReplicaSetList>(AppsV1, "ReplicaSetList"));
  scheme.AddStandardKinds(AppsV1);
  return {};
}

}  // namespace k8s
