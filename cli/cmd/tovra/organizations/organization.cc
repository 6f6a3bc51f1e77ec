// The organizations tree: the user's organizations, invitations to one, and
// the role bindings of its users and groups. The authentication domains are
// in organization_auth.cc.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd/tovra/cmdutil/lookups.h"
#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/cmdutil/pages.h"
#include "cli/cmd/tovra/organizations/organization.h"
#include "cli/cmd/tovra/roles/role.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/config/lookup.h"
#include "cli/internal/printer/printer.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

namespace og = organizations::v1alpha;

// Defines the organizations commands as one options type for each, and the functions that assemble
// them into groups. A type with flags binds its members in addFlags, and run reads those members
// later. Where a command acts on a chosen organization, run resolves it first, then gets the
// management client from the App, sends the request through client::Organizations and prints. TRY
// leaves run at the first failure, so a success message means that the request succeeded. The top
// command receives its subcommands through a deferred callback.
struct createInvitationOptions : commandOptions {
  explicit createInvitationOptions(App& app) : commandOptions(app), organization(app) {}

  // Adds the flags that choose the organization and later turns them into a name through resolve,
  // so both calls must go to this same object.
  organizationOpts organization;
  std::string email;
  std::string role;

  // StringVar is given the members themselves, so the object must stay in place between parsing
  // and run: with a copy made earlier, the flags would fill one object and run would read the
  // other.
  void addFlags(cmdline::FlagSet& flags) {
    organization.addFlags(flags);
    flags.StringVar(email, "email", 0, "", "The email of the invited user").required = true;
    flags.StringVar(role, "role", 0, "", "The role for the invited user").required = true;
  }
  base::Result<void> run(Command&, const Args&) {
    // Resolving comes first, so an organization that cannot be resolved ends the command before
    // the invitation is requested.
    names::OrganizationName organizationName = TRY(organization.resolve());
    // Two things can fail here: the inner TRY covers getting the client, which is then
    // dereferenced, and the outer one covers the request.
    TRY(client::Organizations(*TRY(app.managementClient()))
            .CreateOrganizationInvitation(organizationName, email, role));
    app.print().Infof("Invitation created");
    return {};
  }
};

// Prints the pending invitations of one organization; its only flags are those that choose the
// organization.
struct listInvitationsOptions : commandOptions {
  explicit listInvitationsOptions(App& app) : commandOptions(app), organization(app) {}

  organizationOpts organization;
  void addFlags(cmdline::FlagSet& flags) { organization.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    // A named object, unlike the temporary used for single requests, because the lambda below
    // refers to it for each page it fetches.
    client::Organizations organizations(*TRY(app.managementClient()));
    // allPages calls the lambda with a page token and joins the pages into one vector. An error on
    // a later page returns from run before anything is printed.
    std::vector<og::Invitation> invitations =
        TRY(allPages<og::Invitation>([&](const std::string& pageToken) {
          return organizations.ListPendingInvitations(organizationName, pageToken);
        }));
    return app.print().Object(invitations);
  }
};

// Cancels by the invitee's email within the resolved organization; no invitation ID is looked up
// here first.
struct cancelInvitationOptions : commandOptions {
  explicit cancelInvitationOptions(App& app) : commandOptions(app), organization(app) {}

  organizationOpts organization;
  std::string email;

  void addFlags(cmdline::FlagSet& flags) {
    organization.addFlags(flags);
    flags.StringVar(email, "email", 0, "", "The email address of the invited user").required = true;
  }
  base::Result<void> run(Command&, const Args&) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    TRY(client::Organizations(*TRY(app.managementClient()))
            .CancelPendingInvitationByEmail(organizationName, email));
    app.print().Infof("Invitation canceled");
    return {};
  }
};

// Builds the invitations group. The options type goes to newOrganizationCommand as a template
// argument, so this function neither creates an options object nor captures one.
Command invitationCommand(App& app) {
  Command group({
      .use = "invitations",
      .aliases = {"invitation"},
      .shortHelp = "invitations",
  });
  group.AddCommand(newOrganizationCommand<createInvitationOptions>(
      app, {
               .use = "create --email EMAIL --role ROLE",
               .shortHelp = "Create an invitation",
               .args = cmdline::ArbitraryArgs(),
           }));
  group.AddCommand(newOrganizationCommand<listInvitationsOptions>(
      app, {
               .use = "list",
               .shortHelp = "List all pending invitations for the organization",
               .args = cmdline::ArbitraryArgs(),
           }));
  group.AddCommand(newOrganizationCommand<cancelInvitationOptions>(
      app, {
               .use = "cancel --email INVITEE'S_EMAIL",
               .shortHelp = "Cancel a pending invitation to the organization using the "
                            "invitee's email address",
               .args = cmdline::ArbitraryArgs(),
           }));
  return group;
}

// Fetches the role bindings of one organization page by page and prints them as one list. The
// entries are bindings, not user records.
struct listOrganizationRoleBindingsOptions : commandOptions {
  explicit listOrganizationRoleBindingsOptions(App& app) : commandOptions(app), organization(app) {}

  organizationOpts organization;
  void addFlags(cmdline::FlagSet& flags) { organization.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    client::Organizations organizations(*TRY(app.managementClient()));
    std::vector<og::RoleBinding> bindings =
        TRY(allPages<og::RoleBinding>([&](const std::string& pageToken) {
          return organizations.ListOrganizationRoleBindings(organizationName, pageToken);
        }));
    return app.print().Object(bindings);
  }
};

// Grants a role to one principal, a user or a group. groupOrg stands apart from principalFlags
// because it only says which organization owns the group.
struct addOrganizationRoleBindingOptions : commandOptions {
  explicit addOrganizationRoleBindingOptions(App& app) : commandOptions(app), organization(app) {}

  organizationOpts organization;
  principalFlags principal;
  std::string groupOrg;
  std::string role;

  void addFlags(cmdline::FlagSet& f) {
    organization.addFlags(f);
    principal.addFlags(f);
    f.StringVar(groupOrg, "group-org", 0, "",
                "The name or id of the organization that owns the group, if not the organization "
                "this binding is being added to.");
    f.StringVar(role, "role", 0, "", "The role for the invited user").required = true;
  }

  // run depends on this check: it tests the group first, so a group given beside a user would
  // otherwise win and the user would be ignored. groupOrg and role are not part of the check.
  base::Result<void> validate(Command&, const Args&) const { return principal.checkOne(); }

  base::Result<void> run(Command&, const Args&) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    std::string who;
    if (!principal.group.empty()) {
      // The owner starts as the receiving organization and changes only if --group-org is given.
      // With --group admins --group-org acme, the principal is the group admins of acme, but the
      // binding is still created in organizationName.
      names::OrganizationName owner = organizationName;
      if (!groupOrg.empty()) owner = TRY(getOrganizationByIDOrName(app, groupOrg));
      who = owner.Group(principal.group).String();
    } else {
      // Reached only when no group was given, so the user comes from the ID, the username or the
      // email; the values not given are passed on empty.
      names::UserName user = TRY(findUser(app, nullptr, names::UserFromID(principal.userID),
                                          principal.userName, principal.email, organizationName));
      who = user.String();
    }
    // The role is named under the receiving organization, also when another organization owns the
    // group.
    og::RoleBinding binding =
        TRY(client::Organizations(*TRY(app.managementClient()))
                .CreateOrganizationRoleBinding(organizationName.Role(role), who));
    app.print().Infof("Created role binding with ID {}", binding.name());
    return {};
  }
};

// Deletes one role binding. The ID is passed on as typed, together with the resolved organization.
struct deleteOrganizationRoleBindingOptions : commandOptions {
  explicit deleteOrganizationRoleBindingOptions(App& app)
      : commandOptions(app), organization(app) {}

  organizationOpts organization;
  std::string id;

  void addFlags(cmdline::FlagSet& flags) {
    organization.addFlags(flags);
    flags.StringVar(id, "id", 0, "", "The id of the role binding to revoke").required = true;
  }
  base::Result<void> run(Command&, const Args&) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    TRY(client::Organizations(*TRY(app.managementClient()))
            .DeleteOrganizationRoleBinding(organizationName, id));
    app.print().Infof("Deleted role binding");
    return {};
  }
};

// Builds the users group. Its list command accepts stray arguments, while the two commands that
// change bindings take none.
Command organizationUserCommands(App& app) {
  Command users({
      .use = "users",
      .aliases = {"user"},
      .shortHelp = "Manage organization users.",
  });
  users.AddCommand(newOrganizationCommand<listOrganizationRoleBindingsOptions>(
      app, {
               .use = "list-bindings",
               .aliases = {"list"},
               .shortHelp = "List all users in the organization",
               .args = cmdline::ArbitraryArgs(),
           }));
  users.AddCommand(newOrganizationCommand<addOrganizationRoleBindingOptions>(
      app, {
               .use = "add-binding --user-id USER_ID --role ROLE",
               .shortHelp = "Add a role binding",
               .args = cmdline::NoArgs(),
           }));
  users.AddCommand(newOrganizationCommand<deleteOrganizationRoleBindingOptions>(
      app, {
               .use = "delete-binding --id ROLE_BINDING_ID",
               .shortHelp = "Delete a role binding",
               .args = cmdline::NoArgs(),
           }));
  return users;
}

// Has no flags and no organization to choose, so the inherited constructor is enough. The list
// comes from a single request, without page tokens.
struct listOrganizationsOptions : commandOptions {
  using commandOptions::commandOptions;
  base::Result<void> run(Command&, const Args&) {
    std::vector<og::OrganizationAndRoles> all =
        TRY(client::Organizations(*TRY(app.managementClient())).ListOrganizations());
    return app.print().Object(all);
  }
};

// Takes its organization from the first argument instead of a flag; arguments after it are
// ignored, so `get a b` fetches a.
struct getOrganizationOptions : commandOptions {
  using commandOptions::commandOptions;
  base::Result<void> run(Command&, const Args& args) {
    // The command accepts any number of arguments, none included, so this test must precede the
    // read of args[0].
    if (args.empty()) return base::failf("ORGANIZATION is required");
    names::OrganizationName organization = TRY(getOrganizationByIDOrName(app, args[0]));
    og::Organization found =
        TRY(client::Organizations(*TRY(app.managementClient())).GetOrganization(organization));
    return app.print().Object(found);
  }
};

}  // namespace

// Declared ahead because the callback in organizationCommand calls it before its definition.
static void addOrganizationSubcommands(App& app, Command& orgs);

Command organizationCommand(App& app) {
  Command orgs({
      .use = "organizations",
      .aliases = {"organization", "org"},
      .shortHelp = "Manage your organizations on Tovra",
      .longHelp = "The organizations commands manage the organizations of your Tovra account.",
  });
  // The callback works on the command it is handed, not on the local of the same name, which is
  // returned by value and gone as a local by then. It holds the App by reference, so the App must
  // still exist when the subcommands are added.
  orgs.DeferCommands([&app](Command& orgs) { addOrganizationSubcommands(app, orgs); });
  return orgs;
}

// Fills the tree when the deferred callback runs. list and get go through newCommand, as their
// options types have no organization member and no addFlags; the commands in the nested groups
// built above use newOrganizationCommand.
static void addOrganizationSubcommands(App& app, Command& orgs) {
  orgs.AddCommand(invitationCommand(app));
  orgs.AddCommand(newCommand<listOrganizationsOptions>(
      app, {
               .use = "list",
               .shortHelp = "List all organizations of which the user is a member.",
               .args = cmdline::ArbitraryArgs(),
           }));
  orgs.AddCommand(newCommand<getOrganizationOptions>(
      app, {
               .use = "get ORGANIZATION",
               .shortHelp = "Get organization information.",
               .longHelp = "Get information on the organization with the given ID. Use `tovra "
                           "organizations list` to find the ID of an organization.",
               .args = cmdline::ArbitraryArgs(),
           }));
  orgs.AddCommand(organizationUserCommands(app));
  orgs.AddCommand(organizationAuthCommands(app));
}

}  // namespace tovra::cmd
