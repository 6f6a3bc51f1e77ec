// The JSON fields of the secret and store records.
#pragma once

#include "operators/deployment/apis/tovra/v1alpha1/common_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"

namespace tovra::deployment::v1alpha1 {

// The visitor v is called once per field, and the order of the calls is the order of the keys in
// the output. The record is taken by non-const reference so that a visitor can also fill it.
template <class V>
void fields(V& v, TovraSecretSpec& s) {
  // Written even when empty, unlike the two fields after it.
  v("type", s.type, always);
  v("data", s.data, omitEmpty);
  v("resourceSync", s.resourceSync, omitEmpty);
}

template <class V>
void fields(V& v, TovraSecretStatus& s) {
  v("conditions", s.conditions, omitEmpty);
  v("resourceSyncStatus", s.resourceSyncStatus, omitEmpty);
}

template <class V>
void fields(V& v, TovraSecret& s) {
  // Kinds share one layout of type header, metadata, spec and status, so only the spec and status
  // records need lists of their own.
  kindFields(v, s);
}

template <class V>
void fields(V& v, TovraSecretList& s) {
  listFields(v, s);
}

template <class V>
void fields(V& v, PostgresCredentials& s) {
  v("secret", s.secret, omitEmpty);
  v("usernameKey", s.usernameKey, omitEmpty);
  v("passwordKey", s.passwordKey, omitEmpty);
  v("databaseKey", s.databaseKey, omitEmpty);
}

template <class V>
void fields(V& v, PostgresSSL& s) {
  v("mode", s.mode, omitEmpty);
  v("secret", s.secret, omitEmpty);
  v("rootCert", s.rootCert, omitEmpty);
  v("cert", s.cert, omitEmpty);
  v("key", s.key, omitEmpty);
  v("password", s.password, omitEmpty);
}

template <class V>
void fields(V& v, PostgresStore& s) {
  v("dialect", s.dialect, omitEmpty);
  v("host", s.host, omitEmpty);
  // A zero port is left out, and a missing key leaves the member at its default of 0, so both mean
  // the same.
  v("port", s.port, omitEmpty);
  v("credentials", s.credentials, omitEmpty);
  v("ssl", s.ssl, omitEmpty);
  // The key is spelled Sql although the member ends in SQL; the string is what stored objects use,
  // so it must not follow a rename of the member.
  v("googleCloudSql", s.googleCloudSQL, omitEmpty);
  v("database", s.database, omitEmpty);
}

template <class V>
void fields(V& v, TovraStoreSpec& s) {
  v("inMemory", s.inMemory, omitEmpty);
  v("postgres", s.postgres, omitEmpty);
}

template <class V>
void fields(V& v, TovraStoreStatus& s) {
  v("summary", s.summary, omitEmpty);
  v("conditions", s.conditions, omitEmpty);
}

template <class V>
void fields(V& v, TovraStore& s) {
  kindFields(v, s);
}

template <class V>
void fields(V& v, TovraStoreList& s) {
  listFields(v, s);
}

}  // namespace tovra::deployment::v1alpha1
