// TovraObservability: where a project's services send their telemetry. One object per project,
// named "default".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/field.h"
#include "lib/k8s/meta.h"
#include "operators/deployment/apis/tovra/v1alpha1/admission.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

namespace tovra::deployment::v1alpha1 {

// Selects the platform's own console as exporter; it has no settings.
struct TovraConsole {
  // With no members, any two values are equal; what counts is whether the optional around it is
  // set.
  bool operator==(const TovraConsole&) const = default;
};

// Both flags are off by default, so a zero value asks for TLS with verification.
struct TLSObservability {
  // Rules out the other three settings; validateTls reports each one that is set beside it.
  bool insecure = false;
  std::optional<k8s::LocalObjectReference> caSecret{};          // a "tls-ca" secret
  std::optional<k8s::LocalObjectReference> clientCertSecret{};  // a "tls" secret
  bool insecureSkipVerify = false;
  bool operator==(const TLSObservability&) const = default;
};

// Wraps the selector so that the JSON has a secretKeyRef object inside valueFrom.
struct ValueFrom {
  k8s::SecretKeySelector secretKeySelector{};
  bool operator==(const ValueFrom&) const = default;
};

// Needs a name and exactly one of value and valueFrom. The type can hold both or neither;
// validateHeaders is what refuses them.
struct Header {
  std::string name{};
  std::optional<std::string> value{};  // present even when empty
  std::optional<ValueFrom> valueFrom{};
  bool operator==(const Header&) const = default;
};

struct Otlp {
  // For example "collector:4317"; validateOtlp accepts only ports 80, 443, 4317 and 4318.
  std::string endpoint{};  // host or IPv4 address, ":" and port
  std::vector<Header> headers{};
  TLSObservability tls{};
  bool operator==(const Otlp&) const = default;
};

struct PrometheusWrite {
  std::string endpoint{};  // a URL
  std::vector<Header> headers{};
  TLSObservability tls{};
  bool operator==(const PrometheusWrite&) const = default;
};

struct SplunkHec {
  // Not optional, so it is written even when untouched, and its name and key are checked for each
  // Splunk exporter.
  k8s::SecretKeySelector tokenSecret{};
  std::string endpoint{};  // a URL
  std::string source{};
  std::string sourceType{};
  std::string index{};
  TLSObservability tls{};
  bool operator==(const SplunkHec&) const = default;
};

struct GoogleCloud {
  // The name is checked as a label with a limit of 60.
  k8s::LocalObjectReference serviceAccountKeySecret{};  // its key "key.json" holds the key
  bool operator==(const GoogleCloud&) const = default;
};

struct TovraProbabilistic {
  // Kept as text so that it is written back exactly as given; it becomes a 32-bit float only while
  // being validated.
  std::string samplingPercentage{};  // decimal text, 0 to 100
  bool operator==(const TovraProbabilistic&) const = default;
};

struct TovraTracesSampling {
  TovraProbabilistic probabilistic{};
  bool operator==(const TovraTracesSampling&) const = default;
};

// The default exporter. At most one member may be set; the type allows more, and validateSpec
// reports that as an error on the section.
struct TovraObservabilityGlobal {
  std::optional<TovraConsole> tovraConsole{};
  std::optional<Otlp> otlp{};
  std::optional<SplunkHec> splunkHec{};
  std::optional<GoogleCloud> googleCloud{};
  bool operator==(const TovraObservabilityGlobal&) const = default;
};

// The same rule of at most one exporter holds here, and this is the only section that offers
// prometheusWrite.
struct TovraObservabilityMetrics {
  std::optional<TovraConsole> tovraConsole{};
  std::optional<Otlp> otlp{};
  std::optional<PrometheusWrite> prometheusWrite{};
  std::optional<SplunkHec> splunkHec{};
  std::optional<GoogleCloud> googleCloud{};
  bool operator==(const TovraObservabilityMetrics&) const = default;
};

// Takes no Splunk exporter. Sampling is a setting, not an exporter, and does not count towards the
// limit of one.
struct TovraObservabilityTraces {
  std::optional<TovraConsole> tovraConsole{};
  std::optional<Otlp> otlp{};
  std::optional<GoogleCloud> googleCloud{};
  std::optional<TovraTracesSampling> sampling{};
  bool operator==(const TovraObservabilityTraces&) const = default;
};

// Takes no console exporter, so at most one of these three may be set.
struct TovraObservabilityLogs {
  std::optional<Otlp> otlp{};
  std::optional<SplunkHec> splunkHec{};
  std::optional<GoogleCloud> googleCloud{};
  bool operator==(const TovraObservabilityLogs&) const = default;
};

struct CredentialSecretReference {
  k8s::SecretKeySelector awsAccessKeyID{};
  // Read and written under the JSON key awsSecretAccessKey.
  k8s::SecretKeySelector awdSecretAccessKey{};
  bool operator==(const CredentialSecretReference&) const = default;
};

struct AWS {
  std::string bucket{};
  std::string region{};
  // Zero is left out of the JSON, so on the wire it looks the same as a count that was never
  // given.
  std::int64_t concurrentUploads = 0;
  // When unset this is written as null; the key itself does not disappear.
  std::optional<CredentialSecretReference> credentialSecretReference{};
  bool operator==(const AWS&) const = default;
};

struct TovraHeapDumpExtension {
  // Optional, so an interval that was not given stays distinct from one of zero length.
  std::optional<k8s::Duration> inotifyScanInterval{};
  std::optional<k8s::Duration> eagainBackoffInterval{};
  std::string path{};
  std::int64_t bufferSizeInMiB = 0;
  std::optional<AWS> aws{};
  bool operator==(const TovraHeapDumpExtension&) const = default;
};

// The four telemetry sections are held by value and so are in the JSON even when empty; the log
// level, heap dump and sync settings drop out when unset.
struct TovraObservabilitySpec {
  TovraObservabilityGlobal globalExporter{};
  TovraObservabilityMetrics metricsExporter{};
  TovraObservabilityTraces traces{};
  TovraObservabilityLogs logsExporter{};
  std::string logLevel{};
  std::optional<TovraHeapDumpExtension> heapDump{};
  std::optional<ResourceSync> resourceSync{};
  bool operator==(const TovraObservabilitySpec&) const = default;
};

struct TovraObservabilityStatus {
  std::optional<ResourceSyncStatus> resourceSyncStatus{};
  bool operator==(const TovraObservabilityStatus&) const = default;
};

// Holds one observability object together with its checks; the JSON form is defined apart from it,
// in the fields() overloads.
class TovraObservability final : public SyncableKind<TovraObservability> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ObjectMeta objectMeta{};
  TovraObservabilitySpec spec{};
  TovraObservabilityStatus status{};

  // Collects problems across all sections instead of stopping at the first, so a user sees them
  // together.
  k8s::field::ErrorList validateSpec() const;
  // Folds the list from validateSpec into one result.
  base::Result<void> Validate() const;

  // Admission: creation checks the name too, an update only the spec (`old` is not read),
  // and deletion is always accepted.
  Admission ValidateCreate() const;
  // The new state is the object this is called on.
  Admission ValidateUpdate(const TovraObservability& old) const;
  Admission ValidateDelete() const;
  // Registers the kind's validating webhook with `mgr`; its error, if any, is returned.
  base::Result<void> SetupWebhookWithManager(WebhookRegistry& mgr) const;
};

// The checks of one exporter, one TLS record, a header list and a sampling percentage; each
// path is that of the checked part.
k8s::field::ErrorList validateOtlp(const k8s::field::Path& path, const Otlp& otlp);
// Checks the token's selector, the endpoint as a URL, and the TLS record.
k8s::field::ErrorList validateSplunkHec(const k8s::field::Path& path, const SplunkHec& hec);
k8s::field::ErrorList validateGoogleCloud(const k8s::field::Path& path, const GoogleCloud& gc);
k8s::field::ErrorList validatePrometheusWrite(const k8s::field::Path& path,
                                              const PrometheusWrite& pw);
// Reports settings that clash with insecure and also checks the names of the secrets that are set.
k8s::field::ErrorList validateTls(const k8s::field::Path& path, const TLSObservability& tls);
// An error names the position of its header in the list.
k8s::field::ErrorList validateHeaders(const k8s::field::Path& path,
                                      const std::vector<Header>& headers);
// Both 0 and 100 are allowed.
k8s::field::ErrorList validateProbabilisticSampling(const k8s::field::Path& path,
                                                    std::string_view percentage);

class TovraObservabilityList final : public k8s::ListKind<TovraObservabilityList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  // Unset is written as null, an empty vector as [].
  std::optional<std::vector<TovraObservability>> items{};
};

}  // namespace tovra::deployment::v1alpha1
