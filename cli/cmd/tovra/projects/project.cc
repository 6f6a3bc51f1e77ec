// The projects tree: create, list, show, update, rename, delete and open the
// user's projects. The broker, hostname, token and region subtrees live in
// project_*.cc.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/field_mask.pb.h>

#include "cli/cmd/tovra/cmdutil/lookups.h"
#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/projects/observability/observability.h"
#include "cli/cmd/tovra/projects/project.h"
#include "cli/cmd/tovra/regions/region.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/http.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/client/users.h"
#include "cli/internal/command/browser.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/config/lookup.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/strings/strings.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::cmd {
namespace {

namespace pj = projects::v1alpha;
using cmdline::Args;

// Shown in the help of `new`, `rename` and `update`; the commands pass a name on as it was typed.
// The text ends without a newline, so whatever follows it has to begin with its own blank line.
constexpr std::string_view kNameRules =
    "Project names:\n"
    "  - may be up to 63 characters long\n"
    "  - may contain only lowercase letters, numbers and hyphens\n"
    "  - must not start or end with a hyphen\n"
    "  - must not contain underscores, spaces or other non-alphanumeric characters";

// Checked when the command runs, after the configuration is loaded and the
// required flags are checked, so that a missing --new-name is named first.
base::Result<void> validateProjectArgs(const Args& args) {
  // The commands that call this accept any number of arguments, so the count is settled here.
  // After success args holds exactly one element and args[0] may be read; `get a b` fails with
  // "unexpected argument: b".
  if (args.empty()) return base::failf("please specify a project name");
  if (args.size() > 1) return base::failf("unexpected argument: {}", args[1]);
  return {};
}

// A project may not take a name under which its owner already has a
// repository in the region's registry: the images there would be the new
// project's.
base::Result<void> validateNoTCRRepo(App& app, const std::string& registryHost,
                                     const std::string& owner, const std::string& projectName) {
  // A region without a registry has no images that could change hands, so there is nothing to look
  // up.
  if (registryHost.empty()) return {};
  // The inner TRY covers getting the HTTP client, the outer one the lookup. A lookup that fails is
  // returned as an error and never taken for "no repository".
  client::RepoExistence repo =
      TRY(TRY(app.httpClient())->TCRRepoExists(registryHost, owner, projectName));
  if (repo.exists) return base::failf("detected tcr repo in {}", repo.repository);
  return {};
}

// The regions that can be chosen, after `hint`; the command fails with
// `failure` even when they could be shown, since nothing was created.
base::Result<void> showRegionChoice(App& app, const std::vector<users::v1alpha::Region>& regions,
                                    std::string_view hint, base::Error failure) {
  // The hint and the table come first and the error last. If printing the table fails, that error
  // is returned in place of `failure`; the command fails in either case.
  app.print().Infof("{}", hint);
  TRY(printRegions(app, regions));
  return base::fail(std::move(failure));
}

// The id of a project the platform sent; its name always has one.
base::Result<std::string> projectID(const pj::Project& project) {
  // Guards the id before it is saved as the active project: an empty one, or one that begins with
  // '<', is turned into an error that quotes the name received.
  std::string id = names::Project(project.name()).ID();
  if (id.empty() || id.starts_with('<'))
    return base::failf("the platform named the new project '{}', which has no project id",
                       project.name());
  return id;
}

// Creates a project in three stages: settle the owner and region, check the registry for a clash,
// then create. Everything that can be refused locally or by a lookup is handled before NewProject,
// because nothing here undoes a creation.
struct newProjectOptions : commandOptions {
  explicit newProjectOptions(App& app)
      : commandOptions(app), organization(app, "organization which will own the new project") {}

  organizationOpts organization;

  // Empty means the flag was not given, which run() answers with the list of regions.
  std::string region;

  void addFlags(cmdline::FlagSet& flags) {
    organization.addFlags(flags);
    // Deliberately not marked required: a required flag would stop the command before run() could
    // show which regions there are.
    flags.StringVar(region, "region", 0, "", "the region where the project gets created");
  }

  base::Result<void> run(Command&, const Args& args) {
    // An output format that can't be printed has to be found now, since the project is printed
    // only after it has been created.
    TRY(app.print().checkFormat());
    // Safe to index because the command is declared with MinimumArgs(1); the description is the
    // optional second argument.
    const std::string& name = args[0];
    std::string description = args.size() > 1 ? args[1] : "";
    // The owner decides which regions are offered, whose repositories are checked and who gets the
    // project, so it is resolved before all of them.
    const names::OrganizationName owner = TRY(organization.resolve());
    // The repository check is by the owner's friendly name; a failed lookup
    // leaves it empty, which the check of a region with a registry refuses.
    std::string ownerName;
    // A failed lookup is not an error at this point. It matters only if the chosen region has a
    // registry.
    if (auto info = getOrganizationInfoByIDOrName(app, owner.ID())) ownerName = info->friendlyName;
    std::vector<users::v1alpha::Region> regions =
        TRY(client::Users(*TRY(app.managementClient())).ListRegions(owner));

    // Tested after the regions are fetched, because the answer to a missing flag is that very
    // list.
    if (region.empty())
      return showRegionChoice(
          app, regions, "--region is a required flag. The following regions are available: \n",
          base::Error("--region is a required flag"));
    // Points into `regions`, which must stay unchanged for as long as `chosen` is used. The match
    // is exact, and null after the loop means the region is unknown.
    const users::v1alpha::Region* chosen = nullptr;
    for (const users::v1alpha::Region& r : regions)
      if (r.name() == region) chosen = &r;
    if (!chosen)
      return showRegionChoice(app, regions,
                              "unknown region. The following regions are available: \n",
                              base::Error(fmt::format("unknown region '{}'", region)));

    // Only tells whether this is the user's first project.
    auto existing = client::Projects(*TRY(app.managementClient())).ListProjects(false, "");
    // Has to precede NewProject, or the new project would already own the images by the time the
    // clash was found. The original error is kept inside the wrapped one.
    if (auto checked = validateNoTCRRepo(app, chosen->container_registry(), ownerName, name);
        !checked)
      return base::fail(
          base::wrapf(checked.error(),
                      "validation of the TCR repository encountered an error. Kindly attempt "
                      "the process again or, should the issue persist, report it to {} - {}",
                      util::SupportAddress(app.getenv)));
    pj::Project project = TRY(client::Projects(*TRY(app.managementClient()))
                                  .NewProject(name, description, region, owner));

    // `existing` was listed before the creation, so an empty list means this project is the user's
    // first and it becomes the active one. If that listing failed, the project counts as not the
    // first, and the user's current choice is left alone.
    if (existing && existing->empty()) {
      TRY(TRY(app.conf())->SetProject(TRY(projectID(project))));
      TRY(app.print().Object(project));
      app.print().Infof("");
      app.print().Infof("'{}' is now the currently active project.", name);
      return {};
    }
    // The cached registry token was issued before this project existed.
    TRY(TRY(app.conf())->ClearContainerRegistryToken());
    TRY(app.print().Object(project));
    app.print().Infof("");
    app.print().Infof(
        "To make this the currently active project, run: 'tovra config set project {}'", name);
    return {};
  }
};

// The minimum of one argument declared here is what lets run() read args[0] without a check of its
// own.
Command newProjectCommand(App& app) {
  return newOrganizationCommand<newProjectOptions>(
      app, {
               .use = "new NAME [DESCRIPTION] --region REGION",
               .shortHelp = "Create a new Tovra project.",
               .longHelp =
                   "Create a new project in the chosen organization and region, with the given "
                   "name and an optional description.\n\n" +
                   std::string(kNameRules) +
                   "\n\nTo see the regions you can create a project in, run `tovra regions list`.",
               .args = cmdline::MinimumArgs(1),
           });
}

// Renames only after each of the project's regions has been checked for a repository under the new
// name.
struct renameProjectOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string newName;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(newName, "new-name", 0, "", "The new name for the project.");
    // Unlike --region of `new`, a missing value has no list to offer, so the flag parser may
    // refuse it.
    flags.MarkRequired("new-name");
  }

  base::Result<void> run(Command&, const Args& args) {
    TRY(validateProjectArgs(args));
    names::ProjectName name = TRY(getProjectByIDOrName(app, args[0]));
    // The name alone is not enough: the full project is needed for its owner, under whose friendly
    // name repositories are looked up.
    pj::Project project = TRY(client::Projects(*TRY(app.managementClient())).GetProject(name));
    // Starts from the organization and lets a user owner with a non-empty friendly name take its
    // place. Reading an organization that isn't set is fine in protobuf: it yields a default
    // message with an empty name.
    std::string owner = project.organization_owner().friendly_name();
    if (project.has_user_owner() && !project.user_owner().friendly_name().empty())
      owner = project.user_owner().friendly_name();
    std::vector<pj::Region> regions =
        TRY(client::Projects(*TRY(app.managementClient())).GetCachedRegions(name));
    // One region with a clash, or one whose registry can't be asked, ends the command here, before
    // anything has been renamed.
    for (const pj::Region& region : regions)
      TRY(validateNoTCRRepo(app, region.container_registry(), owner, newName));
    TRY(client::Projects(*TRY(app.managementClient())).UpdateFriendlyName(name, newName));
    app.print().Infof("Project renamed to {}", newName);
    return {};
  }
};

// Accepts any number of arguments so that validateProjectArgs() can word the complaint about a
// missing or extra one.
Command renameProjectCommand(App& app) {
  return newCommand<renameProjectOptions>(
      app, {
               .use = "rename PROJECT",
               .shortHelp = "Rename a project.",
               .longHelp = "Give a project a new name.\n\n" + std::string(kNameRules) +
                           "\n\nUse `tovra projects list` to identify the project.",
               .deprecated = "Use `tovra project update` instead.",
               .args = cmdline::ArbitraryArgs(),
           });
}

// Whether a live service of the project runs in `region`; soft-deleted ones
// are gone for the user and do not count.
base::Result<bool> runsServices(App& app, const names::ProjectName& project,
                                const pj::Region& region) {
  // Services are listed region by region, so the client is made for this one region and project.
  client::ConfiguredK8sClient k8s =
      TRY(client::GetK8sClient(*TRY(app.managementClient()), project, &region, app.io.out));
  // Kept apart from TRY so that the error can be wrapped with what was being done.
  auto services = k8s.GetTovraServices();
  if (!services)
    return base::fail(base::wrapf(services.error(), "unexpected error while listing services: {}"));
  // A reply without `items` counts as an empty list. value_or() returns a copy, which the loop
  // keeps alive until it ends.
  for (const auto& service :
       services->items.value_or(std::vector<deployment::v1alpha1::TovraService>{}))
    if (!service.spec.softDeleted) return true;
  // Reached when there are no services or when all of them are soft-deleted.
  return false;
}

// Refuses while services run, asks the user, deletes on the platform and then clears the local
// state that could still refer to the project, in that order.
struct deleteProjectOptions : commandOptions {
  using commandOptions::commandOptions;
  base::Result<void> run(Command& cmd, const Args& args);
};

base::Result<void> deleteProjectOptions::run(Command& cmd, const Args& args) {
  TRY(validateProjectArgs(args));
  names::ProjectName name = TRY(getProjectByIDOrName(app, args[0]));
  std::vector<pj::Region> regions =
      TRY(client::Projects(*TRY(app.managementClient())).GetCachedRegions(name));
  // Stops at the first region with a live service. A region that can't be queried stops the
  // command as well, so "unknown" is not taken for "no services".
  for (const pj::Region& region : regions)
    if (TRY(runsServices(app, name, region)))
      return base::failf("you cannot delete a project with running services in region {}",
                         region.name());
  // Fetched for its friendly name: the argument may have been an id, and the question should show
  // the name the user knows.
  pj::Project project = TRY(client::Projects(*TRY(app.managementClient())).GetProject(name));
  // Refers into `project`, which lives until the function returns, so the name can still be
  // printed after the deletion.
  const std::string& friendlyName = project.friendly_name();
  // Asked only once the deletion is known to be possible. A prompt that fails ends the command
  // through TRY, just as a refusal does, without deleting.
  bool confirmed = TRY(command::PromptGetConfirmation(
      app,
      fmt::format("\nAre you sure you want to permanently delete the project \"{}\" and its "
                  "data?\nThis action CANNOT be reversed.\n",
                  friendlyName),
      "Do you want to continue ?"));
  // Declining is reported as an error, not as success, so a caller can tell that the project still
  // exists.
  if (!confirmed) {
    app.print().Infof("Project {} not deleted", friendlyName);
    return base::failf("({}) Aborted by user", cmd.CommandPath());
  }
  // The point of no return: what follows only tidies the local configuration, and an error there
  // does not mean that the project was kept.
  TRY(client::Projects(*TRY(app.managementClient())).DeleteProject(name));
  // Only the context's own setting: a project chosen through TOVRA_PROJECT
  // says nothing about the one the context keeps.
  if (TRY(app.conf())->GetConfig("project") == name.ID()) TRY(TRY(app.conf())->SetProject(""));
  // Replaces the cached project list with an empty one, so that a later lookup can't resolve the
  // deleted project's name from it.
  TRY(TRY(app.conf())->UpdateProjectCache({}));
  // The cached regions and the registry token may likewise date from when the project existed, so
  // both are dropped.
  TRY(TRY(app.conf())->ClearRegionCache());
  TRY(TRY(app.conf())->ClearContainerRegistryToken());
  app.print().Infof("Project \"{}\" has been deleted.", friendlyName);
  return {};
}

// Argument errors are left to validateProjectArgs(), as in `rename` and `get`.
Command deleteProjectCommand(App& app) {
  return newCommand<deleteProjectOptions>(
      app, {
               .use = "delete PROJECT",
               .shortHelp = "Delete a project.",
               .longHelp =
                   "Delete a project and its data for good. Use `tovra projects list` to identify "
                   "the project.",
               .args = cmdline::ArbitraryArgs(),
           });
}

// The project is the argument; --project and --owner are accepted and unused.
struct getProjectOptions : commandOptions {
  explicit getProjectOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args& args) {
    TRY(validateProjectArgs(args));
    // Turns an id or a friendly name into the resource name that GetProject expects.
    names::ProjectName name = TRY(getProjectByIDOrName(app, args[0]));
    pj::Project project = TRY(client::Projects(*TRY(app.managementClient())).GetProject(name));
    return app.print().Object(project);
  }
};

Command getProjectCommand(App& app) {
  return newCommand<getProjectOptions>(
      app, {
               .use = "get PROJECT",
               .shortHelp = "Get project information.",
               .longHelp = "Show a project. Use `tovra projects list` to identify the project.",
               .args = cmdline::ArbitraryArgs(),
           });
}

// Lists projects and, as a side effect, refreshes the cache that lookups by name can draw on.
struct listProjectsOptions : commandOptions {
  using commandOptions::commandOptions;
  bool includeDeleted = false;
  std::string organization;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(includeDeleted, "include-deleted", 0, false,
                  "include deleted projects in the output");
    flags.StringVar(organization, "organization", 0, "",
                    "filter projects in the output to only this organization");
  }

  base::Result<void> run(Command&, const Args&) {
    std::string filter;
    // The flag takes an id or a name, while the listing wants the resource name, hence the lookup.
    // Without the flag the filter stays empty and no organization is singled out.
    if (!organization.empty()) filter = TRY(getOrganizationByIDOrName(app, organization)).String();
    std::vector<pj::Project> projects =
        TRY(client::Projects(*TRY(app.managementClient())).ListProjects(includeDeleted, filter));
    // The listing is the freshest view of the projects; a cache that cannot
    // be saved only costs a later lookup a listing.
    (void)config::setProjectCacheFromProjectList(*TRY(app.conf()), projects);
    // Printed even if the cache could not be saved, since that result is ignored on purpose.
    return app.print().Object(projects);
  }
};

Command listProjectsCommand(App& app) {
  return newCommand<listProjectsOptions>(
      app,
      {
          .use = "list",
          .shortHelp = "List all projects.",
          .longHelp = "List all your projects. The current project is marked with an asterisk (*); "
                      "change it with `tovra config set project`.",
          .args = cmdline::ArbitraryArgs(),
      });
}

// Takes its project from the flags or the current setting and not from an argument, unlike `get`
// and `delete`.
struct openProjectOptions : commandOptions {
  explicit openProjectOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    names::ProjectName projectName = TRY(project.currentProject());
    // Joins the console's base URL with the id: for the project p1 the path is
    // /projects/p1/dashboard.
    return command::OpenBrowser(TRY(app.managementClient())->UIBaseURL + "/projects/" +
                                projectName.ID() + "/dashboard");
  }
};

Command openProjectCommand(App& app) {
  return newCommand<openProjectOptions>(app, {
                                                 .use = "open",
                                                 .shortHelp = "Opens the current project in the "
                                                              "console.",
                                                 .args = cmdline::ArbitraryArgs(),
                                             });
}

// validate() prepares the fields that run() uses: it makes sure there is an argument and trims
// both values in place. run() then indexes args[0] and tests the values without checking again.
struct updateProjectOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string friendlyName;
  std::string description;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(friendlyName, "name", 0, "", "The new name of the project.");
    flags.StringVar(description, "description", 0, "", "The new description for the project.");
  }

  // Blank values count as absent: an update that changes nothing is refused
  // here rather than sent with an empty mask.
  base::Result<void> validate(Command&, const Args& args) {
    if (args.empty()) return base::failf("please specify a project name");
    // Written back to the fields, so run() sends the trimmed text: "  shop " becomes "shop" and "
    // " becomes empty, the same as not given.
    friendlyName = std::string(strings::TrimSpace(friendlyName));
    description = std::string(strings::TrimSpace(description));
    if (friendlyName.empty() && description.empty())
      return base::failf("at least one of --name or --description must be provided");
    return {};
  }

  base::Result<void> run(Command&, const Args& args) {
    names::ProjectName name = TRY(getProjectByIDOrName(app, args[0]));
    // Names the fields the platform should change. With only --description given the mask holds
    // just "description", so the empty friendly name sent along does not erase the existing one.
    google::protobuf::FieldMask mask;
    if (!friendlyName.empty()) mask.add_paths("friendly_name");
    if (!description.empty()) mask.add_paths("description");
    pj::Project updated = TRY(client::Projects(*TRY(app.managementClient()))
                                  .Update(name, friendlyName, description, mask));
    // Uses the name from the reply, which is right even when only the description was changed.
    app.print().Infof("Project '{}' updated", updated.friendly_name());
    return {};
  }
};

Command updateProjectCommand(App& app) {
  return newCommand<updateProjectOptions>(
      app, {
               .use = "update PROJECT --name NEW-NAME --description NEW-DESCRIPTION",
               .shortHelp = "Update project attributes such as name and description.",
               .longHelp = "Update the name or the description of a project, or both.\n\n" +
                           std::string(kNameRules) +
                           "\n\nUse `tovra projects list` to identify the project.",
               .args = cmdline::ArbitraryArgs(),
           });
}

}  // namespace

// Declared ahead because projectCommand() refers to it before its definition.
static void addProjectSubcommands(App& app, Command& cmd);

Command projectCommand(App& app) {
  Command cmd({
      .use = "projects",
      .aliases = {"project"},
      .shortHelp = "Manage your Tovra projects.",
      .longHelp = "The projects commands manipulate the projects of your Tovra account. A project "
                  "is a collection of services.",
  });
  // The subcommands are built when they are needed, not whenever the command tree is. The lambda
  // keeps a reference to `app`, which must therefore outlive the command.
  cmd.DeferCommands([&app](Command& cmd) { addProjectSubcommands(app, cmd); });
  return cmd;
}

// Commands from this file and from the other project sources meet here; a new subcommand becomes
// reachable only once it is added to this list.
static void addProjectSubcommands(App& app, Command& cmd) {
  cmd.AddCommand(newProjectCommand(app));
  cmd.AddCommand(renameProjectCommand(app));
  cmd.AddCommand(deleteProjectCommand(app));
  cmd.AddCommand(getProjectCommand(app));
  cmd.AddCommand(listProjectsCommand(app));
  cmd.AddCommand(configProjectCommands(app));
  cmd.AddCommand(hostnamesCommand(app));
  cmd.AddCommand(projectTokensCommand(app));
  cmd.AddCommand(openProjectCommand(app));
  cmd.AddCommand(updateProjectCommand(app));
  cmd.AddCommand(projectRegionsCommand(app));
  cmd.AddCommand(observabilityCommand(app));
}

}  // namespace tovra::cmd
