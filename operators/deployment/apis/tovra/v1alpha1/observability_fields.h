// The JSON fields of the observability records.
#pragma once

#include "operators/deployment/apis/tovra/v1alpha1/common_fields.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"

namespace tovra::deployment::v1alpha1 {

// There is nothing to visit, so the object reads and writes as {}; the overload exists so that the
// type can be handled like the others.
template <class V>
void fields(V&, TovraConsole&) {}

// No field is forced, so a zero record comes out as {}.
template <class V>
void fields(V& v, TLSObservability& s) {
  v("insecure", s.insecure, omitEmpty);
  v("caSecret", s.caSecret, omitEmpty);
  v("clientCertSecret", s.clientCertSecret, omitEmpty);
  v("insecureSkipVerify", s.insecureSkipVerify, omitEmpty);
}

template <class V>
void fields(V& v, ValueFrom& s) {
  // Written in full whenever a header has a valueFrom, even if the selector inside is empty.
  v("secretKeyRef", s.secretKeySelector, always);
}

template <class V>
void fields(V& v, Header& s) {
  v("name", s.name, omitEmpty);
  // For an optional, omitEmpty drops the key only when nothing is held. A present empty string is
  // still written as "value":"".
  v("value", s.value, omitEmpty);
  v("valueFrom", s.valueFrom, omitEmpty);
}

template <class V>
void fields(V& v, Otlp& s) {
  v("endpoint", s.endpoint, omitEmpty);
  v("headers", s.headers, omitEmpty);
  // Forced, so an exporter without TLS settings still shows "tls":{}.
  v("tls", s.tls, always);
}

template <class V>
void fields(V& v, PrometheusWrite& s) {
  v("endpoint", s.endpoint, omitEmpty);
  v("headers", s.headers, omitEmpty);
  v("tls", s.tls, always);
}

template <class V>
void fields(V& v, SplunkHec& s) {
  // The token and endpoint are written even when empty, while source, sourceType and index appear
  // only with a value.
  v("tokenSecret", s.tokenSecret, always);
  v("endpoint", s.endpoint, always);
  v("source", s.source, omitEmpty);
  v("sourceType", s.sourceType, omitEmpty);
  v("index", s.index, omitEmpty);
  v("tls", s.tls, always);
}

template <class V>
void fields(V& v, GoogleCloud& s) {
  v("serviceAccountKeySecret", s.serviceAccountKeySecret, always);
}

template <class V>
void fields(V& v, TovraProbabilistic& s) {
  // The wire key is shorter than the member's name; renaming the member does not touch the JSON,
  // but changing this string does.
  v("percentage", s.samplingPercentage, omitEmpty);
}

template <class V>
void fields(V& v, TovraTracesSampling& s) {
  // A present sampling record with no percentage therefore writes {"probabilistic":{}}.
  v("probabilistic", s.probabilistic, always);
}

template <class V>
void fields(V& v, TovraObservabilityGlobal& s) {
  v("tovraConsole", s.tovraConsole, omitEmpty);
  v("otlp", s.otlp, omitEmpty);
  v("splunkHec", s.splunkHec, omitEmpty);
  v("googleCloud", s.googleCloud, omitEmpty);
}

template <class V>
void fields(V& v, TovraObservabilityMetrics& s) {
  v("tovraConsole", s.tovraConsole, omitEmpty);
  v("otlp", s.otlp, omitEmpty);
  // All lower case, unlike the keys around it. Keys are matched by exact case, so respelling it
  // would make existing objects lose this exporter when read, without an error.
  v("prometheuswrite", s.prometheusWrite, omitEmpty);
  v("splunkHec", s.splunkHec, omitEmpty);
  v("googleCloud", s.googleCloud, omitEmpty);
}

template <class V>
void fields(V& v, TovraObservabilityTraces& s) {
  v("tovraConsole", s.tovraConsole, omitEmpty);
  v("otlp", s.otlp, omitEmpty);
  v("googleCloud", s.googleCloud, omitEmpty);
  v("sampling", s.sampling, omitEmpty);
}

template <class V>
void fields(V& v, TovraObservabilityLogs& s) {
  v("otlp", s.otlp, omitEmpty);
  v("splunkHec", s.splunkHec, omitEmpty);
  v("googleCloud", s.googleCloud, omitEmpty);
}

template <class V>
void fields(V& v, CredentialSecretReference& s) {
  // Both selectors are forced, so a credentials object has both keys even if one is empty.
  v("awsAccessKeyId", s.awsAccessKeyID, always);
  v("awsSecretAccessKey", s.awdSecretAccessKey, always);
}

template <class V>
void fields(V& v, AWS& s) {
  v("bucket", s.bucket, always);
  v("region", s.region, always);
  v("concurrentUploads", s.concurrentUploads, omitEmpty);
  // An optional that is always written: null when unset, in contrast to the omitEmpty optionals
  // elsewhere.
  v("credentialsSecretRef", s.credentialSecretReference, always);
}

template <class V>
void fields(V& v, TovraHeapDumpExtension& s) {
  v("inotifyScanInterval", s.inotifyScanInterval, omitEmpty);
  v("eagainBackoffInterval", s.eagainBackoffInterval, omitEmpty);
  v("path", s.path, omitEmpty);
  v("bufferSizeInMiB", s.bufferSizeInMiB, omitEmpty);
  v("aws", s.aws, omitEmpty);
}

template <class V>
void fields(V& v, TovraObservabilitySpec& s) {
  // Keys come out in the order of these calls, so moving a line changes the bytes written. The
  // four sections are forced and appear as {} when empty.
  v("exporter", s.globalExporter, always);
  v("metrics", s.metricsExporter, always);
  v("traces", s.traces, always);
  v("logs", s.logsExporter, always);
  v("logLevel", s.logLevel, omitEmpty);
  v("heapDump", s.heapDump, omitEmpty);
  v("resourceSync", s.resourceSync, omitEmpty);
}

template <class V>
void fields(V& v, TovraObservabilityStatus& s) {
  // With no sync status the whole status is {}.
  v("resourceSyncStatus", s.resourceSyncStatus, omitEmpty);
}

template <class V>
void fields(V& v, TovraObservability& s) {
  // Adds nothing of its own to the fields common to the kinds.
  kindFields(v, s);
}

template <class V>
void fields(V& v, TovraObservabilityList& s) {
  // Here too the shared helper does the work; an unset item list gives null.
  listFields(v, s);
}

}  // namespace tovra::deployment::v1alpha1
