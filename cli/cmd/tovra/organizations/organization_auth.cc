// `organizations auth`: the e-mail domains whose users sign in through the
// organization's own OpenID Connect provider. The platform uses a domain only
// once the organization has proved that it owns the e-mail domain with a DNS
// TXT record, whose name and data `add` hands out.
#include <google/protobuf/field_mask.pb.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/organizations/organization.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/printer/printer.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"

namespace tovra::cmd {
namespace {

namespace og = organizations::v1alpha;
using cmdline::Args;
using cmdline::Command;
using AuthMethod = og::OIDCAuthenticationProvider::OIDCClientAuthenticationMethod;

// Builds the `auth` command tree and runs its five leaf commands: list, add openid, update openid,
// remove and show. Each leaf is an options struct that registers its flags, may check them in
// validate, then in run resolves the organization and calls the platform through
// client::Organizations. One struct serves both adding and updating; its `creating` flag picks the
// flags, the checks and the action. An update goes out with a field mask, so parts the user left
// out stay as stored. validate must come before run, since it fills the authentication method that
// provider() sends.
constexpr std::string_view kIssuerHelp = "The OpenID issuer, this should be an https URL.";
constexpr std::string_view kClientIDHelp =
    "The client id to use when communication with the OpenID Connect provider.";
constexpr std::string_view kGroupsClaimHelp = "The groups claim. Optional.";
constexpr std::string_view kClientSecretHelp =
    "The client secret, if needed for the given auth method.";
constexpr std::string_view kAuthMethodHelp =
    "The authentication method to use, as defined in section 9 of the OpenID Connect Core. Must "
    "be one of none, basic, post, jwt, or private-key-jwt.";

// Ties a value of --auth-method to the enum value sent to the platform and to the secret rule that
// validate applies.
struct authMethodRule {
  std::string_view flag;
  AuthMethod method;
  // Whether the method authenticates the client with a shared secret; the
  // others must not be given one.
  bool usesSecret;
};

// The flag is matched exactly, so `Basic` finds no row. The names are also spelled out in
// kAuthMethodHelp and in validate's error text, so a new row needs both of those changed too.
constexpr authMethodRule kAuthMethods[] = {
    {"none", og::OIDCAuthenticationProvider::OIDC_CLIENT_AUTHENTICATION_METHOD_NONE, false},
    {"basic", og::OIDCAuthenticationProvider::OIDC_CLIENT_AUTHENTICATION_METHOD_BASIC, true},
    {"post", og::OIDCAuthenticationProvider::OIDC_CLIENT_AUTHENTICATION_METHOD_POST, true},
    {"jwt", og::OIDCAuthenticationProvider::OIDC_CLIENT_AUTHENTICATION_METHOD_JWT, true},
    {"private-key-jwt",
     og::OIDCAuthenticationProvider::OIDC_CLIENT_AUTHENTICATION_METHOD_PRIVATE_KEY_JWT, false},
};

// The domain `name` among the first page of the organization's domains.
base::Result<og::AuthenticationDomain> findDomain(App& app,
                                                  const names::OrganizationName& organization,
                                                  const names::OrganizationAuthDomainName& name) {
  // One listing call is made and its result searched here; a domain beyond the first page is
  // reported as not found even though it exists.
  std::vector<og::AuthenticationDomain> domains =
      TRY(client::Organizations(*TRY(app.managementClient()))
              .ListOrganizationAuthDomains(organization));
  // The comparison is on the full resource name, organization included, not on the bare id. The
  // list is a local that is dropped on return, so the match can be moved out of it.
  for (og::AuthenticationDomain& d : domains)
    if (d.name() == name.String()) return std::move(d);
  return base::failf("organization authentication domain not found: {}", name);
}

// The record of `add openid` (creating) and of `update openid`.
struct organizationOpenIDAuthDomainOptions : commandOptions {
  // `creating` comes from the command definitions at the end of the tree code: true for `add
  // openid`, false for `update openid`.
  organizationOpenIDAuthDomainOptions(App& app, bool creating)
      : commandOptions(app), organization(app), creating(creating) {}

  organizationOpts organization;

  // Fixed for the life of the command. It must be set before addFlags runs, because the two
  // commands register different flags.
  bool creating;
  // Registered for `add openid` alone; an update has no flag for it and sends no e-mail domain.
  std::string emailDomain;
  std::string issuer;
  std::string clientID;
  std::string groupsClaim;
  // Holds --scopes when creating and --scopes-add when updating, so provider() can read one field
  // for both.
  std::vector<std::string> scopes;
  // Filled from --scopes-remove, which exists for updates; it stays empty when creating.
  std::vector<std::string> unsetScopes;
  std::string clientSecret;
  std::string authMethodString;
  // Written by validate from the matching table row. When an update gives no --auth-method it
  // keeps this default, and update() leaves the field out of the mask so that the default does not
  // replace the stored method.
  AuthMethod authenticationMethod =
      og::OIDCAuthenticationProvider::OIDC_CLIENT_AUTHENTICATION_METHOD_NONE;

  void addFlags(cmdline::FlagSet& f) {
    organization.addFlags(f);
    if (creating)
      addCreateOptions(f);
    else
      addUpdateOptions(f);
  }
  // Adding takes everything from flags. Updating also needs the command, to ask which scope flags
  // were given, and the arguments, for the domain id.
  base::Result<void> run(Command& cmd, const Args& args) {
    return creating ? add() : update(cmd, args);
  }

  void addCreateOptions(cmdline::FlagSet& f) {
    f.StringVar(emailDomain, "email-domain", 0, "",
                "The domain name for email addresses used by this OIDC provider");
    f.StringVar(issuer, "issuer", 0, "", kIssuerHelp);
    f.StringVar(clientID, "client-id", 0, "", kClientIDHelp);
    f.StringVar(groupsClaim, "groups-claim", 0, "", kGroupsClaimHelp);
    f.StringSliceVar(scopes, "scopes", 0, {},
                     "Any custom scopes to be added to authentication requests, in addition to "
                     "Tovra's default of openid, profile and email.");
    f.StringVar(clientSecret, "client-secret", 0, "", kClientSecretHelp);
    f.StringVar(authMethodString, "auth-method", 0, "", kAuthMethodHelp);
  }

  // The flags share their fields with addCreateOptions, except that the scopes are split into an
  // adding and a removing list. None is required here; update() refuses the call if nothing at all
  // was given.
  void addUpdateOptions(cmdline::FlagSet& f) {
    f.StringVar(issuer, "issuer", 0, "", kIssuerHelp);
    f.StringVar(clientID, "client-id", 0, "", kClientIDHelp);
    f.StringVar(groupsClaim, "groups-claim", 0, "", kGroupsClaimHelp);
    f.StringSliceVar(scopes, "scopes-add", 0, {},
                     "Any additional custom scopes to be added to authentication requests, in "
                     "addition to Tovra's default of openid, profile and email.");
    f.StringSliceVar(unsetScopes, "scopes-remove", 0, {},
                     "Any custom scopes to be removed from authentication requests.");
    f.StringVar(clientSecret, "client-secret", 0, "", kClientSecretHelp);
    f.StringVar(authMethodString, "auth-method", 0, "", kAuthMethodHelp);
  }

  // Checks the flags in a fixed order and reports the first failure, so a bare `add openid`
  // complains about --email-domain and not about the other three. The required flags apply to
  // creating only.
  base::Result<void> validate(Command&, const Args&) {
    if (creating) {
      if (emailDomain.empty()) return base::failf("--email-domain is required");
      if (issuer.empty()) return base::failf("--issuer is required");
      if (clientID.empty()) return base::failf("--client-id is required");
      if (authMethodString.empty()) return base::failf("--auth-method is required");
    }
    // An update that leaves the method alone checks no secret.
    if (authMethodString.empty()) return {};
    // Looks up the row whose flag equals the user's text; the row then decides both the enum value
    // and whether a secret may, must or must not be present.
    auto rule = std::find_if(std::begin(kAuthMethods), std::end(kAuthMethods),
                             [&](const authMethodRule& r) { return r.flag == authMethodString; });
    if (rule == std::end(kAuthMethods))
      return base::failf(
          "unknown authentication method: {}. Valid authentication methods are none, basic, post, "
          "jwt and private-key-jwt",
          authMethodString);
    authenticationMethod = rule->method;
    // Applies to adding and updating alike: `--auth-method none --client-secret s` is refused in
    // both. The requirement further down is limited to creating, so `update openid d2
    // --auth-method jwt` passes without a secret.
    if (!rule->usesSecret && !clientSecret.empty())
      return base::failf("--client-secret is not allowed when using auth method {}", rule->flag);
    // An update may keep the secret that the platform holds.
    if (rule->usesSecret && creating && clientSecret.empty())
      return base::failf("--client-secret is required when using auth method {}", rule->flag);
    return {};
  }

  // Copies the flag fields into a message without checking which ones were given. For an update,
  // fields left empty are harmless because the mask does not name them; the scopes are replaced
  // afterwards by the merged list.
  og::OIDCAuthenticationProvider provider() const {
    og::OIDCAuthenticationProvider p;
    p.set_issuer(issuer);
    p.set_client_id(clientID);
    p.set_groups_claim(groupsClaim);
    for (const std::string& s : scopes) p.add_scopes(s);
    p.set_client_secret(clientSecret);
    p.set_authentication_method(authenticationMethod);
    return p;
  }

  // Sends the new domain, then prints the steps for proving ownership. The id, the e-mail domain
  // and the verification data are taken from the platform's answer, since the id and the data do
  // not exist before the call.
  base::Result<void> add() {
    names::OrganizationName organizationName = TRY(organization.resolve());
    og::AuthenticationDomain domain;
    domain.set_email_domain(emailDomain);
    *domain.mutable_oidc() = provider();
    og::AuthenticationDomain created =
        TRY(client::Organizations(*TRY(app.managementClient()))
                .AddOrganizationAuthDomain(organizationName, domain));
    // These lines are messages, not command output: they go to standard error and -q silences
    // them.
    printer::Printer& p = app.print();
    p.Infof("Organization domain with id {} created.",
            names::OrganizationAuthDomainName(created.name()).ID());
    p.Infof("");
    p.Infof("Before the authentication domain can be used, it must be verified.");
    p.Infof(
        "This must be done by creating a TXT record at the following domain with the following "
        "data:");
    p.Infof("");
    p.Infof("Domain name: _tovra-domain-challenge.{}", created.email_domain());
    p.Infof("Record data: {}", created.domain_verification_data());
    return {};
  }

  // Works in three steps: build the mask from the flags given, merge the scopes with the stored
  // ones if a scope flag was used, then send domain and mask together.
  base::Result<void> update(Command& cmd, const Args& args) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    // args[0] exists because the command is declared with ExactArgs(1).
    names::OrganizationAuthDomainName name = organizationName.AuthDomain(args[0]);

    google::protobuf::FieldMask mask;
    // Asks whether the flags were given instead of looking at the lists, because --scopes-remove
    // alone leaves `scopes` empty and must still put the scopes in the mask.
    bool scopesChanged = cmd.Changed("scopes-add") || cmd.Changed("scopes-remove");
    // A part enters the mask when its flag is not empty, so an empty value counts as not given.
    // The order of these lines is the order of the paths in the request, whatever order the user
    // typed.
    if (!issuer.empty()) mask.add_paths("oidc.issuer");
    if (!clientID.empty()) mask.add_paths("oidc.client_id");
    if (!clientSecret.empty()) mask.add_paths("oidc.client_secret");
    if (!groupsClaim.empty()) mask.add_paths("oidc.groups_claim");
    if (scopesChanged) mask.add_paths("oidc.scopes");
    if (!authMethodString.empty()) mask.add_paths("oidc.authentication_method");
    // Checked before the domains are listed, so an update with nothing to change is refused
    // without reading the stored domain.
    if (mask.paths().empty())
      return base::failf("must specify at least one part of the authentication domain to update");

    og::AuthenticationDomain domain;
    // The update call takes no separate name; the domain to change is identified by the name
    // inside the message.
    domain.set_name(name.String());
    *domain.mutable_oidc() = provider();
    if (scopesChanged) {
      // The mask replaces the scopes as a whole list, so the stored ones must be read to keep
      // those the user did not mention. Other updates skip this extra call.
      og::AuthenticationDomain stored = TRY(findDomain(app, organizationName, name));
      // A domain without a provider has no scopes to merge with, so the update stops before
      // anything is sent.
      if (!stored.has_oidc())
        return base::failf("organization authentication domain '{}' is not an OIDC domain", name);
      std::vector<std::string> merged(stored.oidc().scopes().begin(), stored.oidc().scopes().end());
      // Each entry removes one occurrence, the first. With a, b, a stored, removing a leaves b, a;
      // a scope that is not stored is skipped without an error.
      for (const std::string& s : unsetScopes)
        if (auto it = std::find(merged.begin(), merged.end(), s); it != merged.end())
          merged.erase(it);
      // Adding comes after removing and skips what is already there. Continuing with b, a, adding
      // b and c gives b, a, c. A scope named in both flags and stored once ends up at the end of
      // the list.
      for (const std::string& s : scopes)
        if (std::find(merged.begin(), merged.end(), s) == merged.end()) merged.push_back(s);
      // provider() has already put the --scopes-add values into the message; without clearing them
      // they would be sent ahead of the merged list as duplicates.
      domain.mutable_oidc()->clear_scopes();
      for (const std::string& s : merged) domain.mutable_oidc()->add_scopes(s);
    }
    TRY(client::Organizations(*TRY(app.managementClient()))
            .UpdateOrganizationAuthDomain(domain, mask));
    app.print().Infof("Organization authentication domain updated.");
    return {};
  }
};

// Prints the first page of domains in the format chosen with -o. Arguments are accepted but have
// no effect.
struct listOrganizationAuthDomainsOptions : commandOptions {
  explicit listOrganizationAuthDomainsOptions(App& app) : commandOptions(app), organization(app) {}

  organizationOpts organization;
  void addFlags(cmdline::FlagSet& flags) { organization.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    std::vector<og::AuthenticationDomain> domains =
        TRY(client::Organizations(*TRY(app.managementClient()))
                .ListOrganizationAuthDomains(organizationName));
    return app.print().Object(domains);
  }
};

// Sends the delete for the name built from the given id without looking it up first, so an unknown
// id is refused by the platform and not by findDomain.
struct removeOrganizationAuthDomainOptions : commandOptions {
  explicit removeOrganizationAuthDomainOptions(App& app) : commandOptions(app), organization(app) {}

  organizationOpts organization;
  void addFlags(cmdline::FlagSet& flags) { organization.addFlags(flags); }
  base::Result<void> run(Command&, const Args& args) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    TRY(client::Organizations(*TRY(app.managementClient()))
            .RemoveOrganizationAuthDomain(organizationName.AuthDomain(args[0])));
    app.print().Infof("Organization authentication domain removed.");
    return {};
  }
};

// Finds its domain through the listing, so it shares findDomain's limit to the first page. The
// result is one object, not a list of one.
struct showOrganizationAuthDomainOptions : commandOptions {
  explicit showOrganizationAuthDomainOptions(App& app) : commandOptions(app), organization(app) {}

  organizationOpts organization;
  void addFlags(cmdline::FlagSet& flags) { organization.addFlags(flags); }
  base::Result<void> run(Command&, const Args& args) {
    names::OrganizationName organizationName = TRY(organization.resolve());
    og::AuthenticationDomain domain =
        TRY(findDomain(app, organizationName, organizationName.AuthDomain(args[0])));
    return app.print().Object(domain);
  }
};

// A command of the tree: its long help is its short one.
template <class Opts, class... Extra>
Command authDomainCommand(App& app, cmdline::CommandDef def, Extra&&... extra) {
  // `def` is taken by value, so filling in the long help here leaves the caller's definition
  // untouched.
  def.longHelp = def.shortHelp;
  // The extra arguments are passed on for the constructor of Opts, after the app; the OpenID
  // commands use this to hand over `creating`.
  return newOrganizationCommand<Opts>(app, std::move(def), std::forward<Extra>(extra)...);
}

// `add` itself has no action; it groups one subcommand for each kind of provider, at present
// OpenID.
Command addOrganizationAuthDomainCommands(App& app) {
  Command add({
      .use = "add",
      .shortHelp = "Add an authentication domain to your organization on Tovra",
      .longHelp = "Add an authentication domain to your organization on Tovra",
  });
  add.AddCommand(authDomainCommand<organizationOpenIDAuthDomainOptions>(
      app,
      {
          .use = "openid",
          .shortHelp = "Add an OpenID authentication domain to the current (or specified) "
                       "organization",
          .args = cmdline::NoArgs(),
      },
      true));
  return add;
}

// Mirrors the `add` group with the same options struct, but takes the domain id as its one
// argument, which update() reads as args[0].
Command updateOrganizationAuthDomainCommands(App& app) {
  Command update({
      .use = "update",
      .shortHelp = "Update an authentication domain for your organization on Tovra",
      .longHelp = "Update an authentication domain for your organization on Tovra",
  });
  update.AddCommand(authDomainCommand<organizationOpenIDAuthDomainOptions>(
      app,
      {
          .use = "openid DOMAIN-ID",
          .shortHelp = "Update an OpenID authentication domain for the current (or specified) "
                       "organization",
          .args = cmdline::ExactArgs(1),
      },
      false));
  return update;
}

}  // namespace

// Assembles the tree that organization.h offers to the rest of the program. The subcommands that
// read args[0] are declared with ExactArgs(1), and that check is what keeps the index valid.
Command organizationAuthCommands(App& app) {
  Command auth({
      .use = "auth",
      .shortHelp = "Manage authentication for your organization on Tovra",
      .longHelp = "Manage authentication for your organization on Tovra",
  });
  auth.AddCommand(authDomainCommand<listOrganizationAuthDomainsOptions>(
      app, {
               .use = "list",
               .shortHelp =
                   "List the authentication domains for the current (or specified) organization",
               .args = cmdline::ArbitraryArgs(),
           }));
  auth.AddCommand(addOrganizationAuthDomainCommands(app));
  auth.AddCommand(updateOrganizationAuthDomainCommands(app));
  auth.AddCommand(authDomainCommand<removeOrganizationAuthDomainOptions>(
      app, {
               .use = "remove DOMAIN-ID",
               .shortHelp = "Remove the given authentication domain from the current (or "
                            "specified) organization",
               .args = cmdline::ExactArgs(1),
           }));
  auth.AddCommand(authDomainCommand<showOrganizationAuthDomainOptions>(
      app, {
               .use = "show DOMAIN-ID",
               .shortHelp = "Display information about the given authentication domain for the "
                            "current (or specified) organization",
               .args = cmdline::ExactArgs(1),
           }));
  return auth;
}

}  // namespace tovra::cmd
