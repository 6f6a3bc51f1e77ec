// `config`: the contexts of the configuration file, the values of the current
// context and the cached data of the cache file.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/config/config.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/organizations.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/command/root.h"
#include "cli/internal/command/validate.h"
#include "cli/internal/config/config.h"
#include "cli/internal/config/lookup.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

using cmdline::Args;
using Lookups = config::ClientLookupSource<client::Client, client::Projects, client::Organizations>;

// Listings are read over a shoulder and pasted into tickets: the refresh
// token, which logs anyone in as the user, is shown only when asked for by
// name (`config get refresh-token`).
std::map<std::string, std::string> maskedValues(const config::ValueMap& values) {
  // The copy keeps the caller's values whole, and std::map puts the keys in sorted order for the
  // listing.
  std::map<std::string, std::string> out(values.begin(), values.end());
  // An empty token is left empty, so a listing still shows the difference between no login (blank)
  // and a hidden one (***).
  if (auto it = out.find("refresh-token"); it != out.end() && !it->second.empty())
    it->second = "***";
  return out;
}

// Reports the name of the current context together with its masked values. Having no current
// context is not an error: the command says so and succeeds.
base::Result<void> showCurrentContext(App& app) {
  std::string name = TRY(app.conf())->CurrentContext();
  if (name.empty()) {
    app.print().Infof("unset");
    return {};
  }
  // The record holds more than the text output shows: text prints just the name, such as dev,
  // while `-o json` prints both Name and Values. That is why the values must be masked here too.
  printer::CurrentConfig record{.Name = name,
                                .Values = maskedValues(TRY(app.conf())->ListConfig())};
  return app.print().Object(record);
}

// Stores one value in the current context, with special handling for four keys. A project or
// organization is looked up and stored by its ID, a host is checked first, and a new refresh token
// first drops the cached access token. Other keys are stored as given. `owner` matters for the key
// project alone and is ignored for the rest.
base::Result<void> setConfigValue(App& app, const std::string& key, const std::string& value,
                                  const std::string& owner) {
  // TRY returns from the function on an error and otherwise gives the value, here a pointer that
  // is dereferenced at once. The reference therefore refers to the App's configuration, and
  // changes made through it are not made to a copy.
  config::Config& conf = *TRY(app.conf());
  // Only a name to look up needs the platform.
  if (key == "project") {
    // Asking for the management client can fail, for example on a bad stored host. It is requested
    // only inside the two lookup branches so that a key like color can be set without it.
    Lookups source(*TRY(app.managementClient()));
    // The lookup turns a name into an ID, and fails when two projects share the name and no owner
    // is given, so nothing is stored on an ambiguous name.
    names::ProjectName project = TRY(config::cachedProjectIDLookup(conf, source, value, owner));
    // The ID is stored but the message repeats what the user typed: `config set project shop
    // --owner acme` writes the UUID of that shop and prints "Project set to shop".
    TRY(conf.SetProject(project.ID()));
    app.print().Infof("Project set to {}", value);
    return {};
  }
  // Same path as for a project, without an owner to tell equal names apart.
  if (key == "organization") {
    Lookups source(*TRY(app.managementClient()));
    names::OrganizationName org = TRY(config::cachedOrganizationIDLookup(conf, source, value));
    TRY(conf.SetOrganization(org.ID()));
    app.print().Infof("Organization set to {}", value);
    return {};
  }
  // A stored host is used as --host would be, so it is checked as that flag is.
  if (key == "api-server-host" && !value.empty()) {
    // An empty value skips this check because it removes the key instead of naming a host. On a
    // refusal the function returns before SetConfig, so the file keeps its old host.
    if (auto valid = command::ValidateHostFlag(value); !valid)
      return base::fail(base::wrap("invalid api-server-host", valid.error()));
  }
  // An access token made from the old refresh token must not outlive it.
  if (key == "refresh-token") TRY(conf.ClearAccessToken());
  // For a refresh token the order matters: the access token is already cleared here, so if this
  // write fails the old refresh token is still stored and no access token of it is left beside a
  // new one.
  TRY(conf.SetConfig(key, value));
  app.print().Infof("{} set", key);
  return {};
}

// The bare value in text output: a plain text has no table of its own.
base::Result<void> getConfigValue(App& app, const std::string& key) {
  // A key that was never set and a key with an empty value look the same from here on: both give
  // an empty string and print "unset".
  std::string value = TRY(app.conf())->GetConfig(key);
  if (value.empty()) {
    app.print().Infof("unset");
    return {};
  }
  // Text output goes to a terminal, so control characters are escaped before Verbatim writes the
  // string: an ESC byte comes out as the four characters \x1b. Other formats take the raw value
  // through Object, which does its own quoting.
  if (app.print().format() == "text") {
    return app.print().Verbatim(printer::escapeAllControls(value) + "\n");
  }
  return app.print().Object(value);
}

// The cache entry of the current project or organization `id`: found as
// stored (stale or not), else after one refresh from the platform.
template <class Entry, class Refresh>
base::Result<void> showCurrent(App& app, const std::string& id, std::vector<Entry> entries,
                               Refresh refresh, std::string_view what) {
  // Checked before the search, so an unset project or organization never causes a refresh.
  if (id.empty()) {
    app.print().Infof("No {} set.", what);
    return {};
  }
  // Takes the list as a parameter because it is run twice, on the stored entries and again on the
  // refreshed ones.
  auto find = [&id](const std::vector<Entry>& list) {
    return std::find_if(list.begin(), list.end(), [&id](const Entry& e) { return e.ID == id; });
  };
  auto hit = find(entries);
  if (hit == entries.end()) {
    // The client is made only on a cache miss; an entry found in the cache is shown without asking
    // the platform for it, even if it has changed there since.
    Lookups source(*TRY(app.managementClient()));
    // Replacing the vector invalidates `hit`, so the search must be repeated before the iterator
    // is used again.
    entries = TRY(refresh(*TRY(app.conf()), source));
    hit = find(entries);
  }
  // Still missing after a refresh means the stored ID names nothing the user can list. This is
  // reported as a message and the command succeeds; the stored ID is left as it is.
  if (hit == entries.end()) {
    app.print().Infof("Current {} set to {}, but this {} does not exist.", what, id, what);
    return {};
  }
  return app.print().Object(*hit);
}

// Passes the stored ID, the cached entries and the matching refresh function to showCurrent. The
// ID and the cache must be of the same kind, since entries are matched by ID alone.
base::Result<void> getProject(App& app) {
  return showCurrent(app, TRY(app.conf())->GetProjectID(), TRY(app.conf())->GetProjectCache(),
                     config::refreshProjectCache, "project");
}

// The same as getProject over the organization cache; `what` fills the messages, as in "No
// organization set."
base::Result<void> getOrganization(App& app) {
  return showCurrent(app, TRY(app.conf())->GetOrganization(),
                     TRY(app.conf())->GetOrganizationCache(), config::refreshOrganizationCache,
                     "organization");
}

// Empties the project cache, the region cache and the access token, in that order, and stops at
// the first failure with the earlier ones already cleared. The organization cache and the refresh
// token are not touched. Success prints nothing.
base::Result<void> clearCache(App& app) {
  TRY(TRY(app.conf())->UpdateProjectCache({}));
  TRY(TRY(app.conf())->ClearRegionCache());
  TRY(TRY(app.conf())->ClearAccessToken());
  return {};
}

// A command of the tree: the usage report first, then `body`.
struct configOptions : commandOptions {
  // The body is a parameter of the constructor, so one type serves every subcommand that has no
  // flags of its own.
  configOptions(App& app, plainOptions::Body body) : commandOptions(app), body(body) {}
  plainOptions::Body body;
  // The Command is unused; args have already to match the `args` rule of the definition, which is
  // what lets the bodies index args[0] without a check.
  base::Result<void> run(Command&, const Args& args) {
    command::track(app);
    return body(app, args);
  }
};

// Shorthand for the subcommands without flags. `set` goes through newCommand directly because it
// needs the --owner flag of setConfigOptions.
Command configSubcommand(App& app, cmdline::CommandDef def, plainOptions::Body body) {
  return newCommand<configOptions>(app, std::move(def), body);
}

// Separate from configOptions because it owns a flag; the flag value lives in the object and is
// read when run is called.
struct setConfigOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string owner;
  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(owner, "owner", 0, "",
                    "the owner of the project to use, needed if you have two projects with the "
                    "same name from different owners");
  }
  base::Result<void> run(Command&, const Args& args) {
    command::track(app);
    // Indexing two arguments relies on ExactArgs(2) in the definition of `set`.
    return setConfigValue(app, args[0], args[1], owner);
  }
};

}  // namespace

// Declared ahead because the callback in configCommand calls it before its definition.
static void addConfigSubcommands(App& app, Command& group);

// Returns the group with its own help text only; the subcommands are left to a callback.
Command configCommand(App& app) {
  Command group({
      .use = "config",
      .aliases = {},
      .shortHelp = "Manage the local Tovra configuration.",
      .longHelp = "The config commands display and set the configuration contexts and values that "
                  "apply to later tovra commands. By default the configuration is kept in "
                  ".tovra/config.yaml in your home directory; use --config to choose another file.",
  });
  // The lambda holds `app` by reference, so the App must outlive the command. Its own parameter
  // `group` hides the outer one on purpose of lifetime: the outer is a local that is gone once the
  // function has returned.
  group.DeferCommands([&app](Command& group) { addConfigSubcommands(app, group); });
  return group;
}

static void addConfigSubcommands(App& app, Command& group) {
  // ArbitraryArgs lets extra words through, and the body ignores them.
  group.AddCommand(configSubcommand(
      app,
      {
          .use = "current-context",
          .shortHelp = "Show the current context.",
          .longHelp = "Show the name of the current context. A context is a set of configuration "
                      "values that are used together.",
          .args = cmdline::ArbitraryArgs(),
      },
      [](App& app, const Args&) { return showCurrentContext(app); }));
  // The name need not exist yet: `use-context staging` on a file that has only dev succeeds, and
  // staging is listed from then on.
  group.AddCommand(configSubcommand(
      app,
      {
          .use = "use-context CONTEXT",
          .shortHelp = "Switch to a context.",
          .longHelp = "Make the given context the current one for later commands. To use a context "
                      "for a single command, pass --context instead.",
          .args = cmdline::ExactArgs(1),
      },
      [](App& app, const Args& args) -> base::Result<void> {
        TRY(TRY(app.conf())->UseContext(args[0]));
        app.print().Infof("using {}", args[0]);
        return {};
      }));
  // Always acts on the current context; the argument is the new name. A name that is already taken
  // is an error, and then no message of success is printed.
  group.AddCommand(
      configSubcommand(app,
                       {
                           .use = "rename-context CONTEXT",
                           .shortHelp = "Rename the current context to the given name.",
                           .args = cmdline::ExactArgs(1),
                       },
                       [](App& app, const Args& args) -> base::Result<void> {
                         TRY(TRY(app.conf())->RenameCurrentContext(args[0]));
                         app.print().Infof("Renamed current context to {}", args[0]);
                         return {};
                       }));

  // The secretArg rule marks an argument as secret by position and key: in `set refresh-token X`
  // index 0 is not secret and index 1 is, while in `set color blue` neither is. Testing i first
  // means args[0] is read only when there is an argument before the one asked about.
  group.AddCommand(newCommand<setConfigOptions>(
      app, {
               .use = "set KEY VALUE",
               .shortHelp = "Set key to value in the current context.",
               .longHelp = "Set a configuration value in the current context only. The most "
                           "common use is `tovra config set project PROJECT`, which sets the "
                           "project that later commands act on.",
               .args = cmdline::ExactArgs(2),
               // The value of the refresh token.
               .secretArg = [](const Args& args,
                               std::size_t i) { return i >= 1 && args[0] == "refresh-token"; },
           }));

  group.AddCommand(
      configSubcommand(app,
                       {
                           .use = "get KEY",
                           .shortHelp = "Get value for key.",
                           .longHelp = "Get a configuration value of the current context.",
                           .args = cmdline::ExactArgs(1),
                       },
                       [](App& app, const Args& args) { return getConfigValue(app, args[0]); }));
  // Clearing stores an empty string through SetConfig directly and not through setConfigValue. So
  // `clear project` needs no lookup, and a bad stored host can be removed without being checked.
  group.AddCommand(
      configSubcommand(app,
                       {
                           .use = "clear KEY",
                           .shortHelp = "Clear configuration value for key.",
                           .longHelp = "Clear a configuration value of the current context.",
                           .args = cmdline::ExactArgs(1),
                       },
                       [](App& app, const Args& args) -> base::Result<void> {
                         TRY(TRY(app.conf())->SetConfig(args[0], ""));
                         app.print().Infof("{} cleared", args[0]);
                         return {};
                       }));
  group.AddCommand(configSubcommand(
      app,
      {
          .use = "list",
          .shortHelp = "List config values.",
          .longHelp = "List the configuration values of the current context.",
          .args = cmdline::ArbitraryArgs(),
      },
      [](App& app, const Args&) -> base::Result<void> {
        // Goes through maskedValues as current-context does; any new listing of values has to do
        // the same.
        printer::ConfigValues record{.Values = maskedValues(TRY(app.conf())->ListConfig())};
        return app.print().Object(record);
      }));
  group.AddCommand(configSubcommand(app,
                                    {
                                        .use = "list-contexts",
                                        .shortHelp = "List the configured contexts.",
                                        .args = cmdline::ArbitraryArgs(),
                                    },
                                    [](App& app, const Args&) -> base::Result<void> {
                                      printer::ConfigContexts record{
                                          .Contexts = TRY(app.conf())->ListContexts()};
                                      return app.print().Object(record);
                                    }));
  group.AddCommand(configSubcommand(app,
                                    {
                                        .use = "delete-context CONTEXT",
                                        .shortHelp = "Delete the given context.",
                                        .args = cmdline::ExactArgs(1),
                                    },
                                    [](App& app, const Args& args) -> base::Result<void> {
                                      // Deleting a name that has no context succeeds as well and
                                      // prints the same message.
                                      TRY(TRY(app.conf())->DeleteContext(args[0]));
                                      app.print().Infof("Delete context {}", args[0]);
                                      return {};
                                    }));
  // NoArgs here refuses extra words, unlike the listing commands, which ignore them.
  group.AddCommand(configSubcommand(app,
                                    {
                                        .use = "get-project",
                                        .shortHelp = "Get the currently set project.",
                                        .args = cmdline::NoArgs(),
                                    },
                                    [](App& app, const Args&) { return getProject(app); }));
  group.AddCommand(configSubcommand(app,
                                    {
                                        .use = "get-organization",
                                        .shortHelp = "Get the currently set organization.",
                                        .args = cmdline::NoArgs(),
                                    },
                                    [](App& app, const Args&) { return getOrganization(app); }));
  // Quiet on success, so scripts see no output at all.
  group.AddCommand(configSubcommand(
      app,
      {
          .use = "clear-cache",
          .shortHelp = "Clear all cached data from the current context.",
          .longHelp = "Clear the cached project information and access tokens of the current "
                      "context. The login and the current project are kept.",
          .args = cmdline::NoArgs(),
      },
      [](App& app, const Args&) { return clearCache(app); }));
}

}  // namespace tovra::cmd
