// services export, apply and edit: a deployed service as a YAML descriptor (its name, image
// and environment, and the settings that deploy cannot express on the command line), and such
// a descriptor applied to the project, creating or updating the service.
#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tovra/cmdutil/descriptor_input.h"
#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/services/deploy/service_deploy.h"
#include "cli/cmd/tovra/services/deploy/service_descriptor.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/editor.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/k8s/status.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// The resource model allows exactly one container, and the platform never stores a service
// without it; should one come back anyway, there is nothing to describe or to replace.
base::Result<v1::TovraContainer*> firstContainer(v1::TovraService& s, std::string_view action) {
  // An absent list and an empty one are treated alike. The action only completes the sentence, so
  // "describe" gives "has no container to describe".
  if (!s.spec.containers || s.spec.containers->empty())
    return base::failf("the service '{}' has no container to {}", s.objectMeta.name, action);
  // The pointer leads into the caller's service: writing through it changes that service, and it
  // is valid only while s lives and its container list is not replaced.
  return &s.spec.containers->front();
}

// Reads a service and reduces it to descriptor text for both export and edit. What the descriptor
// has no field for, such as the store or the region setting, is not in the text, so
// saveServiceDescriptor has to keep it from the stored service.
base::Result<std::string> loadServiceDescriptor(std::string_view name,
                                                const client::ConfiguredK8sClient& k8s) {
  auto found = k8s.GetTovraService(name);
  if (!found) {
    if (k8s::IsNotFound(found.error())) return base::failf("service {} not found", name);
    return base::fail(base::wrapf(found.error(), "error getting service {}: {}", name));
  }
  v1::TovraService& s = *found;
  v1::TovraContainer& c = *TRY(firstContainer(s, "describe"));
  // The fields here mirror those that saveServiceDescriptor writes back. A setting added to just
  // one side would be lost on an export followed by an apply, so extend this list together with
  // both the create and the update branch there.
  applyServiceDescriptor d{
      .name = s.objectMeta.name,
      .service = {.image = c.image,
                  .env = c.env,
                  .volumeMounts = c.volumeMounts,
                  .jwt = s.spec.jwt,
                  .resources = s.spec.resources,
                  .telemetry = s.spec.telemetry,
                  .replication = s.spec.replication},
  };
  auto yaml = descriptorToYAML(d);
  if (!yaml) return base::fail(base::wrapf(yaml.error(), "error marshalling descriptor: {}"));
  return yaml;
}

// `source` names where the text came from in errors ("" when that is no file).
base::Result<void> saveServiceDescriptor(std::string_view text, std::string_view source,
                                         std::string_view expectedName,
                                         singleRegionResourceOpts& opts,
                                         const RegionTarget& target) {
  const client::ConfiguredK8sClient& k8s = target.client;
  auto read = descriptorFromYAML(text);
  if (!read) {
    // The source is empty for an edit and for text read from standard input; then the message
    // leaves the file name out instead of showing an empty one.
    if (source.empty())
      return base::fail(base::wrapf(read.error(), "error unmarshalling YAML descriptor: {}"));
    return base::fail(
        base::wrapf(read.error(), "error unmarshalling YAML descriptor: {}: {}", source));
  }
  applyServiceDescriptor& d = *read;
  // An edit passes the name it loaded and apply passes an empty one, which skips the check.
  // Renaming shopping-cart to cart in the editor would otherwise create or overwrite the service
  // cart and leave the first as it was.
  if (!expectedName.empty() && d.name != expectedName)
    return base::failf("cannot change the name of the service");
  if (d.name.empty()) return base::failf("service must have a name, please set the name field");
  // The other service commands take only such names: a service made under another could be
  // neither reached nor deleted.
  TRY(command::validateServiceNameAsDNS1123Label(d.name));
  if (d.service.image.empty())
    return base::failf("invalid service descriptor: service.image is required");
  TRY(command::validateImagePath(d.service.image));
  // Only images in the platform's own registries need the owner and project, so the project is
  // looked up just for those.
  if (isTcrImage(d.service.image, util::RegistryDomains(opts.app.getenv)))
    TRY(validateTCRImage(TRY(cachedProject(opts.app, target.selection.project)), d.service.image,
                         *k8s.Region));

  auto existing = k8s.GetTovraService(d.name);
  if (!existing) {
    // Only "not found" may lead to a creation. Any other failure says nothing about whether the
    // service exists, so it ends the command here.
    if (!k8s::IsNotFound(existing.error()))
      return base::fail(base::wrapf(existing.error(), "error looking up existing service: {}"));
    // A descriptor cannot name a store, so a new service gets the project's default. If there is
    // none, the command fails before anything is created.
    std::string store = TRY(determineDefaultStoreName(k8s));
    v1::TovraService fresh;
    fresh.objectMeta.name = d.name;
    // The descriptor has no container name, so new services get this fixed one; an update leaves
    // the stored name alone.
    fresh.spec.containers = std::vector<v1::TovraContainer>{{
        .name = "user-function",
        .image = d.service.image,
        .env = d.service.env,
        .volumeMounts = d.service.volumeMounts,
    }};
    fresh.spec.storeConfig = v1::TovraServiceStoreConfig{.store = {.name = store}};
    fresh.spec.resources = d.service.resources;
    fresh.spec.jwt = d.service.jwt;
    fresh.spec.telemetry = d.service.telemetry;
    fresh.spec.replication = d.service.replication;
    // Has to come before the creation, since it records in the object whether the service is
    // regional or global for this target.
    opts.initResourceSync(target, fresh);
    if (auto created = k8s.CreateTovraService(fresh); !created)
      return base::fail(base::wrapf(created.error(), "error creating Tovra service: {}"));
    opts.app.print().Infof("Tovra service {} created.", d.name);
    return {};
  }

  v1::TovraService& s = *existing;
  // A soft-deleted service is still found by the lookup, so it arrives here and not in the create
  // branch, and is refused before any field changes.
  if (s.spec.softDeleted) return base::failf("service is deleted, please restore before updating");
  v1::TovraContainer& c = *TRY(firstContainer(s, "update"));
  // Changes only the local copy, and a refusal returns before the update is sent, so the stored
  // service stays as it was.
  TRY(opts.validateAndUpdateResourceSync(target, s));
  // From here on the descriptor replaces each setting whole instead of merging. Deleting the jwt
  // block from the text therefore removes it from the service, while fields that are not assigned
  // here, such as the store, go back as they were read.
  s.spec.jwt = d.service.jwt;
  s.spec.resources = d.service.resources;
  s.spec.telemetry = d.service.telemetry;
  s.spec.replication = d.service.replication;
  // c refers into s, so these assignments are part of what UpdateTovraService sends.
  c.image = d.service.image;
  c.env = d.service.env;
  c.volumeMounts = d.service.volumeMounts;
  if (auto updated = k8s.UpdateTovraService(s); !updated)
    return base::fail(base::wrapf(updated.error(), "error updating service: {}"));
  opts.app.print().Infof("Tovra service {} updated.", d.name);
  return {};
}

using applyExportServiceOpts = descriptorFileOpts;

struct exportServiceOptions : commandOptions {
  explicit exportServiceOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  static constexpr auto group = &exportServiceOptions::region;
  applyExportServiceOpts descriptor{
      .fileHelp = "The YAML file to export to. If not supplied, will write to stdout."};

  void addFlags(cmdline::FlagSet& flags) {
    descriptor.addFlags(flags);
    region.addFlags(flags);
  }

  // Receives the target ready-made, unlike the run methods of apply and edit, which open it
  // through withK8sClient.
  base::Result<void> run(const RegionTarget& target, const Args& args) {
    // Indexing is fine without a check because the command is declared with ExactArgs(1).
    std::string yaml = TRY(loadServiceDescriptor(args[0], target.client));
    return printOrWriteDescriptor(app, descriptor.file, yaml,
                                  "error writing descriptor out to file");
  }
};

struct applyServiceOptions : commandOptions {
  explicit applyServiceOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  static constexpr auto group = &applyServiceOptions::region;
  applyExportServiceOpts descriptor{
      .fileHelp = "The YAML file to apply. If not supplied, will read from stdin."};

  void addFlags(cmdline::FlagSet& flags) {
    descriptor.addFlags(flags);
    region.addFlags(flags);
  }

  base::Result<void> run(Command&, const Args&) {
    // The text is read before a client is asked for, so a missing or unreadable file fails without
    // contacting the platform.
    std::string text = TRY(readDescriptorInput(app, descriptor.file));
    return region.withK8sClient([&](const RegionTarget& target) {
      // The empty expected name lets the descriptor itself decide which service is created or
      // updated.
      return saveServiceDescriptor(text, descriptor.file, "", region, target);
    });
  }
};

// Joins the other two commands: it loads the descriptor as export does, hands it to the editor and
// saves the result as apply does, all against the same target.
struct editServiceOpts : commandOptions {
  explicit editServiceOpts(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  static constexpr auto group = &editServiceOpts::region;

  base::Result<void> run(Command&, const Args& args) {
    const std::string& name = args[0];
    return region.withK8sClient([&](const RegionTarget& target) -> base::Result<void> {
      const client::ConfiguredK8sClient& k8s = target.client;
      std::string yaml = TRY(loadServiceDescriptor(name, k8s));
      return command::TryEdit(app, "tovra-service-*.yaml", std::move(yaml),
                              [&](const std::string& edited) {
                                // Passes the loaded name so that the edit cannot turn into another
                                // service, and no source, since the text does not come from a file
                                // the user named.
                                return saveServiceDescriptor(edited, "", name, region, target);
                              });
    });
  }
};

}  // namespace

Command exportServiceCommand(App& app) {
  return newCommand<exportServiceOptions>(
      app, {
               .use = "export [SERVICE]",
               .shortHelp = "Exports a service as its service descriptor",
               .longHelp = "The tovra services export command exports the service descriptor of "
                           "the service SERVICE, to a file or to standard output.",
               .example = "> tovra services export shopping-cart -f shopping-cart.yaml",
               .args = cmdline::ExactArgs(1),
           });
}

// Takes no arguments because the service's name comes from the descriptor.
Command applyServiceCommand(App& app) {
  return newCommand<applyServiceOptions>(
      app, {
               .use = "apply",
               .shortHelp = "Applies a service descriptor to the currently configured project.",
               .longHelp = "The tovra services apply command applies a service descriptor to the "
                           "currently configured project, creating or updating the service as "
                           "appropriate.\n\nFor the format of service descriptors, see the Tovra "
                           "documentation.",
               .example = "> tovra services apply -f shopping-cart.yaml",
               .args = cmdline::NoArgs(),
           });
}

Command editServiceCommand(App& app) {
  return newCommand<editServiceOpts>(
      app, {
               .use = "edit [SERVICE]",
               .shortHelp = "Edits a service descriptor in the currently configured project.",
               .longHelp = "The tovra services edit command opens the service descriptor of the "
                           "service SERVICE in your editor and applies it when you are done.",
               .example = "> tovra services edit shopping-cart",
               .args = cmdline::ExactArgs(1),
           });
}

}  // namespace tovra::cmd
