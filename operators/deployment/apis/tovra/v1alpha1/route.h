// TovraRoute: makes services of a project reachable from outside under a host name.
#pragma once

#include <map>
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

struct HTTPRouteDestination {
  std::string service{};
  bool operator==(const HTTPRouteDestination&) const = default;
};

// Maps a path prefix to a service.
struct HTTPRoute {
  std::string name{};
  std::string prefix{};
  HTTPRouteDestination route{};
  bool operator==(const HTTPRoute&) const = default;
};

struct HTTPCorsPolicy {
  std::vector<std::string> allowOrigins{};
  std::vector<std::string> allowMethods{};
  bool operator==(const HTTPCorsPolicy&) const = default;
};

struct RouteTLS {
  std::optional<k8s::LocalObjectReference> clientValidationCA{};  // a "tls-ca" secret
  std::optional<k8s::LocalObjectReference> serverCertificate{};   // a "tls" secret
  bool operator==(const RouteTLS&) const = default;
};

// One rule on a client certificate's subject; exactly one field is meant to be set.
struct SubjectMatch {
  std::string exact{};
  std::string hasSuffix{};
  std::string hasPrefix{};
  std::string regex{};
  bool operator==(const SubjectMatch&) const = default;
};

struct ClientCertificate {
  std::optional<std::vector<SubjectMatch>> subjectMatches{};
  bool operator==(const ClientCertificate&) const = default;
};

struct HTTPBasic {
  std::string realm{};
  // User name to "sha256:", "sha384:" or "sha512:" and the base64 of the digest.
  std::map<std::string, std::string> passwordHashes{};
  bool operator==(const HTTPBasic&) const = default;
};

struct Validation {
  std::optional<ClientCertificate> clientCertificate{};
  std::optional<HTTPBasic> httpBasic{};
  bool operator==(const Validation&) const = default;
};

struct TovraRouteSpec {
  // Never made is apart from empty: validation requires the list, not entries.
  std::optional<std::vector<HTTPRoute>> routes{};
  std::optional<HTTPCorsPolicy> corsPolicy{};
  std::string host{};
  RouteTLS tls{};
  std::optional<Validation> validation{};
  std::optional<ResourceSync> resourceSync{};
  bool operator==(const TovraRouteSpec&) const = default;
};

struct TovraRouteStatus {
  std::vector<k8s::Condition> conditions{};
  std::optional<ResourceSyncStatus> resourceSyncStatus{};
  bool operator==(const TovraRouteStatus&) const = default;
};

class TovraRoute final : public SyncableKind<TovraRoute> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ObjectMeta objectMeta{};
  TovraRouteSpec spec{};
  TovraRouteStatus status{};

  k8s::field::ErrorList validateSpec() const;
  base::Result<void> Validate() const;

  // Admission: creation checks the name too, an update only the spec (`old` is not read),
  // and deletion is always accepted.
  Admission ValidateCreate() const;
  Admission ValidateUpdate(const TovraRoute& old) const;
  Admission ValidateDelete() const;
  // Registers the kind's validating webhook with `mgr`; its error, if any, is returned.
  base::Result<void> SetupWebhookWithManager(WebhookRegistry& mgr) const;
};

// The check of one password hash's encoded digest, for an algorithm whose digests have
// `length` bytes.
k8s::field::ErrorList validateHash(const k8s::field::Path& path, std::string_view algorithm,
                                   int length, std::string_view encoded);

class TovraRouteList final : public k8s::ListKind<TovraRouteList> {
 public:
  k8s::TypeMeta typeMeta{};
  k8s::ListMeta listMeta{};
  std::optional<std::vector<TovraRoute>> items{};
};

}  // namespace tovra::deployment::v1alpha1
