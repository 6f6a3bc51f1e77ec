// The life state of a deployed service: delete (soft, keeping the data for two
// weeks, or hard), restore, pause, resume and restart.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/services/services.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/printer/printer.h"
#include "lib/k8s/status.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// Changes the life state of a service by editing or removing its cluster objects. Soft delete,
// restore, pause and resume read the service, change one field of its spec and write the object
// back; hard delete removes the object, and restart removes replica sets. Apart from restart, each
// operation passes a resource-sync check for the target before it writes. Pause and resume start
// from `getNonDeletedService`, while delete and restore use the plain read because they must also
// see a service that is already marked deleted.
struct deleteServiceOptions : commandOptions {
  explicit deleteServiceOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &deleteServiceOptions::region;
  bool deleteRoutes = false;
  // Has an effect only together with `hard`, since a soft delete does not ask for confirmation.
  bool force = false;
  bool hard = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(deleteRoutes, "delete-routes", 0, false,
                  "delete associated routes that map ONLY to this service.");
    flags.BoolVar(force, "force", 0, false,
                  "delete the service without having to type the service name.");
    flags.MarkHidden("force");
    flags.BoolVar(hard, "hard", 0, false,
                  "hard delete the service, including its data (cannot be undone)");
    region.addFlags(flags);
  }

  // The typed confirmation is asked once, before any region is visited.
  base::Result<void> run(Command& cmd, const Args& args) {
    const std::string& name = args[0];
    // `--hard` asks, `--hard --force` does not, and a delete without `--hard` goes straight on
    // because it can be restored.
    if (hard && !force) {
      // A prompt that fails returns its own error through TRY; only an answer that does not
      // confirm arrives as false.
      bool confirmed = TRY(command::PromptGetTypedConfirmation(
          app,
          fmt::format("\nAre you sure you want to permanently delete the service \"{}\"? \nThis "
                      "action CANNOT be reversed and will delete all data stored by the "
                      "service.\n",
                      name),
          "Please type the name of the service to confirm.", name));
      if (!confirmed) {
        app.print().Infof("The service '{}' was not deleted.", name);
        // Declining is an error, not a success, so the command fails and no region is visited.
        return base::failf("({}) Aborted by user", cmd.CommandPath());
      }
    }
    // `name` refers into `args` and is captured by reference, so the callback is valid only while
    // `run` is active.
    return region.withK8sClient(
        [&](const RegionTarget& target) { return deleteService(target, name); });
  }

  // The order matters: read, sync check, mark and validate, then routes, and the service last. A
  // refusal by one of the checks therefore comes before anything has been removed in this region.
  base::Result<void> deleteService(const RegionTarget& target, const std::string& name) {
    const client::ConfiguredK8sClient& k8s = target.client;
    // The read is needed for a hard delete too, because the sync check looks at the object. A
    // service that does not exist fails here already.
    v1::TovraService service = TRY(k8s.GetTovraService(name));
    TRY(region.validateDeleteResourceSync(target, service));
    // A second soft delete starts the retention period again. The marked service is checked
    // before any route goes.
    if (!hard) service.spec.softDeleted = k8s::Time::from(app.now());
    // A hard delete skips validation, as the object is not written back; a service whose spec no
    // longer validates can still be removed that way.
    if (auto valid = hard ? base::Result<void>() : service.Validate(); !valid)
      return base::fail(base::wrapf(valid.error(), "error updating Tovra service {}: {}", name));
    if (deleteRoutes) {
      // These are the routes the client lists for this service name; a list without items leaves
      // nothing to delete.
      v1::TovraRouteList listed = TRY(k8s.GetTovraRoutesForService(name));
      std::vector<v1::TovraRoute> routes = listed.items.value_or(std::vector<v1::TovraRoute>{});
      // Every route is checked before the first goes: a refusal leaves them all.
      for (const v1::TovraRoute& route : routes)
        TRY(region.validateDeleteResourceSync(target, route));
      // Routes go one by one and the first failure stops the run: if the second of three fails,
      // the first is gone, while the third and the service remain.
      for (const v1::TovraRoute& route : routes) TRY(k8s.DeleteTovraRoute(route.objectMeta.name));
    }
    if (hard) {
      if (auto deleted = k8s.DeleteTovraService(name); !deleted) {
        // The service was found above, so not-found here means that it went away in the meantime.
        // The wanted end is reached, hence a notice and success; other errors are returned as they
        // are.
        if (!k8s::IsNotFound(deleted.error())) return deleted;
        app.print().Infof("The service '{}' has already been deleted or has never been deployed.",
                          name);
        return {};
      }
      app.print().Infof("The service '{}' has successfully been deleted.", name);
      return {};
    }
    // A soft delete is an update that stores the deletion time. The object stays in the cluster,
    // which is what lets `restoreService` clear the mark later.
    if (auto updated = k8s.UpdateTovraService(service); !updated)
      return base::fail(base::wrapf(updated.error(), "error updating Tovra service {}: {}", name));
    app.print().Infof("The service '{}' has successfully been deleted.", name);
    app.print().Infof("The service's data will be retained for 2 weeks.");
    app.print().Infof("Use tovra service restore to restore it before then.");
    return {};
  }
};

// restore, pause and resume: one change of the service object in each region.
// Writes the changed service; `verb` names the change in the error.
base::Result<void> write(App& app, const client::ConfiguredK8sClient& k8s,
                         const v1::TovraService& s, std::string_view verb, std::string_view done) {
  // The whole object goes back, not just the changed field, so callers must pass the one they have
  // just read. With "pausing" and "paused" the texts become "error pausing service 'cart': ..."
  // and "The service 'cart' was paused".
  if (auto updated = k8s.UpdateTovraService(s); !updated)
    return base::fail(
        base::wrapf(updated.error(), "error {} service '{}': {}", verb, s.objectMeta.name));
  app.print().Infof("The service '{}' was {}", s.objectMeta.name, done);
  return {};
}

// Uses the plain read because `getNonDeletedService` would turn away the very services that can be
// restored.
base::Result<void> restoreService(regionBodyOptions& o, const RegionTarget& target,
                                  const Args& args) {
  const client::ConfiguredK8sClient& k8s = target.client;
  const std::string& name = args[0];
  auto service = k8s.GetTovraService(name);
  if (!service)
    return base::fail(base::wrapf(service.error(), "error loading service '{}': {}", name));
  // Checked before the deletion mark, so a target that may not be changed is reported first,
  // whatever state the service is in.
  TRY(o.region.validateAllRegionsResourceSync(target, *service, "restore"));
  if (!service->spec.softDeleted)
    return base::failf("cannot restore service '{}' because it is not deleted", name);
  // The mark counts by its presence, not its value, so it has to be reset; storing another time
  // would leave the service deleted.
  service->spec.softDeleted.reset();
  return write(o.app, k8s, *service, "restoring", "restored");
}

// Only the wanted state is recorded here. This code stops no instances itself, and success means
// that the update was accepted, not that the scaling is complete.
base::Result<void> pauseService(regionBodyOptions& o, const RegionTarget& target,
                                const Args& args) {
  const client::ConfiguredK8sClient& k8s = target.client;
  const std::string& name = args[0];
  // A soft-deleted service ends here with an error, so it has to be restored before it can be
  // paused.
  v1::TovraService service = TRY(getNonDeletedService(k8s, name));
  TRY(o.region.validateAllRegionsResourceSync(target, service, "pause"));
  // Pausing twice is an error and writes nothing, so the message "was paused" appears only after
  // an actual change.
  if (service.spec.paused) return base::failf("service already paused");
  service.spec.paused = true;
  return write(o.app, k8s, service, "pausing", "paused");
}

// The mirror of `pauseService`, with the same order of read, sync check, state check and write.
base::Result<void> resumeService(regionBodyOptions& o, const RegionTarget& target,
                                 const Args& args) {
  const client::ConfiguredK8sClient& k8s = target.client;
  const std::string& name = args[0];
  v1::TovraService service = TRY(getNonDeletedService(k8s, name));
  TRY(o.region.validateAllRegionsResourceSync(target, service, "resume"));
  // A service that was never paused and one already resumed both end here, without an update.
  if (!service.spec.paused)
    return base::failf("cannot resume service '{}' because it is not paused", name);
  service.spec.paused = false;
  return write(o.app, k8s, service, "resuming", "resumed");
}

// This `run` takes a region target directly, so unlike the delete command it does not call
// `withK8sClient` itself. It edits no service object: a Kubernetes Deployment replaces a replica
// set that was deleted, and the new one starts fresh pods.
struct restartServiceOptions : commandOptions {
  explicit restartServiceOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &restartServiceOptions::region;

  base::Result<void> run(const RegionTarget& target, const Args& args) {
    return restartService(target.client, args[0]);
  }

  // A mistyped name is an error rather than a notice: without the service
  // there is nothing that could ever be redeployed.
  base::Result<void> restartService(const client::ConfiguredK8sClient& k8s,
                                    const std::string& name) {
    // Only success matters and the object is dropped. Without this read a mistyped name would end
    // in the mild notice below.
    TRY(k8s.GetTovraService(name));
    std::vector<std::string> deleted = TRY(k8s.DeleteReplicaSets(name));
    // The service exists at this point but had no replica sets to delete. That is reported as a
    // notice and still counts as success.
    if (deleted.empty()) {
      (void)app.print().Verbatim(fmt::format(
          "There is nothing to redeploy for service: {}\nAre you sure this name is correct?\n",
          name));
      return {};
    }
    std::string report;
    // One line for each deleted replica set, carrying the service name and not that of the set:
    // two sets give the same line twice.
    for (size_t i = 0; i < deleted.size(); ++i) report += "redeploy for service: " + name + "\n";
    (void)app.print().Verbatim(report);
    return {};
  }
};

}  // namespace

// `undeploy` is an alias and runs the same code with the same flags.
Command deleteServicesCommand(App& app) {
  return newCommand<deleteServiceOptions>(
      app, {
               .use = "delete SERVICE",
               .aliases = {"undeploy"},
               .shortHelp = "Delete a service.",
               .longHelp = "The tovra services delete command deletes a service and removes all "
                           "resources associated with it. Routes associated with the service "
                           "can be deleted too with --delete-routes.",
               .example = "> tovra services delete my-service",
               .args = validateServiceNameArgument,
           });
}

// The options type here is the shared one without flags of its own, so the work is passed as a
// function, `restoreService`, which receives the options, the target and the arguments. Pause and
// resume are built the same way.
Command restoreServiceCommand(App& app) {
  return newCommand<regionBodyOptions>(
      app,
      {
          .use = "restore SERVICE",
          .shortHelp = "Restores a service that was deleted in the past two weeks.",
          .longHelp = "The tovra services restore command restores a service and its data that "
                      "was deleted in the past two weeks.",
          .example = "> tovra services restore my-service",
          .args = validateServiceNameArgument,
      },
      restoreService);
}

Command pauseServiceCommand(App& app) {
  return newCommand<regionBodyOptions>(
      app,
      {
          .use = "pause SERVICE",
          .shortHelp = "Pauses a service, scaling it to zero.",
          .longHelp = "The tovra services pause command scales a service down to zero "
                      "instances, but keeps its data.",
          .example = "> tovra services pause my-service",
          .args = validateServiceNameArgument,
      },
      pauseService);
}

Command resumeServiceCommand(App& app) {
  return newCommand<regionBodyOptions>(
      app,
      {
          .use = "resume SERVICE",
          .shortHelp = "Resumes a service, scaling it back up.",
          .longHelp = "The tovra services resume command resumes a paused service and scales it "
                      "back up.",
          .example = "> tovra services resume my-service",
          .args = validateServiceNameArgument,
      },
      resumeService);
}

// No function is passed here because `restartServiceOptions` brings its own `run`. That method
// uses `args[0]` unchecked and relies on the argument check given below.
Command restartServicesCommand(App& app) {
  return newCommand<restartServiceOptions>(
      app, {
               .use = "restart SERVICE",
               .shortHelp = "Restarts all service instances using the newest image.",
               .longHelp = "The tovra services restart command restarts a service, pulling the "
                           "newest image with the specified tag from the repository. For a "
                           "private repository, its Docker credentials must be configured first "
                           "(see `tovra docker`).",
               .example = "> tovra services restart my-service",
               .args = validateServiceNameArgument,
           });
}

}  // namespace tovra::cmd
