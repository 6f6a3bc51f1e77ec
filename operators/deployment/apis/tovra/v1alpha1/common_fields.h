// The JSON fields of the shared records; included by the files that define the kinds' codecs.
#pragma once

#include "lib/k8s/codec.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

namespace tovra::deployment::v1alpha1 {

using k8s::json::always;
using k8s::json::omitEmpty;

// The visitor V receives each JSON name with a reference to the member and a rule for empty
// values. The record is not const, so a visitor can fill it as well as read it.
template <class V>
void fields(V& v, ResourceSync& s) {
  v("mode", s.mode, omitEmpty);
}

template <class V>
void fields(V& v, RegionSyncStatus& s) {
  v("name", s.name, always);
  // Written even when false, so a failed sync can be told from a missing field.
  v("lastSyncStatus", s.lastSyncStatus, always);
  v("reason", s.reason, omitEmpty);
  v("hash", s.hash, omitEmpty);
  v("lastTransitionTime", s.lastTransitionTime, omitEmpty);
  v("detail", s.detail, omitEmpty);
}

template <class V>
void fields(V& v, ResourceSyncStatus& s) {
  // The key is written even when the list is absent.
  v("regions", s.regions, always);
}

template <class V>
void fields(V& v, TovraCondition& s) {
  v("type", s.type, always);
  v("status", s.status, always);
  v("lastTransitionTime", s.lastTransitionTime, always);
  v("reason", s.reason, always);
  v("message", s.message, always);
}

template <class V>
void fields(V& v, GoogleCloudSQLPostgresStore& s) {
  v("instanceName", s.instanceName, omitEmpty);
}

// Kinds: type header, metadata, spec and status.
template <class V, class K>
void kindFields(V& v, K& s) {
  // Puts the type header's fields beside "metadata" instead of under a key of their own.
  v.inlined(s.typeMeta);
  v("metadata", s.objectMeta, always);
  v("spec", s.spec, always);
  v("status", s.status, always);
}

// L must have members named typeMeta, listMeta and items.
template <class V, class L>
void listFields(V& v, L& s) {
  v.inlined(s.typeMeta);
  v("metadata", s.listMeta, always);
  v("items", s.items, always);
}

}  // namespace tovra::deployment::v1alpha1
