// `auth tokens`: the user's own refresh tokens, listed, revoked and created.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/tovra/auth/auth.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/users.h"
#include "cli/internal/printer/printer.h"
#include "lib/strings/strings.h"
#include "tovra/auth/v1alpha/auth.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::cmd {
namespace {

namespace au = tovra::auth::v1alpha;
using cmdline::Args;

}  // namespace

// Derives the list from the enum's descriptor, so a scope added to the schema shows up in the help
// and in the error text with no edit here. Names are lowered for display, and `validate` raises
// what the user types before it looks the name up.
std::vector<std::string> setupValidTokenScopes() {
  const google::protobuf::EnumDescriptor* d = au::TokenScope_descriptor();
  std::vector<std::string> scopes;
  scopes.reserve(d->value_count());
  // Goes by position in the descriptor and not by enum number, so gaps in the numbering do no
  // harm.
  for (int i = 0; i < d->value_count(); ++i) {
    scopes.push_back(strings::ToLower(d->value(i)->name()));
  }
  // The descriptor keeps declaration order; sorting makes the list alphabetical for the reader.
  std::sort(scopes.begin(), scopes.end());
  return scopes;
}

namespace {

// `addFlags` must run before `validate`: it fills `validTokenScopes`, which the error for a bad
// scope prints again. `validate` then turns the typed `scopesStr` into `scopes`, the only form
// `run` sends.
struct createTokenOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string description;
  std::vector<std::string> scopesStr;
  std::vector<au::TokenScope> scopes;
  std::vector<std::string> validTokenScopes;

  // The scope names come from the schema's descriptors, which are built on
  // first use: only a run or the help of this command pays for them.
  void addFlags(cmdline::FlagSet& flags) {
    validTokenScopes = setupValidTokenScopes();
    flags.StringArrayVar(scopesStr, "scopes", 0, {"execution"},
                         fmt::format("The scopes for the token. Valid scopes are: {}",
                                     fmt::join(validTokenScopes, ", ")));
    // The empty default is refused in `validate`, so the flag is in effect required.
    flags.StringVar(description, "description", 0, "",
                    "A description of the token. If the token is a refresh token, this will be "
                    "stored with the token for reference.");
  }

  // One value names one scope, in any letter case; commas are not separators.
  base::Result<void> validate(Command&, const Args&) {
    // Starts from nothing, so a repeated check would not add the same scopes twice.
    scopes.clear();
    for (const std::string& value : scopesStr) {
      au::TokenScope scope;
      // The parser matches whole enum names exactly, hence the upper case: `execution` is looked
      // up as `EXECUTION`, while `execution,all` becomes `EXECUTION,ALL`, which names no scope and
      // is refused.
      if (!au::TokenScope_Parse(strings::ToUpper(value), &scope))
        return base::failf("invalid token scope `{}`. Valid token scopes are: {}", value,
                           fmt::join(validTokenScopes, ", "));
      scopes.push_back(scope);
    }
    // Comes after the scopes, so when both are wrong the scope is what gets reported.
    if (description.empty()) return base::failf("a description must be specified");
    return {};
  }

  base::Result<void> run(Command&, const Args&) {
    // Checked before the request: a failure after it would leave a token created on the server but
    // not shown to the user.
    TRY(app.print().checkFormat());
    auto token = TRY(client::Users(*TRY(app.managementClient())).CreateToken(scopes, description));
    return app.print().Object(token);
  }
};

}  // namespace

Command tokensCommand(App& app) {
  Command group({
      .use = "tokens",
      .aliases = {"token"},
      .shortHelp = "Manage Tovra authentication tokens.",
  });
  // `plainCommand` takes a plain function pointer, so these lambdas can capture nothing and get
  // the App as a parameter.
  group.AddCommand(plainCommand(
      app,
      {
          .use = "list",
          .shortHelp = "List all server managed Tovra tokens.",
          .longHelp = "List all the tokens currently authorized for your account, such as the "
                      "ones created by `tovra auth login`.",
          .args = cmdline::NoArgs(),
      },
      [](App& app, const Args&) -> base::Result<void> {
        auto tokens = TRY(client::Users(*TRY(app.managementClient())).ListTokens());
        return app.print().Object(tokens);
      }));
  group.AddCommand(plainCommand(
      app,
      {
          .use = "revoke ID",
          .shortHelp = "Revoke a Tovra token.",
          .longHelp = "Revoke a token, so that it can no longer be used: whatever was logged in "
                      "with it is logged out. The ID of each token is shown by `tovra auth "
                      "tokens list`.",
          .args = cmdline::ExactArgs(1),
      },
      [](App& app, const Args& args) -> base::Result<void> {
        // `ExactArgs(1)` guarantees that `args[0]` exists. A failed deletion returns here, before
        // the success line.
        TRY(client::Users(*TRY(app.managementClient())).DeleteToken(args[0]));
        return printStdoutLine(app, "Token revoked");
      }));
  group.AddCommand(newCommand<createTokenOptions>(
      app, {
               .use = "create",
               .shortHelp = "Create a Tovra token.",
               .longHelp = "Create a refresh token, with which another instance of the Tovra "
                           "CLI, for example on another machine, can authenticate as you.",
               .example = "tovra auth tokens create --scopes=all --description=\"My CI "
                          "token\"\n"
                          "Token created: 2f1c3e4d5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b",
               .args = cmdline::NoArgs(),
           }));
  return group;
}

}  // namespace tovra::cmd
