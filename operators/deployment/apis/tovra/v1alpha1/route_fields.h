// The JSON fields of the route records.
#pragma once

#include "operators/deployment/apis/tovra/v1alpha1/common_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"

namespace tovra::deployment::v1alpha1 {

// The visitor is called once per field with the JSON key, the member and whether an empty value is
// kept. The record is passed by non-const reference, so a visitor can fill it as well as read it.
template <class V>
void fields(V& v, HTTPRouteDestination& s) {
  v("service", s.service, omitEmpty);
}

template <class V>
void fields(V& v, HTTPRoute& s) {
  v("name", s.name, omitEmpty);
  v("prefix", s.prefix, omitEmpty);
  v("route", s.route, always);
}

template <class V>
void fields(V& v, HTTPCorsPolicy& s) {
  v("allowOrigins", s.allowOrigins, omitEmpty);
  v("allowMethods", s.allowMethods, omitEmpty);
}

template <class V>
void fields(V& v, RouteTLS& s) {
  // The key ends in "Ca" although the member ends in "CA"; validation errors use the spelling of
  // the key.
  v("clientValidationCa", s.clientValidationCA, omitEmpty);
  v("serverCertificate", s.serverCertificate, omitEmpty);
}

template <class V>
void fields(V& v, SubjectMatch& s) {
  v("exact", s.exact, omitEmpty);
  v("hasSuffix", s.hasSuffix, omitEmpty);
  v("hasPrefix", s.hasPrefix, omitEmpty);
  v("regex", s.regex, omitEmpty);
}

template <class V>
void fields(V& v, ClientCertificate& s) {
  // Kept even when empty, because validation tells a list that was never made, which it refuses,
  // from an empty one, which it accepts.
  v("subjectMatches", s.subjectMatches, always);
}

template <class V>
void fields(V& v, HTTPBasic& s) {
  v("realm", s.realm, omitEmpty);
  v("passwordHashes", s.passwordHashes, omitEmpty);
}

template <class V>
void fields(V& v, Validation& s) {
  v("clientCertificate", s.clientCertificate, omitEmpty);
  v("httpBasic", s.httpBasic, omitEmpty);
}

template <class V>
void fields(V& v, TovraRouteSpec& s) {
  v("routes", s.routes, omitEmpty);
  v("corsPolicy", s.corsPolicy, omitEmpty);
  v("host", s.host, omitEmpty);
  // A plain member with no absent state, unlike the optional sections around it.
  v("tls", s.tls, always);
  v("validation", s.validation, omitEmpty);
  v("resourceSync", s.resourceSync, omitEmpty);
}

template <class V>
void fields(V& v, TovraRouteStatus& s) {
  v("conditions", s.conditions, omitEmpty);
  v("resourceSyncStatus", s.resourceSyncStatus, omitEmpty);
}

template <class V>
void fields(V& v, TovraRoute& s) {
  kindFields(v, s);
}

template <class V>
void fields(V& v, TovraRouteList& s) {
  listFields(v, s);
}

}  // namespace tovra::deployment::v1alpha1
