// `projects observability`: the group, `get`, `set default tovra-console`, the `unset` leaves
// and the read-check-transform-write step behind every change.
#include "cli/cmd/tovra/projects/observability/observability.h"

#include <fmt/format.h>

#include <string>

#include "cli/internal/client/k8s.h"
#include "cli/internal/printer/printer.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

// Every change goes through here: read the object, check it against the target region, let
// `transform` build the new spec, write it back. A failure at any step returns before the write,
// so the stored configuration stays as it was.
base::Result<void> observabilityOpts::updateObservability(const ObservabilityTransform& transform) {
  return region.withK8sClient([&](const RegionTarget& target) -> base::Result<void> {
    const client::ConfiguredK8sClient& k8s = target.client;
    auto read = k8s.GetDefaultTovraObservability();
    if (!read)
      return base::fail(base::wrapf(read.error(), "error getting observability configuration: {}"));
    // Refers to the object inside `read`. The same object is written back later, so whatever it
    // holds outside the spec returns to the cluster as it was read.
    v1::TovraObservability& o = *read;
    // Has to run before resourceSync is copied below, so that a mode settled by this check is the
    // one that gets kept.
    TRY(region.validateAndUpdateResourceSync(target, o));
    // Kept apart before the transform runs: it may take the spec it is given apart, and the
    // object's multi-region mode is not its to change, whatever it builds.
    auto resourceSync = o.spec.resourceSync;
    // The transform receives the spec by mutable reference and may empty it, so `o.spec` must not
    // be relied on again until `next` replaces it.
    v1::TovraObservabilitySpec next = TRY(transform(o.spec));
    // Overwrites whatever the transform put there. A transform that returns a brand-new spec, as
    // `set default tovra-console` does, would otherwise drop the mode.
    next.resourceSync = std::move(resourceSync);
    o.spec = std::move(next);
    if (auto written = k8s.UpdateTovraObservability(o); !written)
      return base::fail(
          base::wrapf(written.error(), "unable to update observability configuration: {}"));
    // Reached only after a successful write, so the message never announces a change that failed.
    observabilityPrintUpdateConfirmation();
    return {};
  });
}

void observabilityOpts::observabilityPrintUpdateConfirmation() {
  app.print().Infof(
      "Observability configuration updated. The new configuration will not be applied to "
      "existing services until they are restarted.");
}

namespace {

// Only reads, so it works on a RegionTarget handed to run() and needs neither the update step nor
// a validate() of its own.
struct getObservabilityOptions : commandOptions {
  explicit getObservabilityOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  // A pointer to the member, through which code that knows only the options type can reach the
  // region options of an instance.
  static constexpr auto group = &getObservabilityOptions::region;

  base::Result<void> run(const RegionTarget& target, const Args&) {
    auto read = target.client.GetDefaultTovraObservability();
    if (!read)
      return base::fail(base::wrapf(read.error(), "error getting observability configuration: {}"));
    // Prints the spec alone, without the rest of the object around it.
    return app.print().Object(read->spec);
  }
};

// validate() resolves the target and run() then performs the change, so the two have to be called
// in that order.
struct setTovraConsoleObservabilityOptions : commandOptions {
  explicit setTovraConsoleObservabilityOptions(App& app)
      : commandOptions(app), observability(app) {}

  observabilityOpts observability;

  void addFlags(cmdline::FlagSet& flags) { observability.addFlags(flags); }
  base::Result<void> validate(Command&, const Args&) { return observability.resolve(); }
  base::Result<void> run(Command&, const Args&) {
    return observability.updateObservability(
        [](v1::TovraObservabilitySpec&) -> base::Result<v1::TovraObservabilitySpec> {
          // Starts from an empty spec and ignores the current one; this is how the other exporters
          // get unset, as the help text announces.
          v1::TovraObservabilitySpec fresh;
          // Assigning an empty TovraConsole is what selects this exporter; there are no settings
          // to fill in.
          fresh.globalExporter.tovraConsole = v1::TovraConsole{};
          return fresh;
        });
  }
};

// One type serves all four `unset` leaves; `scope` decides what is cleared when the update runs.
struct unsetObservabilityOptions : commandOptions {
  unsetObservabilityOptions(App& app, observabilityScope scope)
      : commandOptions(app), observability(app), scope(std::move(scope)) {}

  observabilityOpts observability;
  observabilityScope scope;

  void addFlags(cmdline::FlagSet& flags) { observability.addFlags(flags); }
  base::Result<void> validate(Command&, const Args&) { return observability.resolve(); }
  base::Result<void> run(Command&, const Args&) {
    return observability.updateObservability(
        [&](v1::TovraObservabilitySpec& s) -> base::Result<v1::TovraObservabilitySpec> {
          // "default" clears the whole spec, including the metrics, logs and traces settings, and
          // not just the global exporter.
          if (scope == "default") return v1::TovraObservabilitySpec{};
          // The other scopes reset a single field each. "metrics", for example, leaves
          // logsExporter, traces and globalExporter as they were read.
          if (scope == "metrics") s.metricsExporter = {};
          if (scope == "logs") s.logsExporter = {};
          if (scope == "traces") s.traces = {};
          return s;
        });
  }
};

Command groupCommand(std::string use, std::string shortHelp, std::string longHelp = "") {
  // Must come before the moves below, since it still reads shortHelp. "Set the logs exporter"
  // becomes "Set the logs exporter." as long help.
  if (longHelp.empty()) longHelp = shortHelp + ".";
  return Command(
      {.use = std::move(use), .shortHelp = std::move(shortHelp), .longHelp = std::move(longHelp)});
}

// The leaves depend on the scope: default gets tovra-console, OTLP, Splunk and Google Cloud;
// metrics gets Prometheus remote write in place of the console; logs has the last three; traces
// has only OTLP and Google Cloud.
Command setScopeCommand(App& app, const observabilityScope& scope, const std::string& signal) {
  Command cmd = groupCommand(scope, fmt::format("Set the {} for your Tovra project", signal));
  if (scope == "default")
    cmd.longHelp =
        "Set the default exporter for your Tovra project.\n\nSetting a default exporter will "
        "unset all other exporters configured for your project.";
  if (scope == "default")
    cmd.AddCommand(newCommand<setTovraConsoleObservabilityOptions>(
        app, {.use = "tovra-console",
              .shortHelp = "Set your project to export metrics to the Tovra console. This will "
                           "unset all other exporter configuration."}));
  if (scope == "metrics") cmd.AddCommand(observabilitySetPrometheusRemoteWriteCommand(app));
  cmd.AddCommand(observabilitySetOtlpCommand(app, scope));
  if (scope != "traces") cmd.AddCommand(observabilitySetSplunkHecCommand(app, scope));
  cmd.AddCommand(observabilitySetGoogleCloudCommand(app, scope));
  return cmd;
}

}  // namespace

Command observabilityCommand(App& app) {
  Command cmd({
      .use = "observability",
      .aliases = {"o11y"},
      .shortHelp = "Manage the observability settings for your Tovra project",
      .longHelp = "The tovra project observability commands manage the observability settings "
                  "for your Tovra project.",
  });
  cmd.AddCommand(newCommand<getObservabilityOptions>(
      app, {.use = "get", .shortHelp = "Get observability configuration for your Tovra project."}));
  cmd.AddCommand(observabilityExportCommand(app));
  cmd.AddCommand(observabilityApplyCommand(app));
  cmd.AddCommand(observabilityEditCommand(app));

  // The group is filled completely before it is moved into `cmd`; after the move this local must
  // not be added to.
  Command set = groupCommand("set", "Set the observability settings for your Tovra project");
  set.AddCommand(setScopeCommand(app, "default", "default exporter"));
  set.AddCommand(setScopeCommand(app, "metrics", "metrics exporter"));
  set.AddCommand(setScopeCommand(app, "logs", "logs exporter"));
  set.AddCommand(setScopeCommand(app, "traces", "traces exporter"));
  cmd.AddCommand(std::move(set));

  Command unset = groupCommand("unset", "Unset the observability settings for your Tovra project");
  // The same string is both the name of the leaf and the scope passed to the options' constructor,
  // so these four must match the values that unsetObservabilityOptions compares against.
  for (const char* scope : {"default", "metrics", "logs", "traces"})
    unset.AddCommand(newCommand<unsetObservabilityOptions>(
        app,
        {.use = scope,
         .shortHelp = fmt::format(
             "Unset the observability configuration at the {} scope of your project.", scope)},
        scope));
  cmd.AddCommand(std::move(unset));

  Command config =
      groupCommand("config", "Manage the observability configuration for your Tovra project");
  config.AddCommand(observabilityConfigTracesCommand(app));
  cmd.AddCommand(std::move(config));
  return cmd;
}

}  // namespace tovra::cmd
