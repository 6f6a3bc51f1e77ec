// Public exposure of a deployed service: `expose` registers a project
// hostname and routes it to the service, `unexpose` removes both again.
//
// A generated hostname is stored short by the platform and lives under the
// apps domain of the region; a chosen one is stored as typed.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/services/services.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/printer.h"
#include "lib/k8s/field.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;
namespace pj = projects::v1alpha;

namespace {

std::string appsDomainOf(const client::ConfiguredK8sClient& k8s) {
  return k8s.Region ? k8s.Region->apps_domain_name() : "";
}

struct exposeServiceOptions : commandOptions {
  explicit exposeServiceOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  static constexpr auto group = &exposeServiceOptions::region;

  std::string URIPrefix = "/";
  std::string hostname;
  bool enableCors = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(URIPrefix, "uri-prefix", 0, "/", "service URI prefix");
    flags.StringVar(hostname, "hostname", 0, "", "service route hostname");
    flags.BoolVar(enableCors, "enable-cors", 0, false, "enable HTTP CORS");
    region.addFlags(flags);
  }

  base::Result<void> run(Command&, const Args& args) {
    return region.withK8sClient(
        [&](const RegionTarget& target) { return exposeService(target, args[0]); });
  }

  v1::TovraRoute buildRoute(const RegionTarget& target, const std::string& service,
                            const std::string& host) const {
    v1::TovraRoute route;
    route.objectMeta.name = service;
    route.objectMeta.labels[std::string(v1::PartOfLabel)] = service;
    route.spec.host = host;
    route.spec.routes = std::vector<v1::HTTPRoute>{
        {.name = service, .prefix = URIPrefix, .route = {.service = service}}};
    if (enableCors)
      route.spec.corsPolicy = v1::HTTPCorsPolicy{
          .allowOrigins = {"*"},
          .allowMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}};
    region.initResourceSync(target, route);
    return route;
  }

  // The service is checked before a hostname is registered, and a hostname
  // this run registered is given back when the route cannot be made: a failed
  // expose leaves the project as it was.
  base::Result<void> exposeService(const RegionTarget& target, const std::string& service) {
    const client::ConfiguredK8sClient& k8s = target.client;
    const names::ProjectName& project = target.selection.project.name;
    // The cause stays reachable for the error hook (a forbidden project, a stale token).
    if (auto found = getNonDeletedService(k8s, service); !found)
      return base::fail(base::Error("no service with that name", std::move(found.error())));
    // The route's checks run before the hostname is registered, all but that of the host,
    // which the platform has yet to name.
    k8s::field::ErrorList problems = buildRoute(target, service, "").validateSpec();
    std::erase_if(problems, [](const k8s::field::Error& e) { return e.field == "spec.host"; });
    TRY(k8s::field::toAggregate(problems));
    pj::Hostname registered =
        TRY(client::Projects(*TRY(app.managementClient())).CreateHostname(project, hostname));
    std::string host = registered.name();
    if (registered.is_generated()) host += "." + appsDomainOf(k8s);

    if (auto created = k8s.CreateTovraRoute(buildRoute(target, service, host)); !created) {
      auto released = client::Projects(*TRY(app.managementClient()))
                          .DeleteHostname(project.HostName(registered.name()));
      if (!released)
        return base::fail(base::wrapf(released.error(),
                                      "{}; the hostname '{}' registered for the route stays: {}",
                                      created.error().text(), registered.name()));
      return created;
    }
    app.print().Infof("The service '{}' was successfully exposed at: {}", service, host);
    return {};
  }
};

// Two words at least: the service, a DNS-1123 label, and the hostname.
base::Result<void> validateUnexposeServiceArgument(const cmdline::Command&,
                                                   const cmdline::Args& args) {
  if (args.size() < 2) return base::failf("please specify a service name and a hostname");
  return command::validateServiceNameAsDNS1123Label(args[0]);
}

// The host is compared also when the route has no path rules: the hostname
// given may be one another route of the project is reached under.
base::Result<void> unexposeService(regionBodyOptions& o, const RegionTarget& target,
                                   const Args& args) {
  const client::ConfiguredK8sClient& k8s = target.client;
  const std::string &service = args[0], &hostname = args[1];
  auto route = k8s.GetTovraRoute(service);
  if (!route) return base::fail(base::wrapf(route.error(), "error loading routes for service: {}"));
  TRY(o.region.validateAllRegionsResourceSync(target, *route, "delete"));

  std::string appsDomain = "." + appsDomainOf(k8s);
  std::string full = hostname, short_ = hostname;
  if (size_t dot = hostname.find('.'); dot == std::string::npos)
    full = hostname + appsDomain;
  else
    short_ = hostname.substr(0, dot);

  if (route->spec.host != full) {
    TRY(o.app.print().Object(route->spec.host));
    return base::failf("hostname '{}' does not exist on route for service '{}'", short_, service);
  }
  bool generated = full.size() > appsDomain.size() && full.ends_with(appsDomain);
  TRY(client::Projects(*TRY(o.app.managementClient()))
          .DeleteHostname(target.selection.project.name.HostName(generated ? short_ : full)));
  if (route->spec.routes && !route->spec.routes->empty()) {
    if (auto deleted = k8s.DeleteTovraRoute(service); !deleted)
      return base::fail(
          base::wrapf(deleted.error(), "failed to delete the TovraRoute resource, {}"));
  }
  o.app.print().Infof("Successfully removed the route to the service '{}'.", service);
  return {};
}

}  // namespace

Command exposeServicesCommand(App& app) {
  return newCommand<exposeServiceOptions>(
      app, {
               .use = "expose SERVICE",
               .shortHelp = "Expose a service.",
               .longHelp = "The tovra services expose command creates a route for inbound "
                           "traffic to a service. HTTP CORS can be enabled with --enable-cors.",
               .example = "> tovra services expose my-service --enable-cors",
               .args = validateServiceNameArgument,
           });
}

Command unexposeServicesCommand(App& app) {
  return newCommand<regionBodyOptions>(
      app,
      {
          .use = "unexpose SERVICE HOSTNAME",
          .shortHelp = "Unexpose a service.",
          .longHelp = "The tovra services unexpose command removes the route to a service "
                      "that was created when the service was exposed.",
          .example = "> tovra services unexpose my-service my-hostname",
          .args = validateUnexposeServiceArgument,
      },
      unexposeService);
}

}  // namespace tovra::cmd
