// The JSON fields of the tombstone records.
#pragma once

#include "operators/deployment/apis/tovra/v1alpha1/common_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace tovra::deployment::v1alpha1 {

// Also the store record of a store tombstone (TovraTombstoneStoreSpec).
template <class V>
void fields(V& v, TovraServiceTombstoneStore& s) {
  v("host", s.host, always);
  v("port", s.port, always);
  v("database", s.database, always);
  // The only field here marked omitEmpty; its key ends in "Sql" although the member ends in "SQL".
  v("googleCloudSql", s.googleCloudSQL, omitEmpty);
}

template <class V>
void fields(V& v, TovraServiceTombstoneSpec& s) {
  // The key has no underscore: the member needs one because namespace is a C++ keyword.
  v("namespace", s.namespace_, always);
  v("serviceUid", s.serviceUID, always);
  v("name", s.name, always);
  v("store", s.store, always);
}

template <class V>
void fields(V& v, TovraServiceTombstone& s) {
  v("metadata", s.objectMeta, always);
  // The type header gets no key of its own; its fields sit beside metadata and spec.
  v.inlined(s.typeMeta);
  v("spec", s.spec, always);
}

template <class V>
void fields(V& v, TovraServiceTombstoneList& s) {
  listFields(v, s);
}

template <class V>
void fields(V& v, TovraStoreTombstoneSpec& s) {
  v("name", s.name, always);
  v("store", s.store, always);
}

template <class V>
void fields(V& v, TovraStoreTombstone& s) {
  // Here the type header goes first, unlike in the service tombstone, matching the order of this
  // class's members.
  v.inlined(s.typeMeta);
  v("metadata", s.objectMeta, always);
  v("spec", s.spec, always);
}

template <class V>
void fields(V& v, TovraStoreTombstoneList& s) {
  listFields(v, s);
}

}  // namespace tovra::deployment::v1alpha1
