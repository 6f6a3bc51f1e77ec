// services get: one service with its routes, the states of its instances and
// the runtime its back office reports.
#include <memory>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/services/services.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/backoffice/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "lib/strings/strings.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/protocol/discovery.pb.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// Reads one service and its routes from the cluster of a region, adds what the back office and the
// pods report, and prints it all as one object. `run` lets `region` supply a target and hands it
// to `getService`, which fills a single `ServiceAndRouteList` in order: service, runtime, routes,
// container states. A failed read of the service, routes or pods ends with an error before the
// object is printed, whereas a failed runtime lookup is silent. `instanceID` and `toPrinter` turn
// a pod and its container state into printable form.
constexpr std::string_view kPodTemplateHash = "pod-template-hash";
// Compared with the container name in `getService`: containers of the same pod with another name
// are left out of the output.
constexpr std::string_view kUserContainer = "user-function";

// The three states are tested independently, so a status with none of them set gives an empty
// result rather than an error.
printer::ContainerState toPrinter(const k8s::ContainerState& s) {
  printer::ContainerState out;
  if (s.waiting)
    out.waiting = printer::ContainerStateWaiting{s.waiting->reason, s.waiting->message};
  if (s.running) out.running = printer::ContainerStateRunning{s.running->startedAt};
  if (s.terminated) {
    const auto& t = *s.terminated;
    out.terminated = printer::ContainerStateTerminated{
        t.exitCode, t.signal, t.reason, t.message, t.startedAt, t.finishedAt, t.containerID};
  }
  return out;
}

struct getServiceOptions : commandOptions {
  explicit getServiceOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  // A pointer to a member, not to an object: it can be constexpr while each command object still
  // has its own `region`.
  static constexpr auto group = &getServiceOptions::region;

  // With `--status=false` the pods are not requested at all, so a failure to list them cannot fail
  // the command.
  bool status = true;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(status, "status", 's', true,
                  "include container status information for this service");
    region.addFlags(flags);
  }

  base::Result<void> run(Command&, const Args& args) {
    // The lambda holds `args` by reference, so it must not be called after `run` has returned.
    return region.withK8sClient(
        [&](const RegionTarget& target) { return getService(target.client, args[0]); });
  }

  // The runtime's name and version from the service's back office, or
  // nothing: the description is complete without them.
  void discoverRuntime(const client::ConfiguredK8sClient& k8s, const std::string& name,
                       printer::ServiceInfo& info) const {
    // Each failed step from here on just returns, which leaves the empty runtime fields that
    // `getService` has set.
    auto managementClient = app.managementClient();
    if (!managementClient) return;
    auto bo = backoffice::NewClient(**managementClient, k8s.Region->backoffice_proxy_hostname(),
                                    k8s.ProjectName, name, false);
    if (!bo) return;
    // It only fills one line, so a silent back office must not hold the command.
    auto spec = (*bo)->GetDiscoverySpec(app.flags.timeout);
    if (!spec || !spec->has_service_info()) return;
    info.RuntimeName = spec->service_info().support_library_name();
    info.RuntimeVersion = spec->service_info().support_library_version();
  }

  base::Result<void> getService(const client::ConfiguredK8sClient& k8s,
                                const std::string& name) const {
    // This read also returns a soft-deleted service, as `restoreService` relies on, so such a
    // service is described and not refused.
    auto service = k8s.GetTovraService(name);
    if (!service)
      return base::fail(base::wrapf(service.error(), "error loading stateful service: {}"));
    auto routes = k8s.GetTovraRoutesForService(name);
    if (!routes)
      return base::fail(base::wrapf(routes.error(), "error loading routes for service: {}"));

    printer::ServiceAndRouteList out;
    // `Created` is an age, not a date. The current time is cut to whole seconds first: a service
    // created at 12:00:00 and read at 12:00:05.9 is 5 seconds old.
    out.ServiceInfo = {
        .Name = name,
        .Created = printer::HumanDuration(std::chrono::floor<std::chrono::seconds>(app.now()) -
                                          service->objectMeta.creationTimestamp.seconds()),
        .Generation = service->objectMeta.generation,
        .Spec = service->spec,
        .Status = service->status,
        .RuntimeName = "",
        .RuntimeVersion = "",
    };
    // Has to follow the assignment above, which would otherwise overwrite the discovered runtime
    // with empty strings.
    discoverRuntime(k8s, name, out.ServiceInfo);
    // A list without `items` counts as one with no routes.
    for (const v1::TovraRoute& r : routes->items.value_or(std::vector<v1::TovraRoute>{}))
      out.Routes.push_back({.Name = r.objectMeta.name, .Spec = r.spec, .Status = r.status});

    if (status) {
      k8s::PodList pods = TRY(k8s.GetPodsForService(*service));
      for (const k8s::Pod& pod : pods.items) {
        // Worked out before the containers are looked at, so one pod with an unexpected name fails
        // the command even if it has no matching container.
        std::string instance = TRY(instanceID(pod));
        for (const k8s::ContainerStatus& c : pod.status.containerStatuses) {
          if (c.name != kUserContainer) continue;
          // The pod is const here, so the message is rewritten on a copy.
          k8s::ContainerState state = c.state;
          transformContainerStateMsg(state);
          out.State.push_back({.Deployed = pod.objectMeta.creationTimestamp,
                               .ContainerState = toPrinter(state),
                               .InstanceID = instance});
        }
      }
    }
    return app.print().Object(out);
  }

  // The template hash and what follows it in the pod's name ("6d4cf56db9-x7k2p"
  // of "shop-6d4cf56db9-x7k2p"). A pod that no template made (one without the
  // hash label) is known by its name.
  static base::Result<std::string> instanceID(const k8s::Pod& pod) {
    const auto& labels = pod.objectMeta.labels;
    auto hash = labels.find(std::string(kPodTemplateHash));
    // An empty hash is treated like a missing label, since it could not mark a place in the name.
    if (hash == labels.end() || hash->second.empty()) return pod.objectMeta.name;
    // For the pod above the pieces are "shop-6d4cf56db9" and "-x7k2p".
    auto pieces = strings::SplitAfter(pod.objectMeta.name, hash->second);
    // A name that lacks the hash gives a single piece. The dash test refuses a hash that matches
    // only part of a longer word, as "6d4" would in "shop-6d4cf".
    if (pieces.size() < 2 || !pieces[1].starts_with("-"))
      return base::failf("name of pod '[{}]' is not in the expected format",
                         fmt::join(pieces, " "));
    // The split left the hash at the end of the first piece, so it is put back in front of the
    // second.
    return hash->second + std::string(pieces[1]);
  }
};

}  // namespace

// `run` reads `args[0]` without a size test and depends on the argument check registered here.
Command getServiceCommand(App& app) {
  return newCommand<getServiceOptions>(
      app,
      {
          .use = "get SERVICE",
          .shortHelp = "Describe a specific service.",
          .longHelp = "The tovra services get command shows the description of a given service, "
                      "including the status of its containers.",
          .example = R"(> tovra services get shopping-cart
Service: shopping-cart
Created: 2d3h
Status:  Ready
Image:   my-repo/shopping-cart:1.0.2)",
          .args = validateServiceNameArgument,
      });
}

}  // namespace tovra::cmd
