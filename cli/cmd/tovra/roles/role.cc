/*
 * Builds the `roles` command tree and works out which principal a new binding names. The commands
 * below `roles` share one projectOpts, so the project flags are parsed once at the top and read
 * when a command runs. add-binding takes the longest path: validate brings positional arguments
 * and flags into the same fields, principalName turns them into a resource name, and run sends the
 * binding. For a username or email, principalName calls findUser, which pages through the
 * project's bindings and then those of the owning organization. A failed step returns its error
 * through TRY, so the request that changes something is sent last.
 */
#include <fmt/ranges.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tovra/roles/role.h"

#include "cli/cmd/tovra/cmdutil/lookups.h"
#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/cmdutil/pages.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/client/paging.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/printer/printer.h"
#include "lib/base/read.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

namespace pj = projects::v1alpha;
using cmdline::Args;

// The program as the user invoked it, for help texts that tell the user what
// to run next; the first word of the process's command line.
std::string invokedName() {
  // The kernel gives at most the system's limit of a command line.
  auto line = base::ReadFileAtMost("/proc/self/cmdline", 8 << 20);
  // The kernel separates the arguments with NUL bytes, so "tovra\0roles\0list\0" yields "tovra".
  // With no NUL, find returns npos and substr keeps the whole line. A failed read gives an empty
  // string instead of an error.
  std::string first = line ? line->substr(0, line->find('\0')) : std::string();
  // Help text still needs a command to show when the read failed or the first word is empty.
  if (first.empty()) return "tovra";
  return first;
}

// A template because project and organization bindings are different message types that offer the
// same three accessors. An empty username or email is skipped rather than compared; otherwise a
// binding without an email would match a search by username.
template <class Binding>
bool isUser(const Binding& b, const std::string& username, const std::string& email) {
  // Groups are bound as principals too, under names like "organizations/{id}/groups/devs". A group
  // whose friendly name equals the username must not be returned as a user.
  if (!b.principal().starts_with("users/")) return false;
  return (!username.empty() && b.principal_friendly_name() == username) ||
         (!email.empty() && b.user_email() == email);
}

// The first matching principal of a listing, walked page by page.
template <class List>
base::Result<std::optional<names::UserName>> searchBindings(List list, const std::string& username,
                                                            const std::string& email) {
  // The token starts empty, which asks for the first page; after that each page supplies the token
  // for the next, and the walk decides whether to go on. A match returns at once, so later pages
  // are not fetched.
  client::PageWalk walk;
  std::string token;
  do {
    // A failed page ends the search with its error. The caller can therefore tell "could not look"
    // from "looked and found nobody".
    auto page = TRY(list(token));
    for (const auto& b : page.items)
      if (isUser(b, username, email)) return names::User(b.principal());
    // Must be set before the loop condition, which reads the new token to decide whether another
    // page is due.
    token = std::move(page.nextPageToken);
  } while (walk.next(token));
  // Finding no match is a success with an empty optional, which lets findUser go on to the next
  // listing.
  return std::nullopt;
}

}  // namespace

// A given user id is returned without any lookup. Otherwise the listings are searched in order and
// the first match wins, so someone bound in both project and organization is found through the
// project.
base::Result<names::UserName> findUser(App& app, projectOpts* project, const names::UserName& user,
                                       const std::string& username, const std::string& email,
                                       const names::OrganizationName& organization) {
  // add-binding always passes a name made from its id field, even when that field is empty, so
  // this test is what separates an id from a search by username or email.
  if (!user.empty()) {
    std::string id = user.ID();
    // Checks the form only, before any client is obtained: "dave" is refused here, while a
    // well-formed id of an unknown user passes on to the caller.
    if (!config::IsUUID(id)) return base::failf("user id must be a valid UUID: {}", id);
    return user;
  }
  names::ProjectName projectName;
  names::OrganizationName owner = organization;
  // A given organization leaves projectName empty, so the project search below is skipped. It is
  // also the one case in which `project` may be null.
  if (owner.empty()) {
    if (!project) return base::failf("no project or organization to search for the user");
    config::CachedProject cached = TRY(project->currentCachedProject());
    // Either cached id can be empty, and an empty one drops its listing from the search. A project
    // owned by a user leaves `owner` empty, so its bindings alone are searched.
    if (!cached.ID.empty()) projectName = names::ProjectFromID(cached.ID);
    if (cached.OwnerType == config::CachedProjectOwnerOrganization && !cached.OwnerID.empty())
      owner = names::OrganizationFromID(cached.OwnerID);
  }
  client::Client& mc = *TRY(app.managementClient());
  // Collects the listings really searched, so the final message names those and no others:
  // "project or organization", or just "project".
  std::vector<std::string> searched;
  if (!projectName.empty()) {
    searched.push_back("project");
    // The result has two layers: an error if a page failed, and inside it an optional that is
    // empty when nobody matched. That is why a hit is unwrapped twice with `**found`.
    auto found = searchBindings(
        [&](const std::string& token) {
          return client::Projects(mc).ListRoleBindings(projectName, token);
        },
        username, email);
    // A failed project listing stops the lookup here; the organization is not tried as a
    // substitute.
    if (!found)
      return base::fail(base::wrapf(
          found.error(), "error looking up project role bindings to determine user-id: {}"));
    if (*found) return **found;
  }
  // Reached when the project had no match. A member of the owning organization who is not bound in
  // the project itself is found here.
  if (!owner.empty()) {
    searched.push_back("organization");
    auto found = searchBindings(
        [&](const std::string& token) {
          return client::Organizations(mc).ListOrganizationRoleBindings(owner, token);
        },
        username, email);
    if (!found)
      return base::fail(base::wrapf(
          found.error(), "error looking up organization role bindings to determine user-id: {}"));
    if (*found) return **found;
  }
  // Says which key was searched for. The email is named whenever there is one, which is
  // unambiguous as long as the caller gave just one of the two.
  std::string who = email.empty() ? "username " + username : "email " + email;
  return base::failf(
      "could not find user with {} in {}. You may need to invite them by their email address "
      "first",
      who, fmt::join(searched, " or "));
}

// The empty defaults matter: checkOne and validate take an empty string to mean that the flag was
// not given, so `--email ""` counts as absent.
void principalFlags::addFlags(cmdline::FlagSet& flags) {
  flags.StringVar(userID, "user-id", 0, "",
                  "The user ID. Use to grant a role to a user identified by their given UUID.");
  flags.StringVar(
      email, "email", 0, "",
      "The email. Use to grant a role to a user identified by the given email address.");
  flags.StringVar(userName, "username", 0, "",
                  "The username. Use to grant a role to a user identified by the given username.");
  flags.StringVar(group, "group", 0, "",
                  "The group. Use to grant a role to a group in the specified organization with "
                  "this name.");
}

// Counts the non-empty fields, so --email together with --group makes 2 and is refused. It looks
// at nothing else: whether the id is well formed or the user exists is settled later, in findUser.
base::Result<void> principalFlags::checkOne() const {
  int given = 0;
  // Walks pointers to the members, which avoids copying four strings.
  for (const std::string* v : {&userID, &userName, &email, &group})
    if (!v->empty()) ++given;
  if (given == 0)
    return base::failf("one of --user-id, --username, --email or --group must be specified");
  if (given > 1)
    return base::failf("only one of --user-id, --username, --email or --group may be specified");
  return {};
}

namespace {

// Unlike the binding and invitation listings, the roles come from a single ListRoles call without
// page tokens.
struct listRolesOptions : commandOptions {
  listRolesOptions(App& app, std::shared_ptr<projectOpts> project)
      : commandOptions(app), project(std::move(project)) {}
  // The persistent --project and --owner of `roles`, shared by the commands below it.
  std::shared_ptr<projectOpts> project;
  base::Result<void> run(Command&, const Args&) {
    // Resolved first, so without a usable project the command fails before it asks for a client.
    names::ProjectName name = TRY(project->currentProject());
    auto roles = TRY(client::Projects(*TRY(app.managementClient())).ListRoles(name));
    return app.print().Object(roles);
  }
};

// The shared pointer moves into the options object, which keeps the parsed project flags alive
// until the command runs. The other command builders here do the same.
Command listRolesCommand(App& app, std::shared_ptr<projectOpts> project) {
  return newCommand<listRolesOptions>(app,
                                      {
                                          .use = "list",
                                          .shortHelp = "List project roles.",
                                          .args = cmdline::NoArgs(),
                                      },
                                      std::move(project));
}

// Gathers the pages into one list before printing, so the table or JSON comes out as a whole and
// an error on a later page prints no partial listing.
struct listProjectRoleBindingsOptions : commandOptions {
  listProjectRoleBindingsOptions(App& app, std::shared_ptr<projectOpts> project)
      : commandOptions(app), project(std::move(project)) {}
  std::shared_ptr<projectOpts> project;
  base::Result<void> run(Command&, const Args&) {
    names::ProjectName name = TRY(project->currentProject());
    // Held in a local because the lambda below captures it by reference and uses it again for each
    // page.
    client::Projects projects(*TRY(app.managementClient()));
    auto bindings = TRY(allPages<pj::RoleBinding>(
        [&](const std::string& token) { return projects.ListRoleBindings(name, token); }));
    return app.print().Object(bindings);
  }
};

Command listProjectRoleBindingsCommand(App& app, std::shared_ptr<projectOpts> project) {
  return newCommand<listProjectRoleBindingsOptions>(app,
                                                    {
                                                        .use = "list-bindings",
                                                        .aliases = {"list-binding"},
                                                        .shortHelp = "List project role bindings.",
                                                        .args = cmdline::NoArgs(),
                                                    },
                                                    std::move(project));
}

// Two ways of calling end in the same fields: `add-binding USER_ID ROLE` and the flags. validate
// copies the positional form into `principal.userID` and `role`, which is why run ignores its
// arguments and depends on validate having gone first.
struct addProjectRoleBindingOptions : commandOptions {
  addProjectRoleBindingOptions(App& app, std::shared_ptr<projectOpts> project)
      : commandOptions(app), project(std::move(project)) {}
  std::shared_ptr<projectOpts> project;

  std::string role;
  principalFlags principal;
  // Read only when a group is being bound; principalName ignores it for users.
  std::string groupOrg;

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> validate(Command&, const Args& args);
  base::Result<void> run(Command&, const Args&);
  // The resource name to bind, either "users/{id}" or "organizations/{id}/groups/{name}".
  base::Result<std::string> principalName(const config::CachedProject& cached);
};

// The help text is formatted at this point, so the invoked name is read when the flags are added
// and not when the help is printed.
void addProjectRoleBindingOptions::addFlags(cmdline::FlagSet& flags) {
  flags.StringVar(
      role, "role", 0, "",
      fmt::format("The role to grant. For a list of available roles, run {} roles list.",
                  invokedName()));
  principal.addFlags(flags);
  flags.StringVar(groupOrg, "group-org", 0, "",
                  "The name or id of the organization that owns the group, if not the project "
                  "that owns the group.");
}

// Checks the shape of the call without contacting the platform. The two-argument form returns
// early, because the mixed-use check has already ruled out competing flags and both values are
// present by position.
base::Result<void> addProjectRoleBindingOptions::validate(Command&, const Args& args) {
  if (args.size() == 2) {
    // The group flags count as named arguments too: left through, a group
    // would be bound in place of the user given by position.
    if (!role.empty() || !principal.userID.empty() || !principal.email.empty() ||
        !principal.userName.empty() || !principal.group.empty() || !groupOrg.empty())
      return base::failf(
          "add-binding command either supports positional arguments for supplying the user id "
          "and role, or named arguments, but not both. Supplying positional arguments is "
          "deprecated");
    // Stored unchecked, like the value of --user-id; findUser later refuses it if it is not a
    // UUID.
    principal.userID = args[0];
    role = args[1];
    return {};
  }
  // The command's MaximumArgs(2) lets a single argument through, so it has to be refused here.
  // With none, the flags decide.
  if (args.size() == 1) return base::failf("add-binding command accepts zero or two args");
  // The principal is checked before the role, so a bare `add-binding` complains about the missing
  // principal first.
  TRY(principal.checkOne());
  if (role.empty()) return base::failf("--role is a required flag");
  return {};
}

// Relies on validate having left exactly one principal field set. A group name is unique only
// within an organization, so an organization has to be settled before the group can be named.
base::Result<std::string> addProjectRoleBindingOptions::principalName(
    const config::CachedProject& cached) {
  const std::string& group = principal.group;
  if (!group.empty()) {
    names::OrganizationName organization;
    // An explicit --group-org wins over the project's owner, and it is the way to bind a group to
    // a project that a user owns.
    if (!groupOrg.empty()) {
      organization = TRY(getOrganizationByIDOrName(app, groupOrg));
    } else if (cached.OwnerType == config::CachedProjectOwnerOrganization) {
      // The cached owner id is enough to build the name, so this path makes no organization
      // lookup.
      organization = names::OrganizationFromID(cached.OwnerID);
    } else {
      return base::failf(
          "current project is not owned by an organization, need to specify a --group-org for "
          "which organization the group belongs to");
    }
    return organization.Group(group).String();
  }
  // The empty organization tells findUser to take both places to search from the current project.
  // The id may be empty here too, and then the username or email is used.
  names::UserName user =
      TRY(findUser(app, project.get(), names::UserFromID(principal.userID), principal.userName,
                   principal.email, names::OrganizationName()));
  return user.String();
}

// The principal is resolved before the request is sent, so a failed lookup leaves no binding
// behind.
base::Result<void> addProjectRoleBindingOptions::run(Command&, const Args&) {
  config::CachedProject cached = TRY(project->currentCachedProject());
  std::string who = TRY(principalName(cached));
  // The role becomes part of the parent name, for example "projects/{id}/roles/admin". Its
  // spelling is not checked on this side.
  TRY(client::Projects(*TRY(app.managementClient()))
          .AddRoleBinding(names::ProjectFromID(cached.ID).Role(role), who));
  app.print().Infof("Created role binding");
  return {};
}

Command addProjectRoleBindingCommand(App& app, std::shared_ptr<projectOpts> project) {
  return newCommand<addProjectRoleBindingOptions>(
      app,
      {
          .use = "add-binding",
          .aliases = {"add-bindings"},
          .shortHelp = "Add a role binding.",
          .longHelp =
              "Grant a user access to the project. The user can be identified by their user ID, "
              "username or email address. When identified by username or email address, the user "
              "must already be a member of the project or of the organization that owns it; "
              "otherwise, invite them by email first.",
          .args = cmdline::MaximumArgs(2),
      },
      std::move(project));
}

// The binding is identified by its id within the current project; the user need not say which role
// it belongs to. ExactArgs(1) on the command is what makes args[0] valid.
struct deleteProjectRoleBindingOptions : commandOptions {
  deleteProjectRoleBindingOptions(App& app, std::shared_ptr<projectOpts> project)
      : commandOptions(app), project(std::move(project)) {}
  std::shared_ptr<projectOpts> project;
  base::Result<void> run(Command&, const Args& args) {
    names::ProjectName name = TRY(project->currentProject());
    TRY(client::Projects(*TRY(app.managementClient())).DeleteRoleBinding(name, args[0]));
    app.print().Infof("Deleted role binding");
    return {};
  }
};

Command deleteProjectRoleBindingCommand(App& app, std::shared_ptr<projectOpts> project) {
  return newCommand<deleteProjectRoleBindingOptions>(
      app,
      {
          .use = "delete-binding ROLE_BINDING_ID",
          .aliases = {"del-binding", "del-bindings", "delete-bindings"},
          .shortHelp = "Delete a role binding.",
          .args = cmdline::ExactArgs(1),
      },
      std::move(project));
}

// Invites by email someone who may not have a binding yet, which is the way forward when findUser
// reports nobody. The address and role are passed on as typed.
struct inviteUserOptions : commandOptions {
  inviteUserOptions(App& app, std::shared_ptr<projectOpts> project)
      : commandOptions(app), project(std::move(project)) {}
  std::shared_ptr<projectOpts> project;
  std::string role;

  void addFlags(cmdline::FlagSet& flags) {
    // The default is empty and the flag is not marked as required here, so run itself has to
    // refuse a missing role.
    flags.StringVar(role, "role", 0, "", "The role to grant the user when they join");
  }
  base::Result<void> run(Command&, const Args& args) {
    // Refused before the project is looked up, which may take a call.
    if (role.empty()) return base::failf("a role must be specified to grant the invited user");
    names::ProjectName name = TRY(project->currentProject());
    TRY(client::Projects(*TRY(app.managementClient())).CreateInvitation(name, args[0], role));
    app.print().Infof("Invited user.");
    return {};
  }
};

// The "user" alias pairs with the "invite" alias of the parent command, so `roles invite user
// EMAIL` reaches this command as well.
Command inviteUserCommand(App& app, std::shared_ptr<projectOpts> project) {
  return newCommand<inviteUserOptions>(app,
                                       {
                                           .use = "invite-user EMAIL",
                                           .aliases = {"invite", "user"},
                                           .shortHelp = "Invite a user to a project.",
                                           .args = cmdline::ExactArgs(1),
                                       },
                                       std::move(project));
}

// Pages are collected in the same way as for role bindings, through a client that outlives the
// page calls.
struct listInvitationsOptions : commandOptions {
  listInvitationsOptions(App& app, std::shared_ptr<projectOpts> project)
      : commandOptions(app), project(std::move(project)) {}
  std::shared_ptr<projectOpts> project;
  base::Result<void> run(Command&, const Args&) {
    names::ProjectName name = TRY(project->currentProject());
    client::Projects projects(*TRY(app.managementClient()));
    auto invitations = TRY(allPages<pj::Invitation>(
        [&](const std::string& token) { return projects.ListInvitations(name, token); }));
    return app.print().Object(invitations);
  }
};

Command listInvitationsCommand(App& app, std::shared_ptr<projectOpts> project) {
  return newCommand<listInvitationsOptions>(app,
                                            {
                                                .use = "list",
                                                .shortHelp = "List invitations to a project.",
                                                .args = cmdline::NoArgs(),
                                            },
                                            std::move(project));
}

struct deleteInvitationOptions : commandOptions {
  deleteInvitationOptions(App& app, std::shared_ptr<projectOpts> project)
      : commandOptions(app), project(std::move(project)) {}
  std::shared_ptr<projectOpts> project;
  base::Result<void> run(Command&, const Args& args) {
    // The invitation is named beneath the current project, so an invitation of another project
    // needs --project.
    names::ProjectName name = TRY(project->currentProject());
    TRY(client::Projects(*TRY(app.managementClient())).DeleteInvitation(name.Invitation(args[0])));
    app.print().Infof("Deleted invitation.");
    return {};
  }
};

Command deleteInvitationCommand(App& app, std::shared_ptr<projectOpts> project) {
  return newCommand<deleteInvitationOptions>(
      app,
      {
          .use = "delete EMAIL",
          .shortHelp = "Delete an invitation from a project.",
          .args = cmdline::ExactArgs(1),
      },
      std::move(project));
}

// The person accepting may have no access to the project yet, but its name is still needed to
// build the invitation's name. Giving the project by id avoids a lookup by friendly name that
// could fail for them.
struct acceptInvitationOptions : commandOptions {
  acceptInvitationOptions(App& app, std::shared_ptr<projectOpts> project)
      : commandOptions(app), project(std::move(project)) {}
  std::shared_ptr<projectOpts> project;
  base::Result<void> run(Command&, const Args& args) {
    names::ProjectName name = TRY(project->currentProject());
    TRY(client::Projects(*TRY(app.managementClient())).AcceptInvitation(name.Invitation(args[0])));
    app.print().Infof("Accepted invitation.");
    return {};
  }
};

// Hidden keeps the command out of the help listing while leaving it runnable.
Command acceptInvitationCommand(App& app, std::shared_ptr<projectOpts> project) {
  return newCommand<acceptInvitationOptions>(app,
                                             {
                                                 .use = "accept TOKEN",
                                                 .shortHelp = "Accept an invitation to a project.",
                                                 .hidden = true,
                                                 .args = cmdline::ExactArgs(1),
                                             },
                                             std::move(project));
}

// Has no action of its own; it groups the four invitation commands. Each builder receives its own
// copy of the shared pointer, so they read the same project flags.
Command invitationsCommand(App& app, const std::shared_ptr<projectOpts>& project) {
  Command cmd({
      .use = "invitations",
      .aliases = {"invite", "invitation", "invites"},
      .shortHelp = "Manage invitations to user roles on a project.",
  });
  cmd.AddCommand(inviteUserCommand(app, project));
  cmd.AddCommand(listInvitationsCommand(app, project));
  cmd.AddCommand(deleteInvitationCommand(app, project));
  cmd.AddCommand(acceptInvitationCommand(app, project));
  return cmd;
}

}  // namespace

// Declared ahead because the callback in roleCommand calls it before its definition.
static void addRoleSubcommands(App& app, Command& cmd, const std::shared_ptr<projectOpts>& project);

Command roleCommand(App& app) {
  Command cmd({
      .use = "roles",
      .aliases = {"role"},
      .shortHelp = "Manage the user roles for a Tovra project.",
      .longHelp = "The roles commands associate user roles, that is authorizations, with the "
                  "current project.",
  });
  // One instance serves the whole tree. Separate ones would leave the subcommands reading options
  // that the persistent flags never filled.
  auto project = std::make_shared<projectOpts>(app);
  // Captured by value, so the options outlive this function. Persistent flags are inherited by
  // subcommands, which lets --project follow `roles list` as well as precede it.
  cmd.DeferFlags([project](Command& c) { project->addFlags(c.PersistentFlags()); });
  // The app is captured by reference and must outlive the command. The parameter hides the local
  // `cmd`, so the subcommands go to the command passed in and not to a local that has since been
  // returned.
  cmd.DeferCommands([&app, project](Command& cmd) { addRoleSubcommands(app, cmd, project); });
  return cmd;
}

static void addRoleSubcommands(App& app, Command& cmd,
                               const std::shared_ptr<projectOpts>& project) {
  cmd.AddCommand(listRolesCommand(app, project));
  cmd.AddCommand(listProjectRoleBindingsCommand(app, project));
  cmd.AddCommand(addProjectRoleBindingCommand(app, project));
  cmd.AddCommand(deleteProjectRoleBindingCommand(app, project));
  cmd.AddCommand(invitationsCommand(app, project));
}

}  // namespace tovra::cmd
