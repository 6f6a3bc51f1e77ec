// `projects tokens`: service tokens, which give machines access to a project.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/tovra/auth/auth.h"
#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/projects/project.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/printer/printer.h"
#include "lib/strings/strings.h"
#include "tovra/auth/v1alpha/auth.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

using auth::v1alpha::TokenScope;

// Creates, lists and revokes the service tokens of a project, with one options struct for each
// subcommand. A struct binds its flags in addFlags(); its run() then resolves the project through
// projectOpts, calls the management service through client::Projects and reports through the app's
// printer. Creating a token has an additional validate() step, which has to come before run()
// because it fills the scopes that run() sends. projectTokensCommand() hangs the three structs
// under `tokens`.
struct createProjectTokenOptions : commandOptions {
  explicit createProjectTokenOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  std::string description;
  std::vector<std::string> scopesStr;
  std::vector<TokenScope> scopes;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(description, "description", 0, "", "A description of the service token");
    flags.StringArrayVar(scopesStr, "scope", 0, {"all"},
                         "The scopes for the service token to have");
    project.addFlags(flags);
  }

  // Turns the scope texts of the flag into enum values and stops at the first unknown one, quoting
  // it as it was typed.
  base::Result<void> validate(Command&, const Args&) {
    // Starts from an empty list, so a repeated call does not add the same scopes twice.
    scopes.clear();
    for (const std::string& value : scopesStr) {
      TokenScope scope;
      // The generated parser matches the enum's value names exactly, so the text is upper-cased
      // first: the default "all" is looked up as "ALL".
      if (!auth::v1alpha::TokenScope_Parse(strings::ToUpper(value), &scope))
        return base::failf("invalid token scope `{}`. Valid token scopes are: {}", value,
                           fmt::join(setupValidTokenScopes(), ", "));
      scopes.push_back(scope);
    }
    if (description.empty()) return base::failf("---description is required");
    return {};
  }

  base::Result<void> run(Command&, const Args&) {
    // An unusable output format has to fail here, before the token exists: its secret is shown
    // once, in the output of this command.
    TRY(app.print().checkFormat());
    names::ProjectName projectName = TRY(project.currentProject());
    auto token = TRY(client::Projects(*TRY(app.managementClient()))
                         .CreateProjectToken(projectName, scopes, description));
    return app.print().Object(token);
  }
};

struct listProjectTokensOptions : commandOptions {
  explicit listProjectTokensOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    names::ProjectName projectName = TRY(project.currentProject());
    projects::v1alpha::ListTokensResponse listed =
        TRY(client::Projects(*TRY(app.managementClient())).ListProjectTokens(projectName));
    // Prints the list of tokens itself, not the response message around it.
    return app.print().Object(listed.tokens());
  }
};

struct revokeProjectTokenOptions : commandOptions {
  explicit revokeProjectTokenOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args& args) {
    names::ProjectName projectName = TRY(project.currentProject());
    // The user gives the token's ID alone; its full name is built under the resolved project, so
    // the same ID with another --project addresses a different token.
    TRY(client::Projects(*TRY(app.managementClient()))
            .DeleteProjectToken(projectName.Token(args[0])));
    app.print().Infof("Token revoked");
    return {};
  }
};

}  // namespace

Command projectTokensCommand(App& app) {
  Command cmd({
      .use = "tokens",
      .aliases = {"token"},
      .shortHelp = "Manage your Tovra project service tokens",
      .longHelp = "Manage your Tovra project service tokens.",
  });
  cmd.AddCommand(newCommand<listProjectTokensOptions>(
      app, {
               .use = "list",
               .shortHelp = "List all service tokens",
               .longHelp = "List all service tokens of the project.",
               .args = cmdline::ArbitraryArgs(),
           }));
  cmd.AddCommand(newCommand<createProjectTokenOptions>(
      app, {
               .use = "create",
               .shortHelp = "Create a service token",
               .longHelp = "Create a service token for the project.",
               .args = cmdline::ArbitraryArgs(),
           }));
  // ExactArgs(1) turns away a missing or second ID before run(), which reads args[0] without
  // checking the count.
  cmd.AddCommand(newCommand<revokeProjectTokenOptions>(
      app, {
               .use = "revoke ID",
               .aliases = {"delete"},
               .shortHelp = "revoke service token",
               .longHelp = "Revoke a service token of the project.",
               .args = cmdline::ExactArgs(1),
           }));
  return cmd;
}

}  // namespace tovra::cmd
