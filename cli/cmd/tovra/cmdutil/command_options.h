// The one shape of a command: an options record that holds the App it works
// in and the values of its flags, with three steps, and a function named
// after the command that makes its node in the tree.
//
//   struct restartServiceOptions : allRegionsResourceOpts {   // or commandOptions
//     using allRegionsResourceOpts::allRegionsResourceOpts;
//     bool wait = false;
//     void addFlags(cmdline::FlagSet& flags);              // its own flags, then the group's
//     base::Result<void> validate(Command& cmd, const Args& args);   // the group's, then its own
//     base::Result<void> run(Command& cmd, const Args& args);
//   };
//
//   Command restartServiceCommand(App& app) {
//     return newCommand<restartServiceOptions>(app, {.use = "restart SERVICE", ...});
//   }
//
// `addFlags` runs when the command's flags are first needed (so a large tree
// costs nothing until a command is used), `validate` after the program's
// pre-run step has loaded the configuration and built the clients and before
// the required-flag check, `run` last. The record lives as long as the node.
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

// The base of an options record without an option group.
struct commandOptions {
  explicit commandOptions(App& app) : app(app) {}
  commandOptions(const commandOptions&) = delete;
  commandOptions& operator=(const commandOptions&) = delete;

  App& app;

  void addFlags(cmdline::FlagSet&) {}
  base::Result<void> validate(Command&, const Args&) { return {}; }
};

// The node of a command whose options record is `Opts`, built from `app` and
// `extra`. `def.run` and `def.preRun` are the record's; `def` gives the rest.
template <class Opts, class... Extra>
Command newCommand(App& app, cmdline::CommandDef def, Extra&&... extra) {
  auto o = std::make_shared<Opts>(app, std::forward<Extra>(extra)...);
  def.preRun = [o](Command& cmd, const Args& args) { return o->validate(cmd, args); };
  def.run = [o](Command& cmd, const Args& args) { return o->run(cmd, args); };
  Command cmd(std::move(def));
  cmd.deferFlags([o](Command& c) { o->addFlags(c.flags()); });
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
