/*
 * Finds the platform's containers on this machine by comparing image references with the
 * configured repositories, and presents the runtime ones as service objects. The listing from the
 * engine passes through one filter, onlyRuntimes, and the callers then inspect the survivors,
 * index them by name or convert them. Engine failures are passed up as errors, except in
 * isLocalConsoleDown, which turns them into an answer. The repositories are read through `getenv`
 * on each call, so nothing is cached between queries.
 */
#include "cli/cmd/tovra/services/shared/local_containers.h"

#include "cli/internal/util/deployment.h"
#include "lib/k8s/meta.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

std::string localConsoleImage(const util::Getenv& getenv) { return util::ConsoleImage(getenv); }
std::string localConsoleImageName(const util::Getenv& getenv) {
  return localConsoleImage(getenv) + ":" + localConsoleImageVersion;
}
std::string runtimeImage(const util::Getenv& getenv) {
  return util::RuntimeImageRepository(getenv);
}
std::string proxyImage(const util::Getenv& getenv) { return util::ProxyImageRepository(getenv); }
std::string newTovraRuntimeImage(const util::Getenv& getenv) {
  return util::NewRuntimeImageRepository(getenv);
}

base::Result<std::vector<engine::Container>> getContainers() {
  engine::Client client = TRY(engine::Client::FromEnv());
  return client.ContainerList();
}

// A repository matches anywhere in the reference, so the tag plays no part. An empty repository is
// skipped because a search for "" succeeds in any string and would make every container a runtime.
bool isRuntime(std::string_view image, const util::Getenv& getenv) {
  for (const std::string& repo :
       {proxyImage(getenv), runtimeImage(getenv), newTovraRuntimeImage(getenv)})
    if (!repo.empty() && image.find(repo) != std::string_view::npos) return true;
  return false;
}

bool isLocalConsole(const engine::Container& container, const util::Getenv& getenv) {
  std::string repo = localConsoleImage(getenv);
  return !repo.empty() && container.Image.find(repo) != std::string::npos;
}

// An engine that can't be reached gives the same answer as a missing console, so a caller that
// needs to tell them apart must use getContainers.
bool isLocalConsoleDown(const util::Getenv& getenv) {
  auto containers = getContainers();
  if (!containers) return true;
  for (const engine::Container& c : *containers)
    if (isLocalConsole(c, getenv)) return false;
  return true;
}

std::string getContainerVersion(std::string_view image) {
  size_t colon = image.rfind(':');
  return std::string(colon == std::string_view::npos ? image : image.substr(colon + 1));
}

std::string firstName(const engine::Container& container) {
  if (container.Names.empty()) return "";
  std::string_view name = container.Names.front();
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

namespace {

// Takes the listing by value so that the matching entries can be moved out; their order is kept.
std::vector<engine::Container> onlyRuntimes(std::vector<engine::Container> all,
                                            const util::Getenv& getenv) {
  std::vector<engine::Container> out;
  for (engine::Container& c : all)
    if (isRuntime(c.Image, getenv)) out.push_back(std::move(c));
  return out;
}

}  // namespace

base::Result<std::vector<engine::Container>> runtimeContainers(const util::Getenv& getenv) {
  return onlyRuntimes(TRY(getContainers()), getenv);
}

// One client serves both the listing and the inspections. A container that can't be inspected, for
// instance because it was removed after the listing, fails the whole call.
base::Result<std::vector<engine::ContainerJSON>> runtimeContainersDetailed(
    const util::Getenv& getenv) {
  engine::Client client = TRY(engine::Client::FromEnv());
  std::vector<engine::Container> runtimes = onlyRuntimes(TRY(client.ContainerList()), getenv);
  std::vector<engine::ContainerJSON> out;
  for (const engine::Container& c : runtimes) out.push_back(TRY(client.ContainerInspect(c.ID)));
  return out;
}

base::Result<std::map<std::string, engine::Container>> runtimeContainersByName(
    const util::Getenv& getenv) {
  std::map<std::string, engine::Container> out;
  for (engine::Container& c : TRY(runtimeContainers(getenv))) {
    std::string name = firstName(c);
    if (name.empty()) continue;
    // Moving `c` is fine here because `name` is already a separate string.
    out.insert_or_assign(std::move(name), std::move(c));
  }
  return out;
}

base::Result<v1::TovraServiceList> localClient::GetTovraServices() const {
  std::vector<engine::ContainerJSON> records = TRY(runtimeContainersDetailed(getenv_));
  std::vector<v1::TovraService> items;
  for (const engine::ContainerJSON& r : records) {
    v1::TovraService s;
    // Inspection names carry a leading "/", so "/web" becomes "web", the same form firstName
    // gives.
    s.objectMeta.name = r.Name.empty() ? "" : r.Name.substr(1);
    // The start time stands in for the creation time. One that can't be parsed fails the whole
    // list, not just this entry.
    s.objectMeta.creationTimestamp = TRY(k8s::Time::parse(r.State.StartedAt));
    s.spec.containers = std::vector<v1::TovraContainer>{v1::TovraContainer{}};
    // This is the engine's own state word, such as "running", not a summary like "Ready" that
    // verifyServiceRunning looks for.
    s.status.summary = r.State.Status;
    s.status.replicas = 1;
    items.push_back(std::move(s));
  }
  v1::TovraServiceList list;
  list.items = std::move(items);
  return list;
}

}  // namespace tovra::cmd
