// The resource client of one region: what the commands do to deployed services, stores,
// routes, secrets, observability settings and container-registry settings goes to the
// region's resource API, in the project's namespace (the project id). GetK8sClient builds it
// from the management client's access token and command metadata and from the project's
// Region record; it is read-only afterwards, so the logs command's tasks share one.
//
// Errors of the resource API are the REST library's status errors and keep their reason
// (k8s::IsNotFound, k8s::IsForbidden ...), also where an operation wraps them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/names/names.h"
#include "lib/base/error.h"
#include "lib/k8s/context.h"
#include "lib/k8s/core.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::projects::v1alpha {
class Region;
}

namespace tovra::client {

class Client;

// One line of a pod's log, or one event.
struct K8sLogEntry {
  std::chrono::system_clock::time_point Timestamp{};
  std::string Message;
  // The zone offset the time stamp was written with (0 for "Z" and for times not read from
  // text).
  std::chrono::seconds Offset{0};
};

// A stream of entries: while Scan gives true, LogEntry is the current entry, valid until the
// next Scan; once it gives false, Err tells a normal end (success) from a failure. A reader is
// used by one thread.
class K8sLogReader {
 public:
  virtual ~K8sLogReader() = default;
  virtual base::Result<void> Err() const = 0;
  virtual const K8sLogEntry& LogEntry() = 0;
  virtual bool Scan() = 0;
  // Whether the next Scan has its answer without waiting for the server: the reader holds a
  // whole entry, or knows the end.
  virtual bool Buffered() const = 0;
};

// True keeps the event.
using EventFilter = std::function<bool(const k8s::Event&)>;

// "[Normal ] 2024-05-01 10:00:00 CEST TovraService shop - Deployed: ready", timed at the
// event's last time stamp, shown in the machine's local zone.
K8sLogEntry k8sEventToLogEntry(const k8s::Event& event);

namespace api = tovra::deployment::v1alpha1;

class ConfiguredK8sClient {
 public:
  names::ProjectName ProjectName;
  // The region the client was built for (its back-office proxy host and the like).
  std::shared_ptr<const projects::v1alpha::Region> Region;

  // The pods of the service, by the platform's service label. A missing service is
  // "a service named '<name>' was not found"; no pods is an empty list.
  base::Result<k8s::PodList> GetPodsForService(std::string_view service) const;
  // The pods of a service the caller has read already, without a second read of it.
  base::Result<k8s::PodList> GetPodsForService(const api::TovraService& service) const;
  base::Result<std::vector<std::string>> GetPodNamesForService(std::string_view service) const;

  // List operations give an empty list when the server answers NotFound.
  base::Result<api::TovraRouteList> GetTovraRoutes() const;
  base::Result<api::TovraRouteList> GetTovraRoutesForService(std::string_view service) const;
  base::Result<api::TovraRoute> GetTovraRoute(std::string_view name) const;
  // Writes validate first; an invalid object is not sent.
  base::Result<void> CreateTovraRoute(const api::TovraRoute& route) const;
  base::Result<void> UpdateTovraRoute(const api::TovraRoute& route) const;
  base::Result<void> DeleteTovraRoute(std::string_view name) const;

  base::Result<api::TovraService> GetTovraService(std::string_view name) const;
  base::Result<api::TovraServiceList> GetTovraServices() const;
  base::Result<void> CreateTovraService(const api::TovraService& service) const;
  // The service as stored.
  base::Result<api::TovraService> UpdateTovraService(const api::TovraService& service) const;
  base::Result<void> DeleteTovraService(std::string_view name) const;

  base::Result<api::TovraStore> GetTovraStore(std::string_view name) const;
  base::Result<api::TovraStoreList> GetTovraStores() const;
  // Sent as it is: stores have no client-side checks.
  base::Result<void> CreateTovraStore(const api::TovraStore& store) const;
  base::Result<void> DeleteTovraStore(std::string_view name) const;

  base::Result<api::TovraSecret> GetTovraSecret(std::string_view name) const;
  base::Result<void> CreateTovraSecret(const api::TovraSecret& secret) const;
  base::Result<void> UpdateTovraSecret(const api::TovraSecret& secret) const;
  base::Result<void> DeleteTovraSecret(std::string_view name) const;
  base::Result<api::TovraSecretList> ListTovraSecrets() const;

  // The project's single settings objects, named "default". A missing one is "default ...
  // resource not found: <the NotFound error>"; other errors come unchanged.
  base::Result<api::TovraObservability> GetDefaultTovraObservability() const;
  base::Result<void> UpdateTovraObservability(const api::TovraObservability& o) const;
  base::Result<api::ContainerRegistryConfig> GetDefaultContainerRegistryConfig() const;
  base::Result<void> UpdateContainerRegistryConfig(const api::ContainerRegistryConfig& c) const;

  // Restarts a service by deleting its replica sets; the names of those deleted, none when
  // the service has none. An empty service name is refused, as it would select every
  // replica set of the project. Not bound by the call timeout.
  base::Result<std::vector<std::string>> DeleteReplicaSets(std::string_view service) const;

  // The log of one container of a pod, each line with its time stamp; `tailLines` nothing for
  // the whole log; with `follow` the stream stays open until the server ends it or `ctx` is
  // cancelled. Not bound by the call timeout.
  base::Result<std::unique_ptr<K8sLogReader>> GetLogs(std::string_view pod,
                                                      std::string_view container,
                                                      std::optional<std::int64_t> tailLines,
                                                      bool follow,
                                                      const k8s::Context& ctx = {}) const;
  // The project's events about service resources that `filter` keeps: listed once, or
  // watched with `follow` until the server or `ctx` ends the watch. Not bound by the call
  // timeout.
  base::Result<std::unique_ptr<K8sLogReader>> GetEvents(bool follow, EventFilter filter,
                                                        const k8s::Context& ctx = {}) const;

  // Whether the access token the client sends runs out within five minutes.
  bool IsExpired() const;

  // The REST clients; defined where they are built.
  struct Clients;

 private:
  friend base::Result<ConfiguredK8sClient> GetK8sClient(Client& managementClient,
                                                        const names::ProjectName& project,
                                                        const projects::v1alpha::Region* region,
                                                        std::ostream& out);

  // A deadline of the call timeout, started when called.
  k8s::Context callContext() const;
  // The project namespace: the project id.
  std::string ns() const;
  // The pods that carry `service`'s label.
  base::Result<k8s::PodList> listPods(const k8s::Context& ctx, std::string_view service) const;

  std::shared_ptr<const Clients> clients_;
  std::chrono::nanoseconds timeout_{};
  std::chrono::system_clock::time_point expiry_{};
  // Standard output: the replica-set lines and the end of an event watch.
  std::ostream* out_ = nullptr;
};

// The detail of an error of GetK8sClient that lies with the region record (its endpoint, its
// certificate authority, its switches), not with the login.
struct UnusableRegion {};

// The client of `project` in `region`, sending the cached access token (renewed when it
// expires soon; its error comes back unchanged, before anything else), the management
// client's user agent and command metadata. A region that asks to skip the certificate check
// is refused unless the management connection itself is plain text by the user's choice.
// `out` is standard output.
base::Result<ConfiguredK8sClient> GetK8sClient(Client& managementClient,
                                               const names::ProjectName& project,
                                               const projects::v1alpha::Region* region,
                                               std::ostream& out);

}  // namespace tovra::client
