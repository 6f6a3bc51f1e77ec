// services deploy: puts an image on the platform as a service, or changes the
// image, environment, store or instance limits of one already deployed.
#include <map>
#include <memory>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/services/deploy/service_deploy.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/k8s/status.h"
#include "lib/strings/strings.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// Creates a service on the platform's Kubernetes API, or updates one that is already there.
// validate() turns the flags into optional limits and checks them, and run() relies on that when
// it hands each region target to deployService(). There the image and the store are checked and a
// complete service is built from the options before the existing one is looked up. The lookup then
// decides between creating it, refusing because it is soft deleted, and copying the new container
// and store into the stored service.
constexpr std::string_view kDefaultStoreName = "default-yugabyte-store";

}  // namespace

// The host is everything before the first slash, or the whole text if there is none. It must begin
// with "tcr." and end with one of the given domains: with the domain "east.test",
// "tcr.east.test/org/app" matches and "docker.io/org/app" does not. An empty domain list matches
// nothing.
bool isTcrImage(std::string_view image, const std::vector<std::string>& registryDomains) {
  if (!image.starts_with("tcr.")) return false;
  std::string_view host = image.substr(0, image.find('/'));
  for (const std::string& domain : registryDomains)
    if (host.ends_with(domain)) return true;
  return false;
}

// Refuses a registry image that does not sit under the region's own registry host and the
// project's owner, since the platform could not pull it. Failing here tells the user at once,
// before anything is deployed.
base::Result<void> validateTCRImage(const config::CachedProject& project, std::string_view image,
                                    const projects::v1alpha::Region& region) {
  const std::string& host = region.container_registry();
  // A region that names no registry gives nothing to compare with, so the image passes.
  if (host.empty()) return {};
  const std::string& owner = project.OwnerFriendlyName;
  std::string underProject = fmt::format("{}/{}/{}/", host, owner, project.FriendlyName);
  std::string underOwner = fmt::format("{}/{}/", host, owner);
  // Used only in the error text. The image itself is compared by its segments below.
  std::string expected =
      project.OwnerType == config::CachedProjectOwnerOrganization
          ? fmt::format("{}<image>:<tag> \nor\n  {}<image>:<tag>", underProject, underOwner)
          : fmt::format("{}<image>:<tag>", underProject);

  // The tag stays attached to the last segment, which is not compared. Four segments are host,
  // owner, project and image, as in "host/acme/shop/cart:1".
  auto segments = strings::Split(image, '/');
  if (segments.size() == 4 && segments[0] == host && segments[1] == owner &&
      segments[2] == project.FriendlyName)
    return {};
  // Three segments leave the project out. That form is refused when the owner is a user.
  if (segments.size() == 3 && project.OwnerType != config::CachedProjectOwnerUser &&
      segments[0] == host && segments[1] == owner)
    return {};
  return base::failf(
      "The container image that you are deploying:\n  {}\n\nis not accessible to the Tovra "
      "service you are deploying, which can only pull TCR images matching:\n  {}\n\nWhen using "
      "tcr images, the region, organization and project must match the region, organization and "
      "project that the Tovra service is being deployed to, otherwise the image will fail to "
      "pull.",
      image, expected);
}

// An annotation set to exactly "true" wins over the conventional name, and if several stores carry
// it the first one listed is taken. With no match of either kind the deployment fails.
base::Result<std::string> determineDefaultStoreName(const client::ConfiguredK8sClient& k8s) {
  v1::TovraStoreList stores = TRY(k8s.GetTovraStores());
  // A reply without items counts as an empty list. value_or returns a new vector, which the const
  // reference keeps alive until the function ends.
  const auto& items = stores.items.value_or(std::vector<v1::TovraStore>{});
  for (const v1::TovraStore& s : items) {
    auto it = s.objectMeta.annotations.find(std::string(v1::DefaultStoreAnnotation));
    if (it != s.objectMeta.annotations.end() && it->second == "true") return s.objectMeta.name;
  }
  // Reached only when no store is annotated as the default. This pass looks at the name alone.
  for (const v1::TovraStore& s : items)
    if (s.objectMeta.name == kDefaultStoreName) return s.objectMeta.name;
  return base::failf("no default store configured on project");
}

base::Result<void> doStoreExistInProject(const client::ConfiguredK8sClient& k8s,
                                         std::string_view store) {
  auto found = k8s.GetTovraStore(store);
  if (found) return {};
  // Only a missing store gets the friendlier message. Other errors are passed on unchanged, so
  // that a failed connection is not reported as a store that does not exist.
  if (k8s::IsNotFound(found.error()))
    return base::failf("deployment failed, no store with name '{}' in project '{}'", store,
                       k8s.ProjectName.ID());
  return base::fail(found.error());
}

// Returns the part after the slash, so "db-secret/password" gives "password". A reference with no
// slash, or with more than one, is refused.
base::Result<std::string> getSecretKey(std::string_view secretEnv) {
  auto pieces = strings::Split(secretEnv, '/');
  if (pieces.size() != 2)
    return base::failf(
        "Invalid secret-env format. The correct format is "
        "MY_VAR1=secret-name/key1,MY_VAR2=secret-name/key2");
  return std::string(pieces[1]);
}

// run() reads the first two arguments without checking the count and relies on this having passed.
// The name must be a DNS label because it becomes the name of the Kubernetes object.
base::Result<void> validateDeployServiceArgs(const cmdline::Command& /*cmd*/,
                                             const cmdline::Args& args) {
  if (args.size() < 2) return base::failf("please specify a service name and Docker image path");
  TRY(command::validateServiceNameAsDNS1123Label(args[0]));
  return command::validateImagePath(args[1]);
}

// For secrets this prints the reference, secret name and key, since that is all the map holds.
// Plain variables are printed with their values. Both come out sorted by name, not in the order
// typed.
void deployServiceOptions::printEnvironment(std::ostream& out) const {
  auto list = [&](const char* heading, const std::map<std::string, std::string>& env) {
    if (env.empty()) return;
    out << heading << "\n";
    for (const auto& [name, value] : env) out << fmt::format("  {}={}\n", name, value);
  };
  list("Deploying with environment variable(s):", envMap);
  list("Deploying with secret environment variable(s):", secretEnvMap);
  // Flushed so that the listing is out before any error from the checks that follow it.
  out.flush();
}

// Gathers every problem before failing, so the user can correct them all in one go.
base::Result<void> deployServiceOptions::validateOptions() const {
  std::vector<std::string> problems;
  for (const auto* env : {&envMap, &secretEnvMap})
    for (const auto& entry : *env)
      for (std::string& p : command::ValidateEnvironmentVariableName(entry.first))
        problems.push_back(std::move(p));
  if (withNoStore && !withStoreName.empty())
    problems.push_back("--with-no-store and --with-store are mutually exclusive");
  if (minInstances && *minInstances <= 0)
    problems.push_back("min instances must be greater than or equal to 1");
  // An empty optional compares as less than any number, so a limit that was not given passes this
  // test without a separate check.
  if (minInstances > 10) problems.push_back("min instances must be less than or equal to 10");
  if (maxInstances && *maxInstances <= 0)
    problems.push_back("max instances must be greater than or equal to 1");
  if (maxInstances > 10) problems.push_back("max instances must be less than or equal to 10");
  // A missing minimum counts as -1, which no valid maximum falls below. With a minimum of 5 and a
  // maximum of 3, 3 < 5 reports the problem.
  if (maxInstances && *maxInstances < minInstances.value_or(-1))
    problems.push_back("min instances must not be greater than max instances");
  if (problems.empty()) return {};
  std::string text = "invalid environment variables in options\n";
  for (const std::string& p : problems) text += "\t\n" + p;
  return base::fail(base::Error(std::move(text)));
}

// Sets only the limits that were given. A stored service with 3 to 10 instances, deployed again
// with --max-instances 5, ends up with 3 to 5.
void deployServiceOptions::mergeAutoscaling(v1::TovraServiceSpec& spec) const {
  // Returning early keeps an empty autoscaling block out of the spec when neither limit was given.
  if (!minInstances && !maxInstances) return;
  if (!spec.resources) spec.resources.emplace();
  if (!spec.resources->autoscaling) spec.resources->autoscaling.emplace();
  if (minInstances) spec.resources->autoscaling->minInstances = *minInstances;
  if (maxInstances) spec.resources->autoscaling->maxInstances = *maxInstances;
}

// Builds the service from the options alone, without contacting the platform. The result is sent
// as it is for a new service, and serves as the source of the container and store for an existing
// one.
base::Result<v1::TovraService> deployServiceOptions::generateTovraService(
    const std::string& name, const std::string& image, const std::string& store) const {
  v1::TovraService s;
  s.objectMeta.name = name;
  s.objectMeta.labels[std::string(v1::PartOfLabel)] = name;
  if (withEmbeddedRuntime)
    s.objectMeta.annotations[std::string(v1::RuntimeAnnotation)] = "embedded";
  v1::TovraContainer container;
  container.image = image;
  for (const auto& [envName, value] : envMap)
    container.env.push_back({.name = envName, .value = value});
  for (const auto& [envName, ref] : secretEnvMap) {
    // Must come before the split on the next line: it proves that there are exactly two pieces, so
    // the first one is the secret's name. A malformed reference ends the deployment here.
    std::string key = TRY(getSecretKey(ref));
    k8s::SecretKeySelector selector{.name = std::string(strings::Split(ref, '/')[0]), .key = key};
    container.env.push_back({.name = envName, .valueFrom = v1::TovraEnvVarSource{selector}});
  }
  s.spec.containers = std::vector<v1::TovraContainer>{std::move(container)};
  // With --with-no-store the store name is empty and the whole store block is left unset.
  if (!withNoStore) s.spec.storeConfig = v1::TovraServiceStoreConfig{.store = {.name = store}};
  mergeAutoscaling(s.spec);
  return s;
}

base::Result<void> deployServiceOptions::deployService(const RegionTarget& target,
                                                       const std::string& name,
                                                       const std::string& image) {
  const client::ConfiguredK8sClient& k8s = target.client;
  // The project's details are fetched only for images from the platform's own registry. Images
  // from elsewhere skip both the fetch and the check.
  if (isTcrImage(image, util::RegistryDomains(app.getenv)))
    TRY(validateTCRImage(TRY(cachedProject(app, target.selection.project)), image, *k8s.Region));
  std::string store;
  if (!withNoStore) {
    if (!withStoreName.empty()) {
      // A store named by the user must exist, while the default is picked from the stores that
      // were listed and needs no second lookup.
      TRY(doStoreExistInProject(k8s, withStoreName));
      store = withStoreName;
    } else {
      store = TRY(determineDefaultStoreName(k8s));
    }
  }
  // Built ahead of the lookup because both branches use it, and so that a bad secret reference
  // fails before anything is written.
  v1::TovraService fresh = TRY(generateTovraService(name, image, store));

  // Stays 1 for a service created here. The update branch replaces it with what the platform
  // returns.
  std::int64_t generation = 1;
  auto existing = k8s.GetTovraService(name);
  if (!existing) {
    const base::Error& err = existing.error();
    // For this lookup, a refusal of access is taken to mean that the project has not been
    // approved.
    if (k8s::IsForbidden(err))
      return base::failf("the project '{}' is not yet approved", k8s.ProjectName.ID());
    if (!k8s::IsNotFound(err)) return base::fail(err);
    // Has to run before the create call, which sends the service as it stands at that moment.
    region.initResourceSync(target, fresh);
    auto created = k8s.CreateTovraService(fresh);
    if (!created) {
      // Someone deployed it since we looked.
      if (k8s::IsConflict(created.error()) || k8s::IsAlreadyExists(created.error()))
        return base::failf("the service '{}' has already been deployed", name);
      return base::fail(created.error());
    }
  } else if (existing->spec.softDeleted) {
    // A soft-deleted service still has its data, so deploying over it is refused and the user
    // chooses between restoring and deleting it for good.
    for (const std::string& line :
         {fmt::format("A service with name '{}' already exists and has been deleted.", name),
          std::string("Either run:"), std::string(),
          fmt::format("    tovra service restore {}", name), std::string(),
          std::string("to restore the service and its data, or run:"), std::string(),
          fmt::format("    tovra service delete {} --hard", name), std::string(),
          std::string("to permanently delete the service and its data, before running deploy "
                      "again.")})
      app.print().Infof("{}", line);
    return base::failf("service already exists in soft deleted state");
  } else {
    // The fetched service is changed in place and sent back, so whatever is not assigned below
    // keeps its stored value.
    v1::TovraService& s = *existing;
    // The platform never stores a service without its container; should one
    // come back anyway, there are no mounts to carry over and nothing sane to
    // replace.
    if (!s.spec.containers || s.spec.containers->empty())
      return base::failf("the service '{}' has no container to update", name);
    // The container is replaced whole, environment included: a variable set by an earlier deploy
    // and not repeated now is gone. Volume mounts are carried over because no option here sets
    // them, and they must be read before the old container list is overwritten.
    v1::TovraContainer container = (*fresh.spec.containers)[0];
    container.volumeMounts = (*s.spec.containers)[0].volumeMounts;
    s.spec.containers = std::vector<v1::TovraContainer>{std::move(container)};
    // The store follows this run's options too. Without --with-store the service gets the default
    // store, whichever one it had before, and --with-no-store removes the setting.
    s.spec.storeConfig = fresh.spec.storeConfig;
    TRY(region.validateAndUpdateResourceSync(target, s));
    // Applied again because the limits merged into the fresh service are not copied across.
    // Merging into the stored spec keeps a limit that was not given this time.
    mergeAutoscaling(s.spec);
    v1::TovraService stored = TRY(k8s.UpdateTovraService(s));
    generation = stored.objectMeta.generation;
  }

  // The wording depends on the generation alone, so an update that comes back still at generation
  // 1 is announced as a new deployment.
  if (generation == 1)
    app.print().Infof(
        "Deployment of service '{}' initiated, check its status with `tovra services list`", name);
  else
    app.print().Infof(
        "Update of service '{}' to generation {} initiated, check its status with `tovra "
        "services list`",
        name, generation);
  return {};
}

void deployServiceOptions::addFlags(cmdline::FlagSet& flags) {
  flags.StringVar(withStoreName, "with-store", 0, "",
                  "deploys a tovra service using this persistent store. Deploy the store using "
                  "the `tovra store deploy` command.");
  flags.BoolVar(withNoStore, "with-no-store", 0, false,
                "deploys a tovra service without a persistent store.");
  flags.StringToStringVar(envMap, "env", 0, {},
                          "the environment variables separated by commas, for example "
                          "MY_VAR1=value1,MY_VAR2=\"value2 with spaces\"");
  flags.StringToStringVar(secretEnvMap, "secret-env", 0, {},
                          "environment variables from secrets, comma separated, whose values "
                          "refer to secret-name and secret-key, for example "
                          "MY_VAR1=secret-name/secret-key1,MY_VAR2=secret-name/secret-key2");
  // The value -1 stands for a flag that was not given. Zero would not do, because it has to be
  // recognised as typed and then refused as too small.
  flags.Int32Var(minInstancesFlag, "min-instances", 0, -1,
                 "the minimum number of instances of a service that should be available. Must be "
                 "greater than or equal to 1, less than or equal to 10, and less than or equal to "
                 "max-instances. Defaults to 3. Not available for trial projects.");
  // The defaults named in the help are not filled in here. Without the flag, no limit is written
  // to the service.
  flags.Int32Var(maxInstancesFlag, "max-instances", 0, -1,
                 "the maximum number of instances of a service that should be available. Must be "
                 "greater than or equal to 1, less than or equal to 10, and greater than or equal "
                 "to min-instances. Defaults to 10. Not available for trial projects.");
  flags.BoolVar(withEmbeddedRuntime, "with-embedded-runtime", 0, false,
                "deploys a tovra service with embedded runtime.");
  // Hidden flags are left out of the help but still work. They must be registered before they can
  // be marked.
  for (const char* hidden : {"with-store", "with-no-store", "with-embedded-runtime"})
    flags.MarkHidden(hidden);
  region.addFlags(flags);
}

// The region is resolved first, so if that fails nothing has been printed yet.
base::Result<void> deployServiceOptions::validate(Command&, const Args&) {
  TRY(region.resolve());
  // Both limits must be set before validateOptions() and run(), which look only at the optionals
  // and never at the raw flags.
  minInstances = minInstancesFlag == -1 ? std::nullopt : std::optional(minInstancesFlag);
  maxInstances = maxInstancesFlag == -1 ? std::nullopt : std::optional(maxInstancesFlag);
  // The listing comes ahead of the checks, so that a refused name is seen beside its value;
  // nothing else is written before they pass.
  printEnvironment(app.io.out);
  return validateOptions();
}

// The lambda refers to args and this object, and is called with the client and selection of a
// resolved region.
base::Result<void> deployServiceOptions::run(Command&, const Args& args) {
  return region.withK8sClient(
      [&](const RegionTarget& t) { return deployService(t, args[0], args[1]); });
}

Command deployServicesCommand(App& app) {
  return newCommand<deployServiceOptions>(
      app,
      {
          .use = "deploy SERVICE IMAGE",
          .shortHelp = "Deploys a service to the currently configured project.",
          .longHelp = "The tovra services deploy command deploys a service named SERVICE to the "
                      "currently configured project, using the Docker image IMAGE.\n\n"
                      "For the platform to pull the image from a private repository, its Docker "
                      "credentials must be set up first (see `tovra docker`).",
          .example = "> tovra services deploy my-service my-repo/my-service-image",
          .args = validateDeployServiceArgs,
      });
}

}  // namespace tovra::cmd
