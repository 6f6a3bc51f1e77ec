// `routes`: the ingress routes of a project, each a host name with path
// prefixes that lead to services. After every write the route's host is made
// one of the project's hostnames, without which the route is not served.
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd/tovra/cmdutil/descriptor_input.h"
#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/routes/route_options.h"
#include "cli/cmd/tovra/routes/routes.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;
namespace pj = projects::v1alpha;

namespace {

// Picks the parts of a route that the printer shows, so that `list` and `get` print the same
// fields.
printer::RouteInfo routeInfo(const v1::TovraRoute& r) {
  return {.Name = r.objectMeta.name, .Spec = r.spec, .Status = r.status};
}

struct listRoutesOptions : commandOptions {
  explicit listRoutesOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  // Points to the member that holds the region flags; run then receives the RegionTarget rather
  // than the command.
  static constexpr auto group = &listRoutesOptions::region;
  base::Result<void> run(const RegionTarget& target, const Args&) {
    const client::ConfiguredK8sClient& k8s = target.client;
    v1::TovraRouteList routes = TRY(k8s.GetTovraRoutes());
    std::vector<printer::RouteInfo> out;
    // An absent item list counts as an empty one, so the printer still gets a list, with no
    // entries, when there are no routes.
    for (const v1::TovraRoute& r : routes.items.value_or(std::vector<v1::TovraRoute>{}))
      out.push_back(routeInfo(r));
    return app.print().Object(out);
  }
};

struct getRouteOptions : commandOptions {
  explicit getRouteOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &getRouteOptions::region;
  base::Result<void> run(const RegionTarget& target, const Args& args) {
    const client::ConfiguredK8sClient& k8s = target.client;
    // args[0] exists because routesCommand registers this command with ExactArgs(1); the other
    // commands that take a NAME rely on the same rule.
    return app.print().Object(routeInfo(TRY(k8s.GetTovraRoute(args[0]))));
  }
};

// Past the printer: the file is the result, whatever the output format.
struct exportRouteOptions : commandOptions {
  explicit exportRouteOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &exportRouteOptions::region;
  base::Result<void> run(const RegionTarget& target, const Args& args) {
    const client::ConfiguredK8sClient& k8s = target.client;
    // routeSpecToYAML leaves out the sync mode, so the exported text does not say whether the
    // route is global or regional. Only the spec is exported, without name or status.
    v1::TovraRoute route = TRY(k8s.GetTovraRoute(args[0]));
    (void)app.print().Verbatim(TRY(routeSpecToYAML(route.spec)) + "\n");
    return {};
  }
};

// Fetches the route, lets the user edit its YAML and writes it back through editFetchingAgain. The
// three callbacks share `route`: the first fills it, the second turns its spec into text, the
// third puts the edited text in and stores it.
struct editRouteOptions : commandOptions {
  explicit editRouteOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  static constexpr auto group = &editRouteOptions::region;
  base::Result<void> run(const RegionTarget& target, const Args& args) {
    const client::ConfiguredK8sClient& k8s = target.client;
    v1::TovraRoute route;
    // Each attempt replaces the spec from the text as the user left it.
    TRY(editFetchingAgain(
        app, "route-*.yaml", region, target, route,
        [&]() -> base::Result<void> {
          // The whole object is replaced, metadata included, so a new fetch leaves nothing of an
          // earlier attempt in `route`.
          route = TRY(k8s.GetTovraRoute(args[0]));
          return {};
        },
        [&] { return routeSpecToYAML(route.spec); },
        [&](const std::string& edited) -> base::Result<void> {
          // Only the spec is taken from the text; the metadata stays as fetched. Text that cannot
          // be read returns here, before the update call.
          TRY(yamlBytesToRoute(route, edited));
          return k8s.UpdateTovraRoute(route);
        }));
    // By now route.spec holds the edited spec that was stored, so a host changed in the editor is
    // the one that gets checked.
    TRY(checkAndAddHostname(app, k8s, route.spec));
    app.print().Infof("Route updated.");
    return {};
  }
};

struct deleteRouteOptions : commandOptions {
  explicit deleteRouteOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &deleteRouteOptions::region;
  base::Result<void> run(const RegionTarget& target, const Args& args) {
    const client::ConfiguredK8sClient& k8s = target.client;
    // The route is fetched although deletion needs only its name, because the sync check on the
    // next line has to see the stored route. A refusal there, or an unknown name, ends the command
    // before anything is deleted.
    v1::TovraRoute route = TRY(k8s.GetTovraRoute(args[0]));
    TRY(region.validateAllRegionsResourceSync(target, route, "delete"));
    // Only the route goes; its host remains among the project's hostnames.
    TRY(k8s.DeleteTovraRoute(args[0]));
    app.print().Infof("Route deleted.");
    return {};
  }
};

}  // namespace

// Compares the route's host with the project's hostnames and creates it when none matches. Callers
// run it after the write, so an error here makes the command fail while the route stays stored.
base::Result<void> checkAndAddHostname(App& app, const client::ConfiguredK8sClient& k8s,
                                       const v1::TovraRouteSpec& spec) {
  const std::string& host = spec.host;
  if (host.empty()) return {};
  pj::ListHostnamesResponse listed =
      TRY(client::Projects(*TRY(app.managementClient())).ListHostnames(k8s.ProjectName));
  const std::string& appsDomain = k8s.Region->apps_domain_name();
  for (const pj::Hostname& h : listed.hostnames()) {
    // A generated hostname is listed without the region's apps domain, which must be appended
    // before comparing: "shop" with the domain "apps.example.com" matches the host
    // "shop.apps.example.com". Other names are compared as they are.
    std::string full = h.is_generated() ? h.name() + "." + appsDomain : h.name();
    if (full == host) return {};
  }
  // The test for an empty domain matters: without it the suffix would be just ".", and a host
  // ending in a dot would be taken for a generated one. The message does not end the function;
  // creation is still tried below.
  if (!appsDomain.empty() && host.ends_with("." + appsDomain))
    app.print().Infof(
        "Hostname '{}' looks like a Tovra generated hostname, but is not part of this project. "
        "This route will not work.",
        host);
  if (auto created =
          client::Projects(*TRY(app.managementClient())).CreateHostname(k8s.ProjectName, host);
      !created) {
    app.print().Infof(
        "An error occurred while adding the hostname '{}' to the project. The route has been "
        "stored, but will not be provisioned until the hostname is assigned to this project.\n",
        host);
    // The creation error is passed on, so the caller returns before it prints its success line.
    // The route is not rolled back.
    return base::fail(created.error());
  }
  app.print().Infof(
      "Hostname '{}' has been added to this project. To provision it, ensure that this hostname "
      "has a CNAME record pointing to:\n{}\n",
      host, k8s.Region->ingress_cname_address());
  return {};
}

base::Result<void> routeUpdateOptions::run(Command&, const Args& args) {
  // The region group supplies the client and target; its result, including an error from the
  // callback, becomes the result of the command.
  return region.withK8sClient([&](const RegionTarget& target) {
    return create ? createRoute(target, args[0]) : updateRoute(target, args[0]);
  });
}

// Builds the route locally and sends it in one call, so an error in the flags or the file leaves
// nothing stored.
base::Result<void> routeUpdateOptions::createRoute(const RegionTarget& target,
                                                   const std::string& name) {
  const client::ConfiguredK8sClient& k8s = target.client;
  v1::TovraRoute route;
  route.objectMeta.name = name;
  route.objectMeta.namespace_ = k8s.ProjectName.ID();
  // Comes before applyOptions because a spec read from a file takes over the resourceSync already
  // in the route. Name and namespace are likewise unaffected, since applyOptions changes the spec
  // alone.
  region.initResourceSync(target, route);
  TRY(applyOptions(route));
  TRY(k8s.CreateTovraRoute(route));
  TRY(checkAndAddHostname(app, k8s, route.spec));
  app.print().Infof("Route created");
  return {};
}

// Starts from the stored route, so with field flags each setting that no flag names keeps its
// value. The sync mode is validated before the options are applied, and nothing is written until
// both have succeeded.
base::Result<void> routeUpdateOptions::updateRoute(const RegionTarget& target,
                                                   const std::string& name) {
  const client::ConfiguredK8sClient& k8s = target.client;
  v1::TovraRoute route = TRY(k8s.GetTovraRoute(name));
  TRY(region.validateAndUpdateResourceSync(target, route));
  TRY(applyOptions(route));
  TRY(k8s.UpdateTovraRoute(route));
  // Runs even when the host did not change, so a later update tries again to add a hostname that
  // could not be added before.
  TRY(checkAndAddHostname(app, k8s, route.spec));
  app.print().Infof("Route updated.");
  return {};
}

// Builds the `routes` command and its seven subcommands. Each newCommand call ties an options type
// to its texts and its argument rule, and that rule has to fit what the type's run reads from
// args.
Command routesCommand(App& app) {
  Command cmd({
      .use = "routes",
      .aliases = {"route"},
      .shortHelp = "Manage routes for your Tovra project.",
      .longHelp = "The routes commands manipulate the ingress routes of your Tovra project.",
  });
  // Extra arguments are accepted and ignored: the run of listRoutesOptions never reads them.
  cmd.AddCommand(newCommand<listRoutesOptions>(app, {
                                                        .use = "list",
                                                        .shortHelp = "List all routes.",
                                                        .longHelp = "List all routes.",
                                                        .args = cmdline::ArbitraryArgs(),
                                                    }));
  cmd.AddCommand(newCommand<getRouteOptions>(app, {
                                                      .use = "get NAME",
                                                      .shortHelp = "Get a single route",
                                                      .longHelp = "Get a single route.",
                                                      .args = cmdline::ExactArgs(1),
                                                  }));
  cmd.AddCommand(newCommand<exportRouteOptions>(
      app, {
               .use = "export NAME",
               .shortHelp = "Export a single route as YAML",
               .longHelp = "Export a single route as YAML.\n\nThe YAML can be stored in version "
                           "control, edited, and applied again with `tovra routes update NAME -f "
                           "FILE`.",
               .example = "> tovra routes export my-route > my-route.yaml",
               .args = cmdline::ExactArgs(1),
           }));
  // Create and update share one options type. The trailing true or false reaches its `create`
  // member, which decides the flags, the checks and which of createRoute and updateRoute runs.
  cmd.AddCommand(newCommand<routeUpdateOptions>(
      app,
      {
          .use = "create NAME",
          .shortHelp = "Create a route.",
          .longHelp = "Create a route.\n\nYou must either supply a filename containing the route "
                      "YAML, or supply a minimum of a hostname and a path.",
          .example = "> tovra routes create my-route --hostname shop.example.com --path /=shop",
          .args = cmdline::ExactArgs(1),
      },
      true));
  cmd.AddCommand(newCommand<routeUpdateOptions>(
      app,
      {
          .use = "update NAME",
          .shortHelp = "Update a route",
          .longHelp = "Update a route.\n\nA filename containing the route YAML replaces the "
                      "route's spec; the other flags change single settings of the route.",
          .example = "> tovra routes update my-route --path /api=shop-api",
          .args = cmdline::ExactArgs(1),
      },
      false));
  cmd.AddCommand(newCommand<editRouteOptions>(
      app, {
               .use = "edit NAME",
               .shortHelp = "Edit a route",
               .longHelp = "Edit a route.\n\nThe route opens as a YAML file in the editor named "
                           "by the EDITOR environment variable; when the editor closes, the route "
                           "is updated from the file.",
               .args = cmdline::ExactArgs(1),
           }));
  cmd.AddCommand(newCommand<deleteRouteOptions>(app, {
                                                         .use = "delete NAME",
                                                         .shortHelp = "Delete a route",
                                                         .longHelp = "Delete a route.",
                                                         .args = cmdline::ExactArgs(1),
                                                     }));
  return cmd;
}

}  // namespace tovra::cmd
