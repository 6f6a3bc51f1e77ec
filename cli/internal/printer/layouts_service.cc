// The detail layout of a deployed service and of its instances' states.
#include <fmt/format.h>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"

namespace tovra::printer::internal {
namespace {

// The current time is rounded down to whole seconds to match the precision of the timestamp. A
// timestamp in the future gives a negative result.
std::chrono::seconds since(TextPrinter& w, const k8s::Time& t) {
  return std::chrono::floor<std::chrono::seconds>(w.now()) - t.seconds();
}

std::string deployedText(const k8s::Time& t) {
  return localTimeString({t.seconds().time_since_epoch().count(), 0});
}

}  // namespace

// Prints a service from a record that may lack its spec or status; a missing one is read as empty,
// so its sections are skipped. Everything goes directly to the printer, with tabs placed by hand.
base::Result<void> printTovraServiceInfo(TextPrinter& w, const ServiceInfo& s) {
  static const v1::TovraServiceSpec kNoSpec;
  static const v1::TovraServiceStatus kNoStatus;
  const v1::TovraServiceSpec& spec = s.Spec ? *s.Spec : kNoSpec;
  const v1::TovraServiceStatus& status = s.Status ? *s.Status : kNoStatus;
  w.Printf("Service: \t{}\n", s.Name);
  w.Printf("Created: \t{}\n", s.Created);
  w.Printf("Generation: \t{}\n", s.Generation);
  // Deletion takes precedence over pausing, and both over the reported summary: a service that is
  // paused and then deleted shows "Deleted 5m ago" or similar, not "Paused".
  std::string state = status.summary;
  if (spec.softDeleted)
    state = textf("Deleted {} ago", HumanDuration(since(w, *spec.softDeleted)));
  else if (spec.paused)
    state = "Paused";
  w.Printf("Status: \t{}\n", state);
  // Both parts are needed for a line such as "sdk:1.2"; with only one known, the line is left out.
  if (!s.RuntimeName.empty() && !s.RuntimeVersion.empty())
    w.Printf("Runtime: \t{}:{}\n", s.RuntimeName, s.RuntimeVersion);
  if (spec.containers) {
    for (const v1::TovraContainer& c : *spec.containers) {
      w.Printf("Image: \t\t{}\n", c.image);
      w.Print("Env variables:\n");
      // Pointers are sorted instead of the variables, which leaves the const spec in its own order
      // and avoids copies. The stable sort keeps variables of the same name in the order given.
      std::vector<const v1::TovraEnvVar*> env;
      for (const v1::TovraEnvVar& e : c.env) env.push_back(&e);
      std::stable_sort(env.begin(), env.end(),
                       [](const auto* a, const auto* b) { return a->name < b->name; });
      for (const v1::TovraEnvVar* e : env) {
        // A variable taken from a secret shows where it comes from, for example
        // "PASS=SECRET<<db/password>>", and not its value.
        if (e->valueFrom && e->valueFrom->secretKeyRef)
          w.Printf("\t\t{}=SECRET<<{}/{}>>\n", e->name, e->valueFrom->secretKeyRef->name,
                   e->valueFrom->secretKeyRef->key);
        else
          w.Printf("\t\t{}={}\n", e->name, e->value);
      }
      w.Println();
    }
  }
  if (spec.storeConfig) w.Printf("Store: \t\t{}\n", spec.storeConfig->store.name);
  if (spec.replication) {
    w.Print("Replication:\n");
    w.Printf("\t\tMode:\t{}\n", spec.replication->mode);
    // The selection mode applies to this mode only. When the settings are missing, "dynamic" is
    // shown in their place.
    if (spec.replication->mode == "replicated-read")
      w.Printf("\t\tPrimary selection mode:\t{}\n",
               spec.replication->replicatedRead
                   ? spec.replication->replicatedRead->primarySelectionMode
                   : std::string("dynamic"));
  }
  w.Println();
  return {};
}

// Turns the resource into the record that the shared layout takes. The creation time becomes an
// age here, and the runtime fields stay empty, so no runtime line is printed for a plain resource.
base::Result<void> printTovraService(TextPrinter& w, const v1::TovraService& svc) {
  ServiceInfo info{
      .Name = svc.objectMeta.name,
      .Created = HumanDuration(since(w, svc.objectMeta.creationTimestamp)),
      .Generation = svc.objectMeta.generation,
      .Spec = svc.spec,
      .Status = svc.status,
  };
  return printTovraServiceInfo(w, info);
}

// Without any states not even the heading is printed. The lines of all instances go through one
// aligner and appear together at the final flush.
base::Result<void> printServiceStatus(TextPrinter& w, const std::vector<ServiceState>& states) {
  if (states.empty()) return {};
  w.Print("Container status:\n\n");
  tabwriter::Writer tw = w.aligner(2);
  for (const ServiceState& s : states) {
    (void)tw.Write(textf("Deployed: \t{}\n", deployedText(s.Deployed)));
    // A state the orchestrator did not report shows no status lines.
    if (s.ContainerState) {
      const ContainerState& c = *s.ContainerState;
      // At most one status is shown per instance, checked in the order waiting, terminated,
      // running. If none is set, only the deployment time and the instance ID remain.
      if (c.waiting) {
        TRY(tw.Write("Status:\tWaiting\n"));
        TRY(tw.Write(textf("Reason:\t{}\n", c.waiting->reason)));
        TRY(tw.Write(textf("Message:\t{}\n", c.waiting->message)));
      } else if (c.terminated) {
        TRY(tw.Write("Status:\tTerminated\n"));
        TRY(tw.Write(textf("Reason:\t{}\n", c.terminated->reason)));
        TRY(tw.Write(textf("Message:\t{}\n", c.terminated->message)));
      } else if (c.running) {
        TRY(tw.Write(textf("Started at:\t{}\n", deployedText(c.running->startedAt))));
        TRY(tw.Write("Status:\tRunning\n"));
      }
    }
    (void)tw.Write(textf("InstanceID: \t{}\n", s.InstanceID));
    (void)tw.Write("\n");
  }
  return tw.Flush();
}

// Defined with the route layouts and declared here because layouts.h does not list it. The
// declaration must stay outside the unnamed namespace, or it would name a different function,
// local to this file.
base::Result<void> printTovraRouteInfo(TextPrinter& w, const RouteInfo& r);

namespace {

// Prints the service, then its routes, then the container states. The last step writes nothing
// when there are no states, so the output then ends with the routes.
base::Result<void> serviceAndRoutes(TextPrinter& w, const Value& v) {
  if (v.absent()) return {};
  const ServiceAndRouteList& s = *v.as<ServiceAndRouteList>();
  (void)printTovraServiceInfo(w, s.ServiceInfo);
  for (const RouteInfo& r : s.Routes) (void)printTovraRouteInfo(w, r);
  return printServiceStatus(w, s.State);
}

// The services follow one another without a heading, so an empty list prints nothing.
base::Result<void> serviceList(TextPrinter& w, const Value& v) {
  for (const v1::TovraService* s : v.rows<v1::TovraService>()) (void)printTovraService(w, *s);
  return {};
}

base::Result<void> service(TextPrinter& w, const Value& v) {
  if (v.absent()) return {};
  return printTovraService(w, *v.as<v1::TovraService>());
}

// The record already carries its age as text, so unlike the resource it needs no conversion.
base::Result<void> serviceInfo(TextPrinter& w, const Value& v) {
  if (v.absent()) return {};
  return printTovraServiceInfo(w, *v.as<ServiceInfo>());
}

}  // namespace

// TovraService is registered twice under the same type; the list flag in the key tells the two
// entries apart.
void serviceLayouts(LayoutTable& t) {
  t.push_back({one<ServiceAndRouteList>(), serviceAndRoutes});
  t.push_back({listOf<v1::TovraService>(), serviceList});
  t.push_back({one<v1::TovraService>(), service});
  t.push_back({one<ServiceInfo>(), serviceInfo});
}

}  // namespace tovra::printer::internal
