/*
 * Builds the `roles` command tree, which lists and changes who holds which role on the current
 * project and manages invitations to it. The handlers find the project, make their call through
 * app.managementClient and then print the reply or a short confirmation; TRY leaves a handler at
 * the first error, so a confirmation means the call succeeded. Adding a binding takes more steps:
 * flags or positional arguments land in one shared options object, are checked before the run, and
 * are then turned into the user or group to bind. The handlers keep references to the App, which
 * has to outlive the commands.
 */
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/pages.h"
#include "cli/cmd/tovra/settings.h"
#include "cli/internal/client/client.h"
#include "cli/internal/printer/printer.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

namespace pj = projects::v1alpha;
using cmdline::Args;

// The program as the user invoked it, for help texts that tell the user what
// to run next; the first word of the process's command line.
std::string invokedName() {
  // Linux keeps the arguments here separated by NUL bytes, so reading up to the first one gives
  // the program as it was typed, for example "./bin/tovra" with its path. If the file can't be
  // opened or the word is empty, the plain name is used.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (!std::getline(in, first, '\0') || first.empty()) return "tovra";
  return first;
}

Command listRolesCommand(App& app) {
  return Command({
      .use = "list",
      .shortHelp = "List project roles.",
      .args = cmdline::noArgs(),
      .run = [&app](Command& cmd, const Args&) -> base::Result<void> {
        names::ProjectName project = TRY(currentProject(app, cmd));
        // The roles arrive in a single reply, while bindings and invitations are fetched page by
        // page.
        auto roles = TRY(app.managementClient->ListRoles(project));
        return app.print->Object(roles);
      },
  });
}

Command listProjectRoleBindingsCommand(App& app) {
  return Command({
      .use = "list-bindings",
      .aliases = {"list-binding"},
      .shortHelp = "List project role bindings.",
      .args = cmdline::noArgs(),
      .run = [&app](Command& cmd, const Args&) -> base::Result<void> {
        names::ProjectName project = TRY(currentProject(app, cmd));
        // The callback fetches one page for the token it is given. Printing waits for the complete
        // list, so an error on a later page ends the command with no partial output.
        auto bindings = TRY(allPages<pj::RoleBinding>([&](const std::string& token) {
          return app.managementClient->ListRoleBindings(project, token);
        }));
        return app.print->Object(bindings);
      },
  });
}

// What one add-binding was given. The flags write straight into these strings, so the object has
// to stay in place for as long as the command can be parsed or run. An empty string means "not
// given", so a flag passed with an empty value counts as absent.
struct addProjectRoleBindingOpts {
  explicit addProjectRoleBindingOpts(App& app) : app(app) {}

  App& app;
  std::string role;
  std::string userID;
  std::string group;
  // Says where the group is looked for; it identifies nobody by itself and is read only when group
  // is set.
  std::string groupOrg;
  std::string email;
  std::string userName;

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> validate(const Args& args);
  base::Result<void> addProjectRoleBinding(Command& cmd);
  base::Result<std::string> principal(Command& cmd, const config::CachedProject& project);
};

void addProjectRoleBindingOpts::addFlags(cmdline::FlagSet& flags) {
  // The help names the program as it was started, so the command it suggests can be copied:
  // started as ./tovra, it reads "run ./tovra roles list."
  flags.stringVar(
      role, "role", 0, "",
      fmt::format("The role to grant. For a list of available roles, run {} roles list.",
                  invokedName()));
  flags.stringVar(userID, "user-id", 0, "",
                  "The user ID. Use to grant a role to a user identified by their given UUID.");
  flags.stringVar(
      email, "email", 0, "",
      "The email. Use to grant a role to a user identified by the given email address.");
  flags.stringVar(userName, "username", 0, "",
                  "The username. Use to grant a role to a user identified by the given username.");
  flags.stringVar(group, "group", 0, "",
                  "The group. Use to grant a role to a group in the specified organization with "
                  "this name.");
  flags.stringVar(groupOrg, "group-org", 0, "",
                  "The name or id of the organization that owns the group, if not the project "
                  "that owns the group.");
}

// Brings both ways of calling the command to the same state: afterwards role is set and one
// identity is filled in, so the later steps needn't know which way was used. It has to run before
// addProjectRoleBinding().
base::Result<void> addProjectRoleBindingOpts::validate(const Args& args) {
  if (args.size() == 2) {
    // The group flags count as named arguments too: left through, a group
    // would be bound in place of the user given by position.
    if (!role.empty() || !userID.empty() || !email.empty() || !userName.empty() || !group.empty() ||
        !groupOrg.empty())
      return base::failf(
          "add-binding command either supports positional arguments for supplying the user id "
          "and role, or named arguments, but not both. Supplying positional arguments is "
          "deprecated");
    // By position the user can only be given as an ID, followed by the role; a username or an
    // email needs its flag.
    userID = args[0];
    role = args[1];
    return {};
  }
  // No arguments at all is the flag form and goes on below; more than two are already refused by
  // maximumArgs(2).
  if (args.size() == 1) return base::failf("add-binding command accepts zero or two args");
  int given = 0;
  // Counts the ways the receiver was named, and exactly one is accepted: --email with --group
  // gives 2 and is refused. groupOrg is left out because it only qualifies the group.
  for (const std::string* v : {&userID, &userName, &email, &group})
    if (!v->empty()) ++given;
  if (given == 0)
    return base::failf("one of --user-id, --username, --email or --group must be specified");
  if (given > 1)
    return base::failf("only one of --user-id, --username, --email or --group may be specified");
  if (role.empty()) return base::failf("--role is a required flag");
  return {};
}

// Gives the full name of the user or group to bind. It relies on validate() having let exactly one
// identity through: a group is tested first, and anything else is taken as a user.
base::Result<std::string> addProjectRoleBindingOpts::principal(
    Command& cmd, const config::CachedProject& project) {
  if (!group.empty()) {
    names::OrganizationName organization;
    // An organization given by flag wins over the project's owner. Without the flag the owner is
    // used if it is an organization; a project with another kind of owner has none to fall back
    // on, so the command stops.
    if (!groupOrg.empty()) {
      config::ClientLookupSource source(*app.managementClient);
      // The flag takes a name or an ID. The lookup works with the configuration's cache and has
      // the client as its source.
      organization = TRY(config::cachedOrganizationIDLookup(*app.conf, source, groupOrg));
    } else if (project.OwnerType == config::CachedProjectOwnerOrganization) {
      organization = names::OrganizationFromID(project.OwnerID);
    } else {
      return base::failf(
          "current project is not owned by an organization, need to specify a --group-org for "
          "which organization the group belongs to");
    }
    return organization.Group(group).String();
  }
  // One of userID, userName and email is filled, the others go in empty. A user that can't be
  // found ends the command here, before anything is granted.
  names::UserName user = TRY(
      findUser(app, cmd, names::UserFromID(userID), userName, email, names::OrganizationName()));
  return user.String();
}

base::Result<void> addProjectRoleBindingOpts::addProjectRoleBinding(Command& cmd) {
  // The cached record is needed, not just the project's name, because principal() reads the
  // owner's type and ID from it.
  config::CachedProject project = TRY(currentCachedProject(app, cmd));
  std::string who = TRY(principal(cmd, project));
  // The role is named within the project, from the project's ID and the role text as the user gave
  // it; who is already resolved by now.
  TRY(app.managementClient->AddRoleBinding(names::ProjectFromID(project.ID).Role(role), who));
  app.print->Infof("Created role binding");
  return {};
}

Command addProjectRoleBindingCommand(App& app) {
  // Shared by the closures for the flags, the check and the run: what parsing writes is what the
  // check and the run read. They outlive this function, so a local object would not do.
  auto o = std::make_shared<addProjectRoleBindingOpts>(app);
  Command cmd({
      .use = "add-binding",
      .aliases = {"add-bindings"},
      .shortHelp = "Add a role binding.",
      .longHelp =
          "Grant a user access to the project. The user can be identified by their user ID, "
          "username or email address. When identified by username or email address, the user "
          "must already be a member of the project or of the organization that owns it; "
          "otherwise, invite them by email first.",
      .args = cmdline::maximumArgs(2),
      .run = [o](Command& cmd, const Args&) { return o->addProjectRoleBinding(cmd); },
      .persistentPreRun =
          preRunCheck([o](Command&, const Args& args) { return o->validate(args); }),
  });
  cmd.deferFlags([o](Command& c) { o->addFlags(c.flags()); });
  return cmd;
}

Command deleteProjectRoleBindingCommand(App& app) {
  return Command({
      .use = "delete-binding ROLE_BINDING_ID",
      .aliases = {"del-binding", "del-bindings", "delete-bindings"},
      .shortHelp = "Delete a role binding.",
      .args = cmdline::exactArgs(1),
      .run = [&app](Command& cmd, const Args& args) -> base::Result<void> {
        names::ProjectName project = TRY(currentProject(app, cmd));
        // exactArgs(1) guarantees args[0]. The ID is handed over as typed, together with the
        // project it belongs to.
        TRY(app.managementClient->DeleteRoleBinding(project, args[0]));
        app.print->Infof("Deleted role binding");
        return {};
      },
  });
}

Command inviteUserCommand(App& app) {
  // Owned jointly by the flag and the handler, since both are used after this function has
  // returned.
  auto role = std::make_shared<std::string>();
  Command cmd({
      .use = "invite-user EMAIL",
      .aliases = {"invite", "user"},
      .shortHelp = "Invite a user to a project.",
      .args = cmdline::exactArgs(1),
      .run = [&app, role](Command& cmd, const Args& args) -> base::Result<void> {
        // Refused before the project is looked up, which may take a call.
        if (role->empty()) return base::failf("a role must be specified to grant the invited user");
        names::ProjectName project = TRY(currentProject(app, cmd));
        // The email comes by position and the role by flag; both are passed on unchanged.
        TRY(app.managementClient->CreateInvitation(project, args[0], *role));
        app.print->Infof("Invited user.");
        return {};
      },
  });
  cmd.deferFlags([role](Command& c) {
    c.flags().stringVar(*role, "role", 0, "", "The role to grant the user when they join");
  });
  return cmd;
}

Command listInvitationsCommand(App& app) {
  return Command({
      .use = "list",
      .shortHelp = "List invitations to a project.",
      .args = cmdline::noArgs(),
      .run = [&app](Command& cmd, const Args&) -> base::Result<void> {
        names::ProjectName project = TRY(currentProject(app, cmd));
        // Pages are gathered as for the role bindings, and printed as one list.
        auto invitations = TRY(allPages<pj::Invitation>([&](const std::string& token) {
          return app.managementClient->ListInvitations(project, token);
        }));
        return app.print->Object(invitations);
      },
  });
}

Command deleteInvitationCommand(App& app) {
  return Command({
      .use = "delete EMAIL",
      .shortHelp = "Delete an invitation from a project.",
      .args = cmdline::exactArgs(1),
      .run = [&app](Command& cmd, const Args& args) -> base::Result<void> {
        names::ProjectName project = TRY(currentProject(app, cmd));
        // An invitation is addressed by the invited email within the project, so no separate ID is
        // needed.
        TRY(app.managementClient->DeleteInvitation(project.Invitation(args[0])));
        app.print->Infof("Deleted invitation.");
        return {};
      },
  });
}

Command acceptInvitationCommand(App& app) {
  return Command({
      .use = "accept TOKEN",
      .shortHelp = "Accept an invitation to a project.",
      .hidden = true,
      .args = cmdline::exactArgs(1),
      .run = [&app](Command& cmd, const Args& args) -> base::Result<void> {
        names::ProjectName project = TRY(currentProject(app, cmd));
        // Here the name is built from the token, where deleting builds it from the email.
        TRY(app.managementClient->AcceptInvitation(project.Invitation(args[0])));
        app.print->Infof("Accepted invitation.");
        return {};
      },
  });
}

Command invitationsCommand(App& app) {
  // Has no run of its own and only groups the commands below. "invite" is an alias both here and
  // of invite-user; the two sit at different levels, so `roles invite invite EMAIL` finds each in
  // turn.
  Command cmd({
      .use = "invitations",
      .aliases = {"invite", "invitation", "invites"},
      .shortHelp = "Manage invitations to user roles on a project.",
  });
  cmd.addCommand(inviteUserCommand(app));
  cmd.addCommand(listInvitationsCommand(app));
  cmd.addCommand(deleteInvitationCommand(app));
  cmd.addCommand(acceptInvitationCommand(app));
  return cmd;
}

}  // namespace

Command roleCommand(App& app) {
  Command cmd({
      .use = "roles",
      .aliases = {"role"},
      .shortHelp = "Manage the user roles for a Tovra project.",
      .longHelp = "The roles commands associate user roles, that is authorizations, with the "
                  "current project.",
  });
  // Persistent flags also apply to the commands underneath, down to `roles invitations list`. As
  // plain flags they would belong to `roles` alone, and the subcommands would refuse them.
  cmd.deferFlags([](Command& c) { addProjectAndOwnerFlags(c.persistentFlags()); });
  cmd.addCommand(listRolesCommand(app));
  cmd.addCommand(listProjectRoleBindingsCommand(app));
  cmd.addCommand(addProjectRoleBindingCommand(app));
  cmd.addCommand(deleteProjectRoleBindingCommand(app));
  cmd.addCommand(invitationsCommand(app));
  return cmd;
}

}  // namespace tovra::cmd
