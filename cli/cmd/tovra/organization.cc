// The organizations tree: the user's organizations, invitations to one, and
// the role bindings of its users and groups. The authentication domains are
// in organization_auth.cc.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/organization.h"
#include "cli/cmd/tovra/pages.h"
#include "cli/cmd/tovra/settings.h"
#include "cli/internal/client/client.h"
#include "cli/internal/config/lookup.h"
#include "cli/internal/printer/printer.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

namespace og = organizations::v1alpha;
using cmdline::Args;
using Lookups = config::ClientLookupSource<client::Client>;

// Builds the organizations command tree together with the handlers that run behind it. Each
// handler defined here captures the App by reference, and a command with flags shares its option
// strings with its handler, so parsing fills what the handler reads later. Handlers that act on
// one organization resolve it first, then call the management client, and print last; TRY ends a
// handler at the first failure, before any success message. The App must outlive the returned
// tree, and its management client must be set before a handler runs.
base::Result<names::OrganizationName> organizationIDLookup(App& app, std::string_view value) {
  Lookups source(*app.managementClient);
  return config::cachedOrganizationIDLookup(*app.conf, source, value);
}

// Holds the flag values of add-binding, checks them and creates the binding. The principal is
// either a user, given by ID, username or email, or a group; groupOrg only qualifies a group and
// names no principal by itself.
struct addOrganizationRoleBindingOpts {
  std::string userID;
  std::string email;
  std::string userName;
  std::string group;
  std::string groupOrg;
  std::string role;

  // Counts the principal flags that are not empty and accepts a count of one. With --email and
  // --group both given the count is 2 and the second error comes back; with only --group-org and
  // --role it is 0 and the first one does. A flag given an empty value counts as absent.
  base::Result<void> validate() const {
    int principals = 0;
    // The list holds pointers, so the strings are read in place. A further way to name a principal
    // has to join this list as well as both messages.
    for (const std::string* v : {&userID, &userName, &email, &group})
      if (!v->empty()) ++principals;
    if (principals == 0)
      return base::failf("one of --user-id, --username, --email or --group must be specified");
    if (principals > 1)
      return base::failf("only one of --user-id, --username, --email or --group may be specified");
    return {};
  }

  // Relies on validate having passed: the group is tested first, so a group given beside a user
  // would otherwise win and the user would be ignored.
  base::Result<void> run(App& app, cmdline::Command& cmd) const {
    names::OrganizationName organization = TRY(currentOrganization(app, cmd));
    std::string principal;
    if (!group.empty()) {
      // The group belongs to the receiving organization unless --group-org names another. With
      // --group admins --group-org acme, the principal is the group admins of acme, while the
      // binding is still created in the current organization.
      names::OrganizationName owner = organization;
      if (!groupOrg.empty()) owner = TRY(organizationIDLookup(app, groupOrg));
      principal = owner.Group(group).String();
    } else {
      // After validate, one of the three user values is filled and the other two reach findUser
      // empty. The ID is wrapped in a UserName even when it is the empty one.
      names::UserName user =
          TRY(findUser(app, cmd, names::UserFromID(userID), userName, email, organization));
      principal = user.String();
    }
    // The role is named under the organization that receives the binding, not under the owner of
    // the group.
    og::RoleBinding binding = TRY(
        app.managementClient->CreateOrganizationRoleBinding(organization.Role(role), principal));
    app.print->Infof("Created role binding with ID {}", binding.name());
    return {};
  }
};

// Holds the --id value of delete-binding. The request carries the organization beside the ID,
// which is why the organization is resolved even though the ID is given.
struct deleteOrganizationRoleBindingOpts {
  std::string id;

  base::Result<void> run(App& app, cmdline::Command& cmd) const {
    names::OrganizationName organization = TRY(currentOrganization(app, cmd));
    TRY(app.managementClient->DeleteOrganizationRoleBinding(organization, id));
    app.print->Infof("Deleted role binding");
    return {};
  }
};

// Flag values of `invitations create`, kept for the life of the tree.
struct invitationOpts {
  std::string email;
  std::string role;
};

// Builds the invitations group, with create, list and cancel below it, and returns it by value for
// the caller to attach.
Command invitationCommand(App& app) {
  Command group({
      .use = "invitations",
      .aliases = {"invitation"},
      .shortHelp = "invitations",
  });
  // The handler's copy of this pointer keeps the strings alive after this function returns, and
  // the flags below are bound to the same strings. Bound to a plain local, they would refer to a
  // dead object by the time the command line is parsed.
  auto o = std::make_shared<invitationOpts>();

  Command& create = group.addCommand({
      .use = "create --email EMAIL --role ROLE",
      .shortHelp = "Create an invitation",
      .args = cmdline::arbitraryArgs(),
      .run = [&app, o](cmdline::Command& cmd, const Args&) -> base::Result<void> {
        names::OrganizationName organization = TRY(currentOrganization(app, cmd));
        TRY(app.managementClient->CreateOrganizationInvitation(organization, o->email, o->role));
        app.print->Infof("Invitation created");
        return {};
      },
  });
  RequiresOrganizationUsage(app, create, "");
  create.flags().stringVar(o->email, "email", 0, "", "The email of the invited user").required =
      true;
  create.flags().stringVar(o->role, "role", 0, "", "The role for the invited user").required = true;

  Command& list = group.addCommand({
      .use = "list",
      .shortHelp = "List all pending invitations for the organization",
      .args = cmdline::arbitraryArgs(),
      .run = [&app](cmdline::Command& cmd, const Args&) -> base::Result<void> {
        names::OrganizationName organization = TRY(currentOrganization(app, cmd));
        // The lambda fetches the page for one token, and allPages gathers the pages into a single
        // vector. Printing starts only after that, so a page that fails leaves no partial list on
        // the output.
        std::vector<og::Invitation> invitations =
            TRY(allPages<og::Invitation>([&](const std::string& pageToken) {
              return app.managementClient->ListPendingInvitations(organization, pageToken);
            }));
        return app.print->Object(invitations);
      },
  });
  RequiresOrganizationUsage(app, list, "");

  // One string needs no struct, but it is shared between flag and handler for the same reason as
  // the options of create.
  auto cancelEmail = std::make_shared<std::string>();
  Command& cancel = group.addCommand({
      .use = "cancel --email INVITEE'S_EMAIL",
      .shortHelp =
          "Cancel a pending invitation to the organization using the invitee's email address",
      .args = cmdline::arbitraryArgs(),
      .run = [&app, cancelEmail](cmdline::Command& cmd, const Args&) -> base::Result<void> {
        std::string email = *cancelEmail;
        names::OrganizationName organization = TRY(currentOrganization(app, cmd));
        TRY(app.managementClient->CancelPendingInvitationByEmail(organization, email));
        app.print->Infof("Invitation canceled");
        return {};
      },
  });
  RequiresOrganizationUsage(app, cancel, "");
  cancel.flags()
      .stringVar(*cancelEmail, "email", 0, "", "The email address of the invited user")
      .required = true;
  return group;
}

// Builds the users group. What list-bindings fetches and prints are role bindings, not user
// records.
Command organizationUserCommands(App& app) {
  Command users({
      .use = "users",
      .aliases = {"user"},
      .shortHelp = "Manage organization users.",
  });

  Command& list = users.addCommand({
      .use = "list-bindings",
      .aliases = {"list"},
      .shortHelp = "List all users in the organization",
      .args = cmdline::arbitraryArgs(),
      .run = [&app](cmdline::Command& cmd, const Args&) -> base::Result<void> {
        names::OrganizationName organization = TRY(currentOrganization(app, cmd));
        std::vector<og::RoleBinding> bindings =
            TRY(allPages<og::RoleBinding>([&](const std::string& pageToken) {
              return app.managementClient->ListOrganizationRoleBindings(organization, pageToken);
            }));
        return app.print->Object(bindings);
      },
  });
  RequiresOrganizationUsage(app, list, "");

  // One object serves the flags, the check before the run and the run itself. Both lambdas capture
  // the pointer; a copy of the struct taken here would keep its strings empty.
  auto add = std::make_shared<addOrganizationRoleBindingOpts>();
  Command& addCmd = users.addCommand({
      .use = "add-binding --user-id USER_ID --role ROLE",
      .shortHelp = "Add a role binding",
      .args = cmdline::noArgs(),
      .run = [&app, add](cmdline::Command& cmd, const Args&) { return add->run(app, cmd); },
      .persistentPreRun =
          preRunCheck([add](cmdline::Command&, const Args&) { return add->validate(); }),
  });
  RequiresOrganizationUsage(app, addCmd, "");
  cmdline::FlagSet& f = addCmd.flags();
  // None of the four principal flags is marked required, since one of them is enough; validate
  // enforces the choice.
  f.stringVar(add->userID, "user-id", 0, "",
              "The user ID. Use to grant a role to a user identified by their given UUID.");
  f.stringVar(add->email, "email", 0, "",
              "The email. Use to grant a role to a user identified by the given email address.");
  f.stringVar(add->userName, "username", 0, "",
              "The username. Use to grant a role to a user identified by the given username.");
  f.stringVar(add->group, "group", 0, "",
              "The group. Use to grant a role to a group in the specified organization with this "
              "name.");
  f.stringVar(add->groupOrg, "group-org", 0, "",
              "The name or id of the organization that owns the group, if not the organization "
              "this binding is being added to.");
  // Marked required here because validate does not look at the role.
  f.stringVar(add->role, "role", 0, "", "The role for the invited user").required = true;

  auto del = std::make_shared<deleteOrganizationRoleBindingOpts>();
  Command& delCmd = users.addCommand({
      .use = "delete-binding --id ROLE_BINDING_ID",
      .shortHelp = "Delete a role binding",
      .args = cmdline::noArgs(),
      .run = [&app, del](cmdline::Command& cmd, const Args&) { return del->run(app, cmd); },
  });
  RequiresOrganizationUsage(app, delCmd, "");
  delCmd.flags().stringVar(del->id, "id", 0, "", "The id of the role binding to revoke").required =
      true;
  return users;
}

}  // namespace

// Assembles the whole tree. Its own list and get do not use the current organization: list asks
// for those the user belongs to, and get takes its organization from the argument.
Command organizationCommand(App& app) {
  Command orgs({
      .use = "organizations",
      .aliases = {"organization", "org"},
      .shortHelp = "Manage your organizations on Tovra",
      .longHelp = "The organizations commands manage the organizations of your Tovra account.",
  });
  orgs.addCommand(invitationCommand(app));
  orgs.addCommand({
      .use = "list",
      .shortHelp = "List all organizations of which the user is a member.",
      .args = cmdline::arbitraryArgs(),
      .run = [&app](cmdline::Command&, const Args&) -> base::Result<void> {
        std::vector<og::OrganizationAndRoles> all = TRY(app.managementClient->ListOrganizations());
        return app.print->Object(all);
      },
  });
  orgs.addCommand({
      .use = "get ORGANIZATION",
      .shortHelp = "Get organization information.",
      .longHelp = "Get information on the organization with the given ID. Use `tovra organizations "
                  "list` to find the ID of an organization.",
      .args = cmdline::arbitraryArgs(),
      .run = [&app](cmdline::Command&, const Args& args) -> base::Result<void> {
        // The argument rule lets an empty list through, so this test must come before args[0] is
        // read. Further arguments are ignored: `get a b` fetches a.
        if (args.empty()) return base::failf("ORGANIZATION is required");
        names::OrganizationName organization = TRY(organizationIDLookup(app, args[0]));
        og::Organization found = TRY(app.managementClient->GetOrganization(organization));
        return app.print->Object(found);
      },
  });
  orgs.addCommand(organizationUserCommands(app));
  orgs.addCommand(organizationAuthCommands(app));
  return orgs;
}

}  // namespace tovra::cmd
