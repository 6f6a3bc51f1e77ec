// `projects tokens`: service tokens, which give machines access to a project.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/tovra/auth.h"
#include "cli/cmd/tovra/commands.h"
#include "cli/cmd/tovra/settings.h"
#include "cli/internal/client/client.h"
#include "cli/internal/printer/printer.h"
#include "tovra/auth/v1alpha/auth.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

using auth::v1alpha::TokenScope;

// The flags fill `description` and `scopesStr`, validate() turns the strings into `scopes`, and
// run() sends those. Running without validate() would send an empty scope list.
struct createProjectTokenOpts {
  std::string description;
  std::vector<std::string> scopesStr;
  std::vector<TokenScope> scopes;

  base::Result<void> validate() {
    // Starts from an empty list, so a second call does not add the scopes twice.
    scopes.clear();
    for (const std::string& value : scopesStr) {
      // Works on a copy, so that the error message can quote the scope as the user typed it.
      std::string upper = value;
      // The lambda takes unsigned char because std::toupper is undefined for negative values,
      // which a plain char may hold for bytes above 127.
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      TokenScope scope;
      // TokenScope_Parse matches enum names exactly, including case, so "all" is looked up as
      // "ALL". On failure `scope` holds no usable value, which is why it is appended only after
      // this check.
      if (!auth::v1alpha::TokenScope_Parse(upper, &scope))
        return base::failf("invalid token scope `{}`. Valid token scopes are: {}", value,
                           joinedByComma(setupValidTokenScopes()));
      scopes.push_back(scope);
    }
    // Checked after the scopes, so when both are wrong the scope is what gets reported.
    if (description.empty()) return base::failf("---description is required");
    return {};
  }

  base::Result<void> run(App& app, Command& cmd) {
    names::ProjectName project = TRY(currentProject(app, cmd));
    auto token = TRY(app.managementClient->CreateProjectToken(project, scopes, description));
    return app.print->Object(token);
  }
};

Command createProjectTokenCommand(App& app) {
  // The run, pre-run and flag lambdas each hold a copy of this pointer. That keeps the options
  // alive after this function returns and lets all three work on the same object.
  auto o = std::make_shared<createProjectTokenOpts>();
  Command cmd({
      .use = "create",
      .shortHelp = "Create a service token",
      .longHelp = "Create a service token for the project.",
      .args = cmdline::arbitraryArgs(),
      .run = [&app, o](Command& c, const cmdline::Args&) { return o->run(app, c); },
      .persistentPreRun =
          preRunCheck([o](Command&, const cmdline::Args&) { return o->validate(); }),
  });
  // The flags write straight into the shared options. Without --scope the list is {"all"}, so
  // validate() has one entry to translate.
  cmd.deferFlags([o](Command& c) {
    c.flags().stringVar(o->description, "description", 0, "", "A description of the service token");
    c.flags().stringArrayVar(o->scopesStr, "scope", 0, {"all"},
                             "The scopes for the service token to have");
    addProjectAndOwnerFlags(c.flags());
  });
  return cmd;
}

base::Result<void> listProjectTokens(App& app, Command& cmd) {
  names::ProjectName project = TRY(currentProject(app, cmd));
  projects::v1alpha::ListTokensResponse listed =
      TRY(app.managementClient->ListProjectTokens(project));
  return app.print->Object(listed.tokens());
}

base::Result<void> revokeProjectToken(App& app, Command& cmd, const std::string& id) {
  names::ProjectName project = TRY(currentProject(app, cmd));
  // The full resource name is built from the project and the given id without looking the token up
  // first; an error from the delete request is returned as it is and no confirmation appears.
  TRY(app.managementClient->DeleteProjectToken(project.Token(id)));
  app.print->Infof("Token revoked");
  return {};
}

}  // namespace

Command projectTokensCommand(App& app) {
  Command cmd({
      .use = "tokens",
      .aliases = {"token"},
      .shortHelp = "Manage your Tovra project service tokens",
      .longHelp = "Manage your Tovra project service tokens.",
  });
  Command& list = cmd.addCommand({
      .use = "list",
      .shortHelp = "List all service tokens",
      .longHelp = "List all service tokens of the project.",
      .args = cmdline::arbitraryArgs(),
      .run = [&app](Command& c, const cmdline::Args&) { return listProjectTokens(app, c); },
  });
  list.deferFlags([](Command& c) { addProjectAndOwnerFlags(c.flags()); });
  cmd.addCommand(createProjectTokenCommand(app));
  // exactArgs(1) guarantees the args[0] that the run lambda reads.
  Command& revoke = cmd.addCommand({
      .use = "revoke ID",
      .aliases = {"delete"},
      .shortHelp = "revoke service token",
      .longHelp = "Revoke a service token of the project.",
      .args = cmdline::exactArgs(1),
      .run = [&app](Command& c,
                    const cmdline::Args& args) { return revokeProjectToken(app, c, args[0]); },
  });
  revoke.deferFlags([](Command& c) { addProjectAndOwnerFlags(c.flags()); });
  return cmd;
}

}  // namespace tovra::cmd
