// services list: a one-line summary of each service of the project, in one
// region or in each region in turn.
#include <memory>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/services/services.h"
#include "cli/cmd/tovra/services/shared/local_containers.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// A region's services.
class regionServices : public serviceClient {
 public:
  // Keeps a reference to the client and does not own it, so the client must outlive this object.
  explicit regionServices(const client::ConfiguredK8sClient& k8s) : k8s_(k8s) {}
  base::Result<v1::TovraServiceList> GetTovraServices() const override {
    return k8s_.GetTovraServices();
  }

 private:
  const client::ConfiguredK8sClient& k8s_;
};

struct listServiceOptions : commandOptions {
  listServiceOptions(App& app, bool local) : commandOptions(app), region(app), local(local) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &listServiceOptions::region;

  // Under `local`: the services that run on this machine, whatever the region.
  const bool local;
  bool includeDeleted = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(includeDeleted, "include-deleted", 0, false,
                  "include deleted services in the list output");
    region.addFlags(flags);
  }

  // Both sources pass through the same listing code; they differ only in the serviceClient handed
  // to it.
  base::Result<void> run(Command&, const Args&) {
    return withServiceClient([&](const serviceClient& source) { return listServices(source); });
  }

  base::Result<void> withServiceClient(
      const std::function<base::Result<void>(const serviceClient&)>& f) {
    // The local source returns before a region is looked up, so `f` runs once. Otherwise it runs
    // for each region target, and the regionServices built there lives just as long as that one
    // call.
    if (local) return f(localClient(app.getenv));
    return region.withK8sClient(
        [&](const RegionTarget& target) { return f(regionServices(target.client)); });
  }

  base::Result<void> listServices(const serviceClient& source) const {
    v1::TovraServiceList list = TRY(source.GetTovraServices());
    // A reply without an item list counts as an empty one, so an empty project prints the headings
    // or [] and does not fail.
    std::vector<v1::TovraService> items = list.items.value_or(std::vector<v1::TovraService>{});
    // Prints the resources themselves, not summary rows. In JSON the name is then at
    // metadata.name, where the rows below have it at name.
    if (includeDeleted) return app.print().Object(items);
    std::vector<printer::ServiceInfo> rows;
    // Read once, so that the ages in one listing are measured from the same moment.
    auto now = app.now();
    for (const v1::TovraService& s : items) {
      if (s.spec.softDeleted) continue;
      // The age is taken in whole seconds: 10800 seconds print as 3h, 3600 as 60m. The runtime
      // fields stay empty because the listing does not ask the services for them, and empty ones
      // do not appear in the JSON.
      rows.push_back({
          .Name = s.objectMeta.name,
          .Created = printer::HumanDuration(std::chrono::floor<std::chrono::seconds>(now) -
                                            s.objectMeta.creationTimestamp.seconds()),
          .Generation = s.objectMeta.generation,
          .Spec = s.spec,
          .Status = s.status,
          .RuntimeName = "",
          .RuntimeVersion = "",
      });
    }
    return app.print().Object(rows);
  }
};

}  // namespace

// `local` is passed on to the constructor of listServiceOptions, where it fixes the source for the
// life of the command.
Command listServicesCommand(App& app, bool local) {
  std::string where = local ? "tovra local services list" : "tovra services list";
  return newCommand<listServiceOptions>(
      app,
      {
          .use = "list",
          .shortHelp = "List all services.",
          .longHelp = fmt::format(
              "The {} command lists a one-line summary of all services under the current project.",
              where),
          .example = fmt::format(R"(> {}
NAME            AGE    INSTANCES   STATUS   IMAGE TAG
shopping-cart   2d3h   3           Ready    1.0.2)",
                                 where),
          .args = cmdline::ArbitraryArgs(),
      },
      local);
}

}  // namespace tovra::cmd
