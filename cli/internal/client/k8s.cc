/*
 * Carries out the CLI's operations on a project's resources in one region, and builds the client
 * that does so. GetK8sClient gets the access token, checks the region record, and puts typed REST
 * clients for the project's namespace behind one shared pointer. The operations then pick a
 * client, start a deadline with callContext and return the server's answer or its error. Listings
 * mostly read NotFound as empty, while reads of a single object pass it on as an error. Deleting
 * replica sets is the exception to the deadline, since it sends a request per set.
 */
#include "cli/internal/client/k8s.h"

#include <ostream>

#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s_internal.h"
#include "lib/k8s/status.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::client {

namespace {

// Lists that come back NotFound (a namespace the region has not made yet) read as empty.
template <class L>
base::Result<L> emptyIfNotFound(base::Result<L> list) {
  // Only NotFound becomes an empty list. Other errors, such as a refused login or a timeout, pass
  // through, so that they are not mistaken for a project without resources.
  if (!list && k8s::IsNotFound(list.error())) return L{};
  return list;
}

// Turns the answer of a write into success or failure, for operations whose callers have no use
// for the stored object. The error is handed on as it came, so its status reason can still be
// tested.
base::Result<void> dropResult(const auto& result) {
  if (!result) return base::fail(result.error());
  return {};
}

// For a service "shop" this gives the service label's key followed by "=shop", an equality
// selector.
std::string serviceSelector(std::string_view service) {
  return fmt::format("{}={}", api::ServiceLabel, service);
}

}  // namespace

// The clock starts here, so a context is made for each operation rather than kept in the client,
// where it would run out for later calls.
k8s::Context ConfiguredK8sClient::callContext() const {
  return k8s::Context::withTimeout(timeout_);
}

std::string ConfiguredK8sClient::ns() const { return ProjectName.ID(); }

// Reads the service before listing its pods, because a label listing gives the same empty answer
// for a service without pods and for one that does not exist.
base::Result<k8s::PodList> ConfiguredK8sClient::GetPodsForService(std::string_view service) const {
  // One context serves both requests, so the read and the listing together have to fit in a single
  // call timeout.
  k8s::Context ctx = callContext();
  auto found = clients_->serviceClient.Get(ctx, service);
  if (!found) {
    // Only NotFound is reworded for the user; other failures keep their own error.
    if (k8s::IsNotFound(found.error()))
      return base::failf("a service named '{}' was not found", service);
    return base::fail(found.error());
  }
  return listPods(ctx, service);
}

// The caller's object stands as proof that the service exists, which saves the Get that the
// overload by name makes. If the service has been deleted since, the result is simply what the
// label still matches.
base::Result<k8s::PodList> ConfiguredK8sClient::GetPodsForService(
    const api::TovraService& service) const {
  return listPods(callContext(), service.objectMeta.name);
}

// Takes the context from its caller instead of starting one, so that a preceding request can share
// the deadline.
base::Result<k8s::PodList> ConfiguredK8sClient::listPods(const k8s::Context& ctx,
                                                         std::string_view service) const {
  k8s::ListOptions opts;
  opts.labelSelector = serviceSelector(service);
  return emptyIfNotFound(clients_->typed.CoreV1().Pods(ns()).List(ctx, opts));
}

base::Result<std::vector<std::string>> ConfiguredK8sClient::GetPodNamesForService(
    std::string_view service) const {
  // Errors of the lookup, including that of a missing service, leave here through TRY; the names
  // keep the order of the pod list.
  auto pods = TRY(GetPodsForService(service));
  std::vector<std::string> names;
  names.reserve(pods.items.size());
  for (const k8s::Pod& pod : pods.items) names.push_back(pod.GetName());
  return names;
}

base::Result<api::TovraRouteList> ConfiguredK8sClient::GetTovraRoutes() const {
  return emptyIfNotFound(clients_->routeClient.List(callContext()));
}

base::Result<api::TovraRouteList> ConfiguredK8sClient::GetTovraRoutesForService(
    std::string_view service) const {
  k8s::ListOptions opts;
  // Routes are matched by the part-of label, not by the service label that selects pods and
  // replica sets.
  opts.labelSelector = fmt::format("{}={}", api::PartOfLabel, service);
  return emptyIfNotFound(clients_->routeClient.List(callContext(), opts));
}

base::Result<api::TovraRoute> ConfiguredK8sClient::GetTovraRoute(std::string_view name) const {
  // No emptyIfNotFound here: a single missing object is an error that the caller can test with
  // k8s::IsNotFound.
  return clients_->routeClient.Get(callContext(), name);
}

base::Result<void> ConfiguredK8sClient::CreateTovraRoute(const api::TovraRoute& route) const {
  // TRY returns the validation error at once, so the request below is not made for an invalid
  // route.
  TRY(route.Validate());
  return dropResult(clients_->routeClient.Create(callContext(), route));
}

base::Result<void> ConfiguredK8sClient::UpdateTovraRoute(const api::TovraRoute& route) const {
  TRY(route.Validate());
  return dropResult(clients_->routeClient.Update(callContext(), route));
}

base::Result<void> ConfiguredK8sClient::DeleteTovraRoute(std::string_view name) const {
  return clients_->routeClient.Delete(callContext(), name);
}

base::Result<api::TovraService> ConfiguredK8sClient::GetTovraService(std::string_view name) const {
  return clients_->serviceClient.Get(callContext(), name);
}

base::Result<api::TovraServiceList> ConfiguredK8sClient::GetTovraServices() const {
  return emptyIfNotFound(clients_->serviceClient.List(callContext()));
}

base::Result<void> ConfiguredK8sClient::CreateTovraService(const api::TovraService& service) const {
  TRY(service.Validate());
  return dropResult(clients_->serviceClient.Create(callContext(), service));
}

base::Result<api::TovraService> ConfiguredK8sClient::UpdateTovraService(
    const api::TovraService& service) const {
  TRY(service.Validate());
  // Unlike the other updates, this one hands back the server's answer, so the caller sees the
  // service as it was stored.
  return clients_->serviceClient.Update(callContext(), service);
}

base::Result<void> ConfiguredK8sClient::DeleteTovraService(std::string_view name) const {
  return clients_->serviceClient.Delete(callContext(), name);
}

base::Result<api::TovraStore> ConfiguredK8sClient::GetTovraStore(std::string_view name) const {
  return clients_->storeClient.Get(callContext(), name);
}

base::Result<api::TovraStoreList> ConfiguredK8sClient::GetTovraStores() const {
  return emptyIfNotFound(clients_->storeClient.List(callContext()));
}

base::Result<void> ConfiguredK8sClient::CreateTovraStore(const api::TovraStore& store) const {
  return dropResult(clients_->storeClient.Create(callContext(), store));
}

base::Result<void> ConfiguredK8sClient::DeleteTovraStore(std::string_view name) const {
  return clients_->storeClient.Delete(callContext(), name);
}

base::Result<api::TovraSecret> ConfiguredK8sClient::GetTovraSecret(std::string_view name) const {
  return clients_->secretClient.Get(callContext(), name);
}

base::Result<void> ConfiguredK8sClient::CreateTovraSecret(const api::TovraSecret& secret) const {
  TRY(secret.Validate());
  return dropResult(clients_->secretClient.Create(callContext(), secret));
}

base::Result<void> ConfiguredK8sClient::UpdateTovraSecret(const api::TovraSecret& secret) const {
  TRY(secret.Validate());
  return dropResult(clients_->secretClient.Update(callContext(), secret));
}

base::Result<void> ConfiguredK8sClient::DeleteTovraSecret(std::string_view name) const {
  return clients_->secretClient.Delete(callContext(), name);
}

base::Result<api::TovraSecretList> ConfiguredK8sClient::ListTovraSecrets() const {
  return emptyIfNotFound(clients_->secretClient.List(callContext()));
}

base::Result<api::TovraObservability> ConfiguredK8sClient::GetDefaultTovraObservability() const {
  auto got = clients_->observabilityClient.Get(callContext(), "default");
  // Wrapping adds the explanation in front and keeps the server's error inside, so callers can
  // still recognise NotFound.
  if (!got && k8s::IsNotFound(got.error()))
    return base::fail(base::wrap("default tovra observability resource not found", got.error()));
  return got;
}

base::Result<void> ConfiguredK8sClient::UpdateTovraObservability(
    const api::TovraObservability& o) const {
  TRY(o.Validate());
  return dropResult(clients_->observabilityClient.Update(callContext(), o));
}

base::Result<api::ContainerRegistryConfig> ConfiguredK8sClient::GetDefaultContainerRegistryConfig()
    const {
  auto got = clients_->containerRegistryConfigClient.Get(callContext(), "default");
  if (!got && k8s::IsNotFound(got.error()))
    return base::fail(
        base::wrap("default container registry config resource not found", got.error()));
  return got;
}

base::Result<void> ConfiguredK8sClient::UpdateContainerRegistryConfig(
    const api::ContainerRegistryConfig& c) const {
  return dropResult(clients_->containerRegistryConfigClient.Update(callContext(), c));
}

// A restart deletes the replica sets so that their deployments start fresh instances, which
// pull the image again. The deletes run without the call timeout: a service can have many.
base::Result<std::vector<std::string>> ConfiguredK8sClient::DeleteReplicaSets(
    std::string_view service) const {
  // Without a selector the listing would hold every replica set of the project.
  if (service.empty())
    return base::failf(
        "unable to redeploy: no service name given (an empty name would "
        "select every replica set of the project)");
  // A default context carries no deadline; callContext would put the listing and all deletes under
  // one timeout.
  k8s::Context ctx;
  auto sets = clients_->typed.AppsV1().ReplicaSets(ns());
  k8s::ListOptions opts;
  opts.labelSelector = serviceSelector(service);
  // The listing is not passed through emptyIfNotFound, so NotFound is reported as an error here,
  // whereas an empty list gives an empty result.
  auto list = TRY(sets.List(ctx, opts));
  std::vector<std::string> deleted;
  for (const k8s::ReplicaSet& rs : list.items) {
    // Sets are deleted one after another, and the first failure ends the loop with its error. A
    // name is recorded only once its delete has succeeded.
    TRY(sets.Delete(ctx, rs.GetName()));
    deleted.push_back(rs.GetName());
  }
  return deleted;
}

bool ConfiguredK8sClient::IsExpired() const {
  // The five minutes leave room for a command to finish on the token. At 12:00 a token that
  // expires at 12:04 counts as expired, since 12:05 is later; one that expires at 12:05 exactly
  // does not.
  return std::chrono::system_clock::now() + std::chrono::minutes(5) > expiry_;
}

base::Result<ConfiguredK8sClient> GetK8sClient(Client& managementClient,
                                               const names::ProjectName& project,
                                               const projects::v1alpha::Region* region,
                                               std::ostream& out) {
  // Comes before the region checks and outside the lambda, so that a login error returns unchanged
  // and without the UnusableRegion detail.
  Token access = TRY(managementClient.GetCachedAccessToken());
  // What fails from here on lies with the region record.
  auto built = [&]() -> base::Result<ConfiguredK8sClient> {
    // The pointer may be null when the project's region is unknown; every later step dereferences
    // it.
    if (!region) return base::failf("region not found when creating client");
    // The region's switch comes from the server; honoured on its own it would let the server
    // turn off the check under which the access token goes out. The user asks for plain text
    // with --insecure, and only then is the region's wish followed.
    if (region->insecure_skip_tls_verify() && !managementClient.Insecure)
      return base::failf(
          "region '{}' asks to skip the verification of its TLS certificate, which is allowed "
          "only with --insecure",
          region->name());
    // The same holds for an endpoint in plain HTTP, which would carry the token in the clear.
    if (region->endpoint().starts_with("http://") && !managementClient.Insecure)
      return base::failf(
          "region '{}' has a plain HTTP endpoint, which would send the access token in the "
          "clear; this is allowed only with --insecure",
          region->name());

    k8s::Config config;
    config.host = region->endpoint();
    config.bearerToken = access.token;
    // True only if the user passed --insecure as well, because the check above has refused the
    // other case.
    config.tls.insecure = region->insecure_skip_tls_verify();
    config.tls.caData = region->certificate_authority();
    config.userAgent = managementClient.UserAgent;
    // Both forms of the command line travel with the requests as headers, taken from the
    // management client.
    config.headers = {{"Cli-Command-Args", managementClient.CommandArgs},
                      {"Cli-Command-Actual-Args", managementClient.ActualCommandArgs}};

    // One HTTP client for the two sets: one TLS context and one set of kept
    // connections, so a command's later requests reuse the first one's.
    auto http = TRY(k8s::HTTPClient::New(config));
    auto typed = TRY(k8s::Clientset::NewForConfigAndClient(config, http));
    auto cs = TRY(deployment::clientset::Clientset::NewForConfigAndClient(config, http));
    const std::string ns = project.ID();
    const auto& v1 = cs.TovraV1alpha1();

    ConfiguredK8sClient c;
    c.ProjectName = project;
    // A copy of the record, so the client does not depend on how long the caller's region lives.
    c.Region = std::make_shared<const projects::v1alpha::Region>(*region);
    // Held as shared and const: copies of the client use the same REST clients and connections,
    // and none can replace them for the others.
    c.clients_ = std::make_shared<const ConfiguredK8sClient::Clients>(ConfiguredK8sClient::Clients{
        .typed = std::move(typed),
        .secretClient = v1.TovraSecrets(ns),
        .routeClient = v1.TovraRoutes(ns),
        .observabilityClient = v1.TovraObservabilities(ns),
        .containerRegistryConfigClient = v1.ContainerRegistryConfigs(ns),
        .serviceClient = v1.TovraServices(ns),
        .storeClient = v1.TovraStores(ns),
    });
    c.timeout_ = managementClient.timeout();
    // The expiry belongs to the token placed in the config above. IsExpired answers from this
    // stored value and does not ask for a newer token.
    c.expiry_ = access.expiry;
    // Only the address is kept, so the stream has to outlive the client and its copies.
    c.out_ = &out;
    return c;
  }();
  // Each failure inside the lambda arrives here, whether from a check or from building the
  // clients. It keeps its text and gains the UnusableRegion detail, by which callers tell a bad
  // region record from a login problem.
  if (!built) {
    std::string text = built.error().text();
    return base::fail(base::Error::withDetail(std::move(text), UnusableRegion{}, built.error()));
  }
  return built;
}

}  // namespace tovra::client
