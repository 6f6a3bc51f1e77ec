// `projects observability`: where a project's services send their metrics, logs and traces.
// Every change reads the region's one "default" object, changes its spec and writes it back
// with the version that was read (observabilityOpts::updateObservability).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "lib/base/error.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"

namespace tovra::cmd {

// The part of the spec a command acts on: "default" (the exporters of every signal),
// "metrics", "logs" or "traces".
using observabilityScope = std::string;

using ObservabilityTransform =
    std::function<base::Result<deployment::v1alpha1::TovraObservabilitySpec>(
        deployment::v1alpha1::TovraObservabilitySpec&)>;

// The group of the observability commands: the region options and the one change step.
struct observabilityOpts {
  explicit observabilityOpts(App& app) : app(app), region(app) {}

  App& app;
  singleRegionResourceOpts region;

  void addFlags(cmdline::FlagSet& flags) { region.addFlags(flags); }
  base::Result<void> resolve() {
    TRY(region.resolve());
    return {};
  }
  // Reads "default" in the selected region, checks its multi-region mode, stores what
  // `transform` returns with the object's resourceSync put back, and confirms.
  base::Result<void> updateObservability(const ObservabilityTransform& transform);
  void observabilityPrintUpdateConfirmation();
};

// The descriptor form of a spec, resourceSync left out; read strictly.
base::Result<std::string> observabilityToYAML(deployment::v1alpha1::TovraObservabilitySpec spec);
base::Result<deployment::v1alpha1::TovraObservabilitySpec> observabilityFromYAML(
    std::string_view text);

// The `projects observability` group (observability.cc).
cmdline::Command observabilityCommand(App& app);

// The leaves, each family in a file of its own.
cmdline::Command observabilityExportCommand(App& app);  // observability_descriptor.cc
cmdline::Command observabilityApplyCommand(App& app);
cmdline::Command observabilityEditCommand(App& app);
cmdline::Command observabilitySetOtlpCommand(App& app, const observabilityScope& scope);
cmdline::Command observabilitySetSplunkHecCommand(App& app, const observabilityScope& scope);
cmdline::Command observabilitySetGoogleCloudCommand(App& app, const observabilityScope& scope);
cmdline::Command observabilitySetPrometheusRemoteWriteCommand(App& app);
cmdline::Command observabilityConfigTracesCommand(App& app);  // observability_exporters.cc

}  // namespace tovra::cmd
