#include "cli/internal/client/k8s.h"

#include <ostream>

#include "cli/internal/client/client.h"

namespace tovra::client {

struct ConfiguredK8sClient::Clients {};

namespace {
base::Error notBuilt() { return base::Error("regional resource client not built yet"); }
}  // namespace

base::Result<k8s::PodList> ConfiguredK8sClient::GetPodsForService(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<std::vector<std::string>> ConfiguredK8sClient::GetPodNamesForService(
    std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraRouteList> ConfiguredK8sClient::GetTovraRoutes() const {
  return base::fail(notBuilt());
}
base::Result<api::TovraRouteList> ConfiguredK8sClient::GetTovraRoutesForService(
    std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraRoute> ConfiguredK8sClient::GetTovraRoute(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::CreateTovraRoute(const api::TovraRoute&) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::UpdateTovraRoute(const api::TovraRoute&) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::DeleteTovraRoute(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraService> ConfiguredK8sClient::GetTovraService(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraServiceList> ConfiguredK8sClient::GetTovraServices() const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::CreateTovraService(const api::TovraService&) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraService> ConfiguredK8sClient::UpdateTovraService(
    const api::TovraService&) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::DeleteTovraService(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraStore> ConfiguredK8sClient::GetTovraStore(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraStoreList> ConfiguredK8sClient::GetTovraStores() const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::CreateTovraStore(const api::TovraStore&) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::DeleteTovraStore(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraSecret> ConfiguredK8sClient::GetTovraSecret(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::CreateTovraSecret(const api::TovraSecret&) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::UpdateTovraSecret(const api::TovraSecret&) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::DeleteTovraSecret(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<api::TovraSecretList> ConfiguredK8sClient::ListTovraSecrets() const {
  return base::fail(notBuilt());
}
base::Result<api::TovraObservability> ConfiguredK8sClient::GetDefaultTovraObservability() const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::UpdateTovraObservability(
    const api::TovraObservability&) const {
  return base::fail(notBuilt());
}
base::Result<api::ContainerRegistryConfig> ConfiguredK8sClient::GetDefaultContainerRegistryConfig()
    const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::UpdateContainerRegistryConfig(
    const api::ContainerRegistryConfig&) const {
  return base::fail(notBuilt());
}
base::Result<void> ConfiguredK8sClient::DeleteReplicaSets(std::string_view) const {
  return base::fail(notBuilt());
}
base::Result<std::unique_ptr<K8sLogReader>> ConfiguredK8sClient::GetLogs(
    std::string_view, std::string_view, std::optional<std::int64_t>, bool) const {
  return base::fail(notBuilt());
}
base::Result<std::unique_ptr<K8sLogReader>> ConfiguredK8sClient::GetEvents(bool,
                                                                           EventFilter) const {
  return base::fail(notBuilt());
}
bool ConfiguredK8sClient::IsExpired() const {
  return std::chrono::system_clock::now() + std::chrono::minutes(5) > expiry_;
}

K8sLogEntry k8sEventToLogEntry(const k8s::Event&) { return {}; }

base::Result<ConfiguredK8sClient> GetK8sClient(Client&, const names::ProjectName&,
                                               const projects::v1alpha::Region*, std::ostream&) {
  return base::fail(notBuilt());
}

}  // namespace tovra::client
