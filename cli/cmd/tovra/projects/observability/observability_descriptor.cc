// `projects observability export`, `apply` and `edit`: a region's observability spec as a YAML
// descriptor, and such a descriptor made the whole stored spec.
#include <fmt/format.h>

#include <iterator>
#include <string>
#include <utility>

#include "cli/cmd/tovra/cmdutil/descriptor_input.h"
#include "cli/cmd/tovra/projects/observability/observability.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/printer/printer.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// Carries a region's observability spec out as YAML and back in again. Export reads the "default"
// object and renders its spec. Apply parses a descriptor first and hands the result to
// updateObservability, which does the read, the write and the confirmation. Edit runs its own loop
// in an editor, so it puts resourceSync back, writes the object and confirms by itself. The three
// option types resolve the region in validate, and run depends on that having happened.
base::Result<v1::TovraObservability> readDefault(const client::ConfiguredK8sClient& k8s) {
  auto read = k8s.GetDefaultTovraObservability();
  if (!read)
    return base::fail(base::wrapf(read.error(), "error getting observability configuration: {}"));
  return read;
}

using observabilityDescriptorOpts = descriptorFileOpts;

struct exportObservabilityOptions : commandOptions {
  explicit exportObservabilityOptions(App& app) : commandOptions(app), observability(app) {}

  observabilityOpts observability;
  observabilityDescriptorOpts descriptor{
      .fileHelp = "The YAML file to apply. If not supplied, will write to stdout."};

  void addFlags(cmdline::FlagSet& flags) {
    observability.addFlags(flags);
    descriptor.addFlags(flags);
  }
  base::Result<void> validate(Command&, const Args&) { return observability.resolve(); }
  base::Result<void> run(Command&, const Args&) {
    const std::string& file = descriptor.file;
    return observability.region.withK8sClient(
        [&](const RegionTarget& target) -> base::Result<void> {
          v1::TovraObservability o = TRY(readDefault(target.client));
          auto yaml = observabilityToYAML(o.spec);
          if (!yaml)
            return base::fail(
                base::wrapf(yaml.error(), "error marshalling YAML observability descriptor: {}"));
          // The last argument goes to standard output only: the tests expect the YAML plus one
          // more newline there, and exactly the YAML in a file.
          return printOrWriteDescriptor(
              app, file, *yaml,
              fmt::format("error writing YAML observability descriptor to file {}", file), "\n");
        });
  }
};

struct applyObservabilityOptions : commandOptions {
  explicit applyObservabilityOptions(App& app) : commandOptions(app), observability(app) {}

  observabilityOpts observability;
  observabilityDescriptorOpts descriptor{
      .fileHelp = "The YAML file to apply. If not supplied, will read from stdin."};

  void addFlags(cmdline::FlagSet& flags) {
    observability.addFlags(flags);
    descriptor.addFlags(flags);
  }
  base::Result<void> validate(Command&, const Args&) { return observability.resolve(); }
  base::Result<void> run(Command&, const Args&) {
    // Input is read and parsed before the stored object is touched, so an unreadable file or a bad
    // descriptor ends the command with nothing written.
    std::string text = TRY(readDescriptorInput(app, descriptor.file));
    auto parsed = observabilityFromYAML(text);
    if (!parsed)
      return base::fail(base::wrapf(parsed.error(), "error unmarshalling YAML descriptor: {}"));
    return observability.updateObservability(
        [&](v1::TovraObservabilitySpec&) -> base::Result<v1::TovraObservabilitySpec> {
          // The current spec is ignored, which makes this a replacement and not a merge: a section
          // left out of the descriptor ends up empty. Only resourceSync survives, because
          // updateObservability restores it. The parsed spec is copied, not moved, so the
          // transform gives the same answer if called again.
          return *parsed;
        });
  }
};

struct editObservabilityOptions : commandOptions {
  explicit editObservabilityOptions(App& app) : commandOptions(app), observability(app) {}

  observabilityOpts observability;

  void addFlags(cmdline::FlagSet& flags) { observability.addFlags(flags); }
  base::Result<void> validate(Command&, const Args&) { return observability.resolve(); }
  base::Result<void> run(Command&, const Args&) {
    singleRegionResourceOpts& region = observability.region;
    return region.withK8sClient([&](const RegionTarget& target) -> base::Result<void> {
      const client::ConfiguredK8sClient& k8s = target.client;
      // Shared by the three callbacks below: the first fills it, the second renders its spec for
      // the editor, and the third takes the mode and the object to write from it. A new fetch
      // replaces it whole, so text and object come from the same read.
      v1::TovraObservability o;
      TRY(editFetchingAgain(
          app, "o11y-*.yaml", region, target, o,
          [&]() -> base::Result<void> {
            o = TRY(readDefault(k8s));
            return {};
          },
          [&] { return observabilityToYAML(o.spec); },
          [&](const std::string& edited) -> base::Result<void> {
            // A descriptor the strict reader refuses returns here, before the update call.
            v1::TovraObservabilitySpec next = TRY(observabilityFromYAML(edited));
            // The descriptor leaves resourceSync out, so without this line an edit would drop the
            // stored mode, and a mode typed into the editor would count.
            next.resourceSync = o.spec.resourceSync;
            // Starting from a copy of the object keeps what lies outside the spec, including the
            // version that was read, and leaves the fetched object unchanged if the write fails.
            v1::TovraObservability updated = o;
            updated.spec = std::move(next);
            return k8s.UpdateTovraObservability(updated);
          }));
      // Reached only when the edit loop succeeded, since TRY returns early on an error.
      observability.observabilityPrintUpdateConfirmation();
      return {};
    });
  }
};

}  // namespace

Command observabilityExportCommand(App& app) {
  return newCommand<exportObservabilityOptions>(
      app,
      {.use = "export",
       .shortHelp = "Exports an observability descriptor from the currently configured project.",
       .longHelp = "Exports the observability descriptor of the currently configured "
                   "project, to a file or to standard output.",
       .example = "tovra project observability export -f _file-name_",
       .args = cmdline::NoArgs()});
}

Command observabilityApplyCommand(App& app) {
  return newCommand<applyObservabilityOptions>(
      app, {.use = "apply",
            .shortHelp = "Applies an observability descriptor to the currently configured project.",
            .longHelp = "Applies an observability descriptor to the currently configured project, "
                        "replacing its observability configuration.",
            .example = "tovra project observability apply -f _file-name_",
            .args = cmdline::NoArgs()});
}

Command observabilityEditCommand(App& app) {
  return newCommand<editObservabilityOptions>(
      app, {.use = "edit",
            .shortHelp = "Edit observability configuration for your Tovra project.",
            .longHelp = "Edits the observability descriptor of your Tovra project in your editor "
                        "and applies it when you are done."});
}

}  // namespace tovra::cmd
