// `projects hostnames`: the names under which a project's routes are reached.
// A generated hostname is stored short and lives under the apps domain of the
// project's region; a chosen one needs a CNAME to the region's ingress.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/projects/project.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/projects.h"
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
  // Fields not named here keep their defaults, so a hostname printed without region data has an
  // empty region and an empty CNAME.
  printer::PrintableHostname out{.Hostname = h.name(), .IsGenerated = h.is_generated()};
  // With no region there is no apps domain to append, so a generated hostname is shown in its
  // short stored form.
  if (regions.empty()) return out;
  const pj::Region& first = regions.front();
  // Keeps what follows the last slash, so "regions/eu-1" becomes "eu-1". If there is no slash,
  // rfind returns npos, adding 1 wraps to 0, and the name is kept whole.
  out.Region = first.name().substr(first.name().rfind('/') + 1);
  // A stored "host-a" in a region with the apps domain eu-1.apps.tovra.test is shown as
  // host-a.eu-1.apps.tovra.test and gets no CNAME. A chosen name is shown as stored, with the
  // address its CNAME has to point to.
  if (h.is_generated())
    out.Hostname = h.name() + "." + first.apps_domain_name();
  else
    out.IngressCnameAddress = first.ingress_cname_address();
  return out;
}

// Creates the hostname first and reads the regions afterwards, because they are needed only to
// print the result.
struct addHostnameOptions : commandOptions {
  explicit addHostnameOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args& args) {
    // Comes first so that an unusable output format ends the command before a hostname has been
    // created.
    TRY(app.print().checkFormat());
    // An empty name stands for "no name given" and leads to a request for a generated hostname.
    // The command accepts at most one argument, so nothing after args[0] is dropped.
    std::string name = args.empty() ? "" : args[0];
    names::ProjectName projectName = TRY(project.currentProject());
    pj::Hostname created =
        TRY(client::Projects(*TRY(app.managementClient())).CreateHostname(projectName, name));
    auto regions =
        TRY(client::Projects(*TRY(app.managementClient())).GetCachedRegions(projectName));
    // Prints the hostname the server returned, not the argument, since a generated name is known
    // only from the reply.
    return app.print().Object(toPrintableHostname(created, regions));
  }
};

// Joins the project's hostnames with its regions for display and changes nothing on the server.
struct listHostnamesOptions : commandOptions {
  explicit listHostnamesOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    names::ProjectName projectName = TRY(project.currentProject());
    pj::ListHostnamesResponse listed =
        TRY(client::Projects(*TRY(app.managementClient())).ListHostnames(projectName));
    auto regions =
        TRY(client::Projects(*TRY(app.managementClient())).GetCachedRegions(projectName));
    std::vector<printer::PrintableHostname> out;
    out.reserve(listed.hostnames_size());
    // Keeps the order of the server's reply. A project without hostnames gives an empty list,
    // which is still passed to the printer.
    for (const pj::Hostname& h : listed.hostnames()) out.push_back(toPrintableHostname(h, regions));
    return app.print().Object(out);
  }
};

// Looks the typed name up in the project's hostnames before deleting, because a generated one may
// be typed in the full form that `list` shows, while the server knows it by its short form.
struct removeHostnameOptions : commandOptions {
  explicit removeHostnameOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args& args) {
    // Relies on the ExactArgs(1) rule set in hostnamesCommand; without it args could be empty
    // here.
    const std::string& name = args[0];
    names::ProjectName projectName = TRY(project.currentProject());
    pj::ListHostnamesResponse listed =
        TRY(client::Projects(*TRY(app.managementClient())).ListHostnames(projectName));
    auto regions =
        TRY(client::Projects(*TRY(app.managementClient())).GetCachedRegions(projectName));
    // Uses the first region, as toPrintableHostname does, so a name copied from the list is
    // recognised. With no regions the suffix is empty and a generated name matches only in its
    // short form.
    std::string suffix = regions.empty() ? "" : "." + regions.front().apps_domain_name();
    const pj::Hostname* match = nullptr;
    for (const pj::Hostname& h : listed.hostnames()) {
      // With the suffix ".eu-1.apps.tovra.test", both "host-a" and "host-a.eu-1.apps.tovra.test"
      // find the generated host-a. The is_generated() test keeps a chosen api.example.com from
      // matching when the apps domain is appended to it.
      if (name == h.name() || (h.is_generated() && name == h.name() + suffix)) {
        // Points into `listed`, which therefore has to stay alive and unchanged until the delete
        // call below.
        match = &h;
        break;
      }
    }
    if (!match) return base::failf("hostname not found");
    // Deletes by the stored name of the match, never by the text the user typed.
    TRY(client::Projects(*TRY(app.managementClient()))
            .DeleteHostname(projectName.HostName(match->name())));
    app.print().Infof("Hostname removed.");
    return {};
  }
};

}  // namespace

// Builds the parent command and its three subcommands. The argument rules given here are what the
// run methods rely on when they index args.
Command hostnamesCommand(App& app) {
  Command cmd({
      .use = "hostnames",
      .aliases = {"hostname"},
      .shortHelp = "Manage hostnames for your Tovra project.",
      .longHelp = "Manage hostnames for your Tovra project.",
  });
  cmd.AddCommand(newCommand<addHostnameOptions>(
      app, {
               .use = "add [NAME]",
               .shortHelp = "Add a hostname to a project",
               .longHelp = "Add a hostname to a project.\n\n"
                           "The NAME is optional: without it, a random hostname is assigned to "
                           "the project. A chosen hostname must have a CNAME record that "
                           "resolves to the ingress address of the region where it is used.",
               .args = cmdline::MaximumArgs(1),
           }));
  // Accepts any arguments, and run doesn't look at them.
  cmd.AddCommand(newCommand<listHostnamesOptions>(app, {
                                                           .use = "list",
                                                           .shortHelp = "List all hostnames",
                                                           .longHelp = "List all hostnames of "
                                                                       "the project.",
                                                           .args = cmdline::ArbitraryArgs(),
                                                       }));
  cmd.AddCommand(
      newCommand<removeHostnameOptions>(app, {
                                                 .use = "remove NAME",
                                                 .shortHelp = "Remove a hostname",
                                                 .longHelp = "Remove a hostname from the project.",
                                                 .args = cmdline::ExactArgs(1),
                                             }));
  return cmd;
}

}  // namespace tovra::cmd
