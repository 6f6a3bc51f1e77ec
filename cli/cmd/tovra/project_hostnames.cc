// `projects hostnames`: the names under which a project's routes are reached.
// A generated hostname is stored short and lives under the apps domain of the
// project's region; a chosen one needs a CNAME to the region's ingress.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/settings.h"
#include "cli/internal/client/client.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

namespace pj = projects::v1alpha;

// Only the first region counts: the hostnames of a project are shown against
// one region, whatever regions it runs in.
printer::PrintableHostname toPrintableHostname(const pj::Hostname& h,
                                               const std::vector<pj::Region>& regions) {
  printer::PrintableHostname out{.Hostname = h.name(), .IsGenerated = h.is_generated()};
  // Without a region there is no domain to append and no ingress to name: a generated hostname
  // stays in its short form and the other fields stay empty.
  if (regions.empty()) return out;
  const pj::Region& first = regions.front();
  // Keeps the last segment of the resource name, so "a/b/c" gives "c". Without a slash rfind
  // returns npos, npos + 1 wraps to 0 and the whole name is kept.
  out.Region = first.name().substr(first.name().rfind('/') + 1);
  // A generated "x" under the domain "apps.example" is shown as "x.apps.example". A chosen name is
  // already complete and gets the address its CNAME must point to instead.
  if (h.is_generated())
    out.Hostname = h.name() + "." + first.apps_domain_name();
  else
    out.IngressCnameAddress = first.ingress_cname_address();
  return out;
}

base::Result<void> addHostname(App& app, Command& cmd, const cmdline::Args& args) {
  // An empty name is how the request asks for a random hostname.
  std::string name = args.empty() ? "" : args[0];
  names::ProjectName project = TRY(currentProject(app, cmd));
  pj::Hostname created = TRY(app.managementClient->CreateHostname(project, name));
  auto regions = TRY(app.managementClient->GetCachedRegions(project));
  return app.print->Object(toPrintableHostname(created, regions));
}

base::Result<void> listHostnames(App& app, Command& cmd) {
  names::ProjectName project = TRY(currentProject(app, cmd));
  pj::ListHostnamesResponse listed = TRY(app.managementClient->ListHostnames(project));
  // Fetched once and used for all rows, so the whole listing is shown against the same region.
  auto regions = TRY(app.managementClient->GetCachedRegions(project));
  std::vector<printer::PrintableHostname> out;
  out.reserve(listed.hostnames_size());
  for (const pj::Hostname& h : listed.hostnames()) out.push_back(toPrintableHostname(h, regions));
  return app.print->Object(out);
}

// Lists before deleting because the user may type the long form that `list` prints, while the
// delete request needs the name as it is stored.
base::Result<void> removeHostname(App& app, Command& cmd, const std::string& name) {
  names::ProjectName project = TRY(currentProject(app, cmd));
  pj::ListHostnamesResponse listed = TRY(app.managementClient->ListHostnames(project));
  auto regions = TRY(app.managementClient->GetCachedRegions(project));
  // With no region the suffix is empty, and the second comparison below becomes the same as the
  // first.
  std::string suffix = regions.empty() ? "" : "." + regions.front().apps_domain_name();
  // Points into `listed`, which therefore has to stay alive and unchanged until the delete request
  // is built.
  const pj::Hostname* match = nullptr;
  for (const pj::Hostname& h : listed.hostnames()) {
    if (name == h.name() || (h.is_generated() && name == h.name() + suffix)) {
      match = &h;
      break;
    }
  }
  if (!match) return base::failf("hostname not found");
  // Passes the stored name, not the typed one, which may carry the domain.
  TRY(app.managementClient->DeleteHostname(project.HostName(match->name())));
  app.print->Infof("Hostname removed.");
  return {};
}

// The lambda receives the command as its argument and captures nothing, so it does not depend on
// the local `cmd`, which is moved out on return.
Command withProjectFlags(Command cmd) {
  cmd.deferFlags([](Command& c) { addProjectAndOwnerFlags(c.flags()); });
  return cmd;
}

}  // namespace

// The run lambdas hold `app` by reference, so it must outlive the returned command.
Command hostnamesCommand(App& app) {
  Command cmd({
      .use = "hostnames",
      .aliases = {"hostname"},
      .shortHelp = "Manage hostnames for your Tovra project.",
      .longHelp = "Manage hostnames for your Tovra project.",
  });
  cmd.addCommand(withProjectFlags(Command({
      .use = "add [NAME]",
      .shortHelp = "Add a hostname to a project",
      .longHelp = "Add a hostname to a project.\n\n"
                  "The NAME is optional: without it, a random hostname is assigned to the "
                  "project. A chosen hostname must have a CNAME record that resolves to the "
                  "ingress address of the region where it is used.",
      .args = cmdline::maximumArgs(1),
      .run = [&app](Command& c, const cmdline::Args& args) { return addHostname(app, c, args); },
  })));
  cmd.addCommand(withProjectFlags(Command({
      .use = "list",
      .shortHelp = "List all hostnames",
      .longHelp = "List all hostnames of the project.",
      .args = cmdline::arbitraryArgs(),
      .run = [&app](Command& c, const cmdline::Args&) { return listHostnames(app, c); },
  })));
  // exactArgs(1) is what makes args[0] valid in the run lambda.
  cmd.addCommand(withProjectFlags(Command({
      .use = "remove NAME",
      .shortHelp = "Remove a hostname",
      .longHelp = "Remove a hostname from the project.",
      .args = cmdline::exactArgs(1),
      .run = [&app](Command& c,
                    const cmdline::Args& args) { return removeHostname(app, c, args[0]); },
  })));
  return cmd;
}

}  // namespace tovra::cmd
