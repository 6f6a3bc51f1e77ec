// The one shape of a command: an options record that holds the App it works
// in, the option groups it needs as members and the values of its own flags,
// with up to three steps, and a function named after the command that makes
// its node in the tree.
//
//   struct deleteRouteOptions : commandOptions {
//     explicit deleteRouteOptions(App& app) : commandOptions(app), region(app) {}
//     allRegionsResourceOpts region;  // option_groups.h
//     bool force = false;
//     void addFlags(cmdline::FlagSet& flags);  // its own flags, then region's
//     base::Result<void> validate(Command&, const Args&);  // region.resolve() first
//     base::Result<void> run(const RegionTarget& target, const Args& args);
//   };
//
//   Command deleteRouteCommand(App& app) {
//     return newCommand<deleteRouteOptions>(app, {.use = "delete ROUTE", ...});
//   }
//
// `addFlags` runs when the command's flags are first needed (so a large tree
// costs nothing until a command is used); `validate` is the command's pre-run
// check, after the program's pre-run step has loaded the configuration and
// built the clients and after the required-flag check; `run` last. A record
// with a `region` group may leave out `addFlags` (the group's flags) and
// `validate` (the group's own check, or else its resolve), and a `run` that
// takes a RegionTarget is run by the group against the selected region, or
// each region in turn. The record lives as long as the node.
#pragma once

#include <memory>
#include <utility>

#include "cli/internal/command/app.h"
#include "lib/base/error.h"
#include "lib/cmdline/command.h"

namespace tovra::cmd {

using cmdline::Args;
using cmdline::Command;
using command::App;

// The base of every options record.
struct commandOptions {
  explicit commandOptions(App& app) : app(app) {}
  commandOptions(const commandOptions&) = delete;
  commandOptions& operator=(const commandOptions&) = delete;

  App& app;
};

struct RegionTarget;

// The node of a command whose options record is `Opts`, built from `app` and
// `extra`. `def.run` and `def.preRun` are the record's; `def` gives the rest.
template <class Opts, class... Extra>
Command newCommand(App& app, cmdline::CommandDef def, Extra&&... extra) {
  auto o = std::make_shared<Opts>(app, std::forward<Extra>(extra)...);
  if constexpr (requires(Command & c, const Args& a) { o->validate(c, a); })
    def.preRun = [o](Command& cmd, const Args& args) { return o->validate(cmd, args); };
  else if constexpr (requires(Command & c, const Args& a) { o->region.validate(c, a); })
    def.preRun = [o](Command& cmd, const Args& args) { return o->region.validate(cmd, args); };
  else if constexpr (requires { o->region.resolve(); })
    def.preRun = [o](Command&, const Args&) { return o->region.resolve(); };
  if constexpr (requires(const RegionTarget& t, const Args& a) { o->run(t, a); })
    def.run = [o](Command&, const Args& args) {
      return o->region.withK8sClient(
          [&](const RegionTarget& target) { return o->run(target, args); });
    };
  else
    def.run = [o](Command& cmd, const Args& args) { return o->run(cmd, args); };
  Command cmd(std::move(def));
  if constexpr (requires(cmdline::FlagSet & f) { o->addFlags(f); })
    cmd.DeferFlags([o](Command& c) { o->addFlags(c.Flags()); });
  else if constexpr (requires(cmdline::FlagSet & f) { o->region.addFlags(f); })
    cmd.DeferFlags([o](Command& c) { o->region.addFlags(c.Flags()); });
  return cmd;
}

// The record of a command without flags or checks of its own: `body` is its
// run step.
struct plainOptions : commandOptions {
  using Body = base::Result<void> (*)(App&, const Args&);
  plainOptions(App& app, Body body) : commandOptions(app), body(body) {}
  Body body;
  base::Result<void> run(Command&, const Args& args) { return body(app, args); }
};

inline Command plainCommand(App& app, cmdline::CommandDef def, plainOptions::Body body) {
  return newCommand<plainOptions>(app, std::move(def), body);
}

}  // namespace tovra::cmd
