// `auth`: logging in and out, the current login, adopting a token, the
// registration page, and the hidden e-mail and password commands.
#include "cli/cmd/tovra/auth/auth.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/internal/client/client.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/client/users.h"
#include "cli/internal/command/browser.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/current.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/strings/strings.h"
#include "lib/term/prompts.h"
#include "tovra/auth/v1alpha/auth.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::cmd {
namespace {

namespace us = tovra::users::v1alpha;
namespace pj = tovra::projects::v1alpha;
namespace og = tovra::organizations::v1alpha;
using cmdline::Args;

// The id in a platform name "kind/{id}"; the platform never sends one without it.
base::Result<std::string> idOf(const std::string& name) {
  // Returns what stands between the first slash and the next one or the end: "projects/p1" and
  // "projects/p1/services/s" both give "p1". A name with no slash, or one that ends right at its
  // first slash, is an error, which the callers pass on before saving anything.
  size_t slash = name.find('/');
  if (slash == std::string::npos || slash + 1 == name.size())
    return base::failf("unexpected resource name from the platform: '{}'", name);
  // For "projects/p1/x" the slashes are at 8 and 11, so the length is 11 - 8 - 1 = 2.
  size_t end = name.find('/', slash + 1);
  return name.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
}

}  // namespace

// Whether the approval page the platform named may be handed to the desktop
// opener. A compromised or mistaken endpoint must not make us open arbitrary
// documents, so only https goes, and http where the traffic stays local: to a
// loopback host, or when the management API itself is spoken in plain text
// (a development platform, whose console has no TLS either).
bool loginPageOpenable(std::string_view url, bool plainTextManagement) {
  // An address without "://", such as "mailto:a" or a plain path, is refused outright.
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = strings::ToLower(url.substr(0, colon));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // The scheme is http from here on. uiLogin passes the client's Insecure flag, and when that is
  // set the host is not looked at.
  if (plainTextManagement) return true;
  // Skips the three characters of "://"; what follows is then cut down to user info, host and
  // port.
  std::string_view authority = url.substr(colon + 3);
  // Browsers end an http authority at a backslash too: "http://a.example\@127.0.0.1/"
  // goes to a.example, not to the loopback host after the '@'.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string host;
  // An IPv6 host has colons of its own, so it must be taken out of its brackets before the port is
  // cut at a colon below. For "[::1]:8080" close is 4 and three characters remain, "::1"; other
  // spellings of the same address are refused.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = strings::ToLower(authority.substr(1, close - 1));
    return host == "::1";
  }
  // With no port, find returns npos and the whole authority is the host.
  host = strings::ToLower(authority.substr(0, authority.find(':')));
  if (host == "localhost") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string_view part =
        std::string_view(host).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    // The order of these tests protects stoi: it sees one to three digits only, so it can neither
    // throw nor overflow.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != part.npos ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

// The line must come without its newline, which is added here. A failed write is returned, so a
// command that ends with this call fails when its output does.
base::Result<void> printStdoutLine(App& app, std::string_view line) {
  return app.print().Verbatim(std::string(line) + "\n");
}

namespace {

// Shows the pending login; login() hands this to the client as a callback, and an error returned
// here goes back to the client. With noLaunchBrowser the record is printed alone, without the
// messages around it.
base::Result<void> uiLogin(App& app, const us::CliLogin& login, bool noLaunchBrowser) {
  printer::Printer& print = app.print();
  if (noLaunchBrowser) return print.Object(login);
  bool opened = false;
  // A page that may not be opened and a browser that fails to start end the same way: opened stays
  // false and the user is told to visit the address printed below.
  if (loginPageOpenable(login.ui_redirect_url(), TRY(app.managementClient())->Insecure))
    opened = command::OpenBrowser(login.ui_redirect_url()).has_value();
  if (opened)
    print.Infof("Opening browser window to authorize login:");
  else
    print.Infof("Error opening browser, please visit the following url to authorize login:");
  TRY(print.Object(login));
  print.Infof("\nWaiting for UI login...");
  return {};
}

// Runs after the login is stored. Each choice is saved before its message is printed, so a failed
// save ends the function without announcing a default that was not set.
base::Result<void> setDefaultProjectAndOrg(App& app, const std::vector<pj::Project>& projects,
                                           const std::vector<og::OrganizationAndRoles>& orgs) {
  printer::Printer& print = app.print();
  // Only a single membership gives an unambiguous default. With none or several the names are
  // listed, an empty list printing as [], and no organization is saved.
  if (orgs.size() == 1) {
    const og::Organization& o = orgs[0].organization();
    TRY(TRY(app.conf())->SetOrganization(TRY(idOf(o.name()))));
    print.Infof("The current organization is set to [{}].\n", o.friendly_name());
  } else {
    std::vector<std::string> names;
    for (const auto& o : orgs) names.push_back(o.organization().friendly_name());
    print.Infof("You are a member of the following organization(s): [{}]", fmt::join(names, ", "));
    print.Infof(
        "You can set the current organziation by running:\n\ttovra config set organization "
        "<ORGANIZATION>\n");
  }
  // Unlike the organization, the project is chosen even among many: the first one in the order
  // received becomes the current one.
  if (!projects.empty()) {
    TRY(TRY(app.conf())->SetProject(TRY(idOf(projects[0].name()))));
    print.Infof("You have {} projects.\nThe current project is set to [{}].\n\n", projects.size(),
                projects[0].friendly_name());
  } else {
    print.Infof("You have no projects.\nA new project can be created by running:");
    print.Infof(
        "\ttovra projects new <NAME> [DESCRIPTION] --region <REGION> --organization "
        "<ORGANIZATION>\n\n");
  }
  return {};
}

// Both objects stay in use throughout: c carries the host and connection settings that are written
// back once the old context has been deleted from conf.
base::Result<void> login(App& app, bool noLaunchBrowser) {
  client::Client& c = *TRY(app.managementClient());
  config::Config& conf = *TRY(app.conf());
  // Without a token from either source there is no login to ask about, and the lookup below is
  // skipped.
  bool tokenKnown = !app.getenv("TOVRA_TOKEN").empty() || !conf.GetConfig("refresh-token").empty();
  std::string replaced;  // the refresh token of the login being replaced
  if (tokenKnown) {
    // A failed lookup, for instance with a token the platform no longer accepts, skips the
    // question: the login goes ahead and replaced stays empty, so nothing is revoked later.
    if (auto user = client::Users(c).GetCurrentLogin()) {
      std::string question = fmt::format(
          "\nYou are already logged in as '{}', would you like to log that user out and log in "
          "as a different user?\n",
          user->user().email());
      // Declining is not an error: the command ends successfully with the configuration untouched.
      if (!TRY(command::PromptGetConfirmation(app, question, "Do you want to continue ?"))) {
        app.print().Infof("Login cancelled.");
        return {};
      }
      // Read now, because the context is deleted before the token is revoked.
      replaced = conf.GetRefreshToken();
    }
  }

  // The context is reset only once the platform has answered with a token:
  // a denied or lapsed login keeps the host, project and organization.
  client::LoginResult result = TRY(client::Users(c).Login(
      [&](const us::CliLogin& l) { return uiLogin(app, l, noLaunchBrowser); }));
  // Must precede the saves below, which would otherwise be deleted along with the old context.
  TRY(conf.DeleteCurrentContext());
  // A host equal to what ManagementEndpoint yields needs no entry; any other one went with the old
  // context and has to be written again.
  if (c.Host != util::ManagementEndpoint(app.getenv)) TRY(conf.SaveHost(c.Host, c.Insecure));
  TRY(conf.SaveUseGRPCWeb(c.GRPCWeb));
  TRY(conf.SaveRefreshToken(result.userName, result.refreshToken));
  // Only now that the new login is stored: one that fails or is interrupted
  // leaves the old login working, not a revoked token in the configuration.
  if (!replaced.empty()) TRY(client::Users(c).DeleteRefreshToken(replaced));

  // The new login is already stored at this point. All three lists are fetched before the first
  // message, so a failing request returns its error without printing that the user is logged in,
  // and the stored login stays.
  std::vector<us::Region> regions = TRY(client::Users(c).ListRegions(names::OrganizationName()));
  std::vector<pj::Project> projects = TRY(client::Projects(c).ListProjects(false, ""));
  std::vector<og::OrganizationAndRoles> orgs = TRY(client::Organizations(c).ListOrganizations());

  std::vector<std::string> regionNames;
  for (const auto& r : regions) regionNames.push_back(r.name());
  app.print().Infof("You are now logged in.\n");
  app.print().Infof("The following regions are available: [{}]\n", fmt::join(regionNames, ", "));
  return setDefaultProjectAndOrg(app, projects, orgs);
}

// The token's resource name decides what is shown: a "users/" name leads to the user's record, a
// "projects/" name to the project's, and other names to the token alone.
base::Result<void> currentLogin(App& app) {
  client::Client& c = *TRY(app.managementClient());
  auto token = TRY(c.GetCurrentToken());
  if (token.name().starts_with("users/")) {
    auto user = TRY(client::Users(c).GetCurrentLogin());
    printer::CurrentUser record{.User = user.user(), .Token = token};
    return app.print().Object(record);
  }
  // A project token is shown with the first project listed; with an empty list control falls
  // through to printing the token by itself.
  if (token.name().starts_with("projects/")) {
    std::vector<pj::Project> projects = TRY(client::Projects(c).ListProjects(false, ""));
    if (!projects.empty()) {
      printer::CurrentProject record{.Project = projects[0], .Token = token};
      return app.print().Object(record);
    }
  }
  return app.print().Object(token);
}

// The context that was current is gone from both files afterwards; when it
// was "default" itself, an empty "default" takes its place. The login is
// dropped even where it cannot be revoked, the stored host unusable among it.
base::Result<void> logout(App& app) {
  config::Config& conf = *TRY(app.conf());
  // Revoking comes while the context still exists. Neither a client that cannot be made nor a
  // refused request stops the local steps below.
  if (auto managementClient = app.managementClient())
    (void)client::Users(**managementClient).DeleteCurrentToken();
  // The name has to be read before UseContext makes "default" the current one.
  std::string current = conf.CurrentContext();
  TRY(conf.DeleteCurrentContext());
  TRY(conf.UseContext("default"));
  // With a context named "work", UseContext has already moved to "default", so "work" can go;
  // "default" must stay, as it is now in use.
  if (current != "default") TRY(conf.DeleteContext(current));
  return printStdoutLine(app, "Logged out.");
}

base::Result<void> useToken(App& app, const std::string& token) {
  // A bare token comes without a user name, so an empty one is stored with it. It is saved before
  // the lookup: if currentLogin fails, the command reports that error and the token remains in the
  // configuration.
  TRY(TRY(app.conf())->SaveRefreshToken("", token));
  return currentLogin(app);
}

// Reads from the application's console. A failed prompt ends the password commands through TRY
// before they send a request.
base::Result<std::string> promptPassword(App& app, std::string_view label) {
  return term::promptPassword(command::consoleOf(app), label);
}

// The new password twice; they must be the same, byte for byte.
base::Result<std::string> newPassword(App& app) {
  // Both prompts run before the comparison, so a mismatch shows only after the second entry, and
  // the command then ends without asking again.
  std::string password = TRY(promptPassword(app, "New password: "));
  std::string confirmed = TRY(promptPassword(app, "Confirm password: "));
  if (password != confirmed) return base::failf("passwords don't match");
  return password;
}

base::Result<void> resetPassword(App& app, const std::string& token) {
  // Checked before the prompts, so that a missing token does not cost the user two password
  // entries.
  if (token.empty()) return base::failf("token is required");
  std::string password = TRY(newPassword(app));
  TRY(client::Users(*TRY(app.managementClient())).ResetPassword(token, password));
  return printStdoutLine(app, "Password reset.");
}

base::Result<void> changePassword(App& app) {
  std::string current = TRY(promptPassword(app, "Current password: "));
  std::string password = TRY(newPassword(app));
  // The client is asked for last: a mismatch in the new password ends the command before the
  // platform is involved.
  TRY(client::Users(*TRY(app.managementClient())).ChangePassword(current, password));
  return printStdoutLine(app, "Password changed.");
}

// Holds the flag's value between parsing and running: addFlags binds token to the flag and run
// reads it. The default is empty, which resetPassword refuses, so --token is required in effect
// although the flag's own definition does not say so.
struct resetPasswordOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string token;
  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(token, "token", 0, "", "The password reset token");
  }
  base::Result<void> run(Command&, const Args&) { return resetPassword(app, token); }
};

// The hidden mark sits on the group. Only `reset` has a flag and so needs an options type; the
// other two are plain commands built around a function.
Command passwordCommand(App& app) {
  Command group({
      .use = "password",
      .shortHelp = "Tovra password management.",
      .hidden = true,
  });
  group.AddCommand(
      plainCommand(app,
                   {
                       .use = "request-reset EMAIL",
                       .shortHelp = "Request to reset the password for the given email address.",
                       .args = cmdline::ExactArgs(1),
                   },
                   [](App& app, const Args& args) -> base::Result<void> {
                     // ExactArgs(1) above is what makes args[0] valid here.
                     TRY(client::Users(*TRY(app.managementClient())).RequestPasswordReset(args[0]));
                     return printStdoutLine(app, "Password reset requested.");
                   }));
  group.AddCommand(newCommand<resetPasswordOptions>(
      app, {
               .use = "reset",
               .shortHelp = "Reset the password using a password reset token.",
               .args = cmdline::NoArgs(),
           }));
  group.AddCommand(plainCommand(app,
                                {
                                    .use = "change",
                                    .shortHelp = "Change your password.",
                                    .args = cmdline::NoArgs(),
                                },
                                [](App& app, const Args&) { return changePassword(app); }));
  return group;
}

// Same pattern as resetPasswordOptions: parsing fills noLaunchBrowser, and run hands it to login,
// which passes it on to uiLogin.
struct loginOptions : commandOptions {
  using commandOptions::commandOptions;
  bool noLaunchBrowser = false;
  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(noLaunchBrowser, "no-launch-browser", 0, false,
                  "If set, the CLI will just print the URL to authorize the login to standard "
                  "output, rather than launching the URL in a browser.");
  }
  base::Result<void> run(Command&, const Args&) { return login(app, noLaunchBrowser); }
};

// The one argument of the commands that take a token.
bool everyArgIsSecret(const Args&, std::size_t) { return true; }

}  // namespace

// Declared ahead because authCommand refers to it in its deferred callback.
static void addAuthSubcommands(App& app, Command& auth);

Command authCommand(App& app) {
  Command auth({
      .use = "auth",
      .aliases = {},
      .shortHelp = "Manage Tovra authentication.",
      .longHelp = "Authorize the Tovra CLI against your account, so that it can do everything you "
                  "can do in the Tovra console.",
  });
  // The subcommands are added by the callback, not at this point. It keeps a reference to app,
  // which must therefore outlive the command. The command itself arrives as a parameter: the local
  // auth ends with this function, so capturing it would leave a dangling reference.
  auth.DeferCommands([&app](Command& auth) { addAuthSubcommands(app, auth); });
  return auth;
}

// Each command built directly here with a positional argument sets ExactArgs(1), which lets its
// callback read args[0]. Those whose argument is a token also mark it through secretArg; a new
// command that takes a token needs both.
static void addAuthSubcommands(App& app, Command& auth) {
  auth.AddCommand(newCommand<loginOptions>(
      app, {
               .use = "login",
               .shortHelp = "Log in to Tovra.",
               .longHelp = "Log in to Tovra. This opens your browser at the page where you enter "
                           "your credentials, prints \"Waiting for UI login...\" and waits until "
                           "Tovra sends the CLI its authorization token. After a successful login "
                           "the current project is set.\n\n"
                           "With --no-launch-browser the CLI prints the URL to visit instead of "
                           "launching the browser.",
               .args = cmdline::NoArgs(),
           }));
  auth.AddCommand(plainCommand(
      app,
      {
          .use = "logout",
          .shortHelp = "Log out the current user.",
          .longHelp = "Log out the current user: the authorization token is removed, the current "
                      "context is deleted and the context is reset to \"default\".",
          .args = cmdline::NoArgs(),
      },
      [](App& app, const Args&) { return logout(app); }));
  auth.AddCommand(plainCommand(
      app,
      {
          .use = "current-login",
          .shortHelp = "Get details for the current logged in user.",
          .longHelp = "Show the name and e-mail address of the user that is logged in, and "
                      "whether the user is verified.",
          .args = cmdline::NoArgs(),
      },
      [](App& app, const Args&) { return currentLogin(app); }));
  auth.AddCommand(plainCommand(app,
                               {
                                   .use = "use-token TOKEN",
                                   .shortHelp = "Login using a token.",
                                   .args = cmdline::ExactArgs(1),
                                   .secretArg = everyArgIsSecret,
                               },
                               [](App& app, const Args& args) { return useToken(app, args[0]); }));
  auth.AddCommand(tokensCommand(app));
  auth.AddCommand(containerRegistryAuthCommand(app));
  auth.AddCommand(plainCommand(
      app,
      {
          .use = "resend-email-verification EMAIL",
          .shortHelp = "Resend an email verification email to the given email address.",
          .hidden = true,
          .args = cmdline::ExactArgs(1),
      },
      [](App& app, const Args& args) -> base::Result<void> {
        TRY(client::Users(*TRY(app.managementClient())).ResendEmailVerification(args[0]));
        return printStdoutLine(app, "Email verification resent.");
      }));
  auth.AddCommand(plainCommand(
      app,
      {
          .use = "verify-email TOKEN",
          .shortHelp = "Verify the current user's email address using the given token.",
          .hidden = true,
          .args = cmdline::ExactArgs(1),
          .secretArg = everyArgIsSecret,
      },
      [](App& app, const Args& args) -> base::Result<void> {
        TRY(client::Users(*TRY(app.managementClient())).VerifyEmail(args[0]));
        return printStdoutLine(app, "Email verified.");
      }));
  auth.AddCommand(passwordCommand(app));
  auth.AddCommand(plainCommand(app,
                               {
                                   .use = "signup",
                                   .shortHelp = "Opens the registration page.",
                                   .args = cmdline::NoArgs(),
                               },
                               [](App& app, const Args&) -> base::Result<void> {
                                 // A browser that does not open makes this command fail, whereas
                                 // uiLogin merely changes its message. The client serves only for
                                 // its UIBaseURL.
                                 return command::OpenBrowser(
                                     TRY(app.managementClient())->UIBaseURL + "/register");
                               }));
}

}  // namespace tovra::cmd
