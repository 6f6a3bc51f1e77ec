// The one shape of a command: an options record that holds the App it works
// in, the option groups it needs as members and the values of its own flags,
// with up to three steps, and a function named after the command that makes
// its node in the tree.
//
//   struct deleteRouteOptions : commandOptions {
//     explicit deleteRouteOptions(App& app) : commandOptions(app), region(app) {}
//     allRegionsResourceOpts region;  // option_groups.h
//     static constexpr auto group = &deleteRouteOptions::region;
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
// names the group that stands in for it in `group`, a pointer to its member:
// the group's flags where the record has no `addFlags`, the group's check (its
// `validate`, else its `resolve`) where it has no `validate`, and a `run` that
// takes a RegionTarget is run by the group against the selected region, or
// each region in turn. A step of the wrong signature does not compile. The
// record lives as long as the node.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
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

namespace steps {

// Whether `T` has a member of the name, whatever its kind or signature: the
// name is then ambiguous between `T` and a base that has it too.
#define TOVRA_MEMBER_NAMED(detector, member)                    \
  template <class T>                                            \
  struct detector {                                             \
    struct other {                                              \
      int member;                                               \
    };                                                          \
    struct both : T, other {};                                  \
    static constexpr bool value = !requires { &both::member; }; \
  };
TOVRA_MEMBER_NAMED(hasAddFlags, addFlags)
TOVRA_MEMBER_NAMED(hasValidate, validate)
#undef TOVRA_MEMBER_NAMED

template <class M, class T, class R, class... A>
inline constexpr bool isMethod =
    std::same_as<M, R (T::*)(A...)> || std::same_as<M, R (T::*)(A...) const>;

template <class M, class T>
inline constexpr bool isTargetRun =
    isMethod<M, T, base::Result<void>, const RegionTarget&, const Args&>;

// A substitution that fails (no member of the name, or an overloaded one) is
// no step.
template <class T>
concept flagsStep = isMethod<decltype(&T::addFlags), T, void, cmdline::FlagSet&>;
template <class T>
concept checkStep = isMethod<decltype(&T::validate), T, base::Result<void>, Command&, const Args&>;
template <class T>
concept commandRun = isMethod<decltype(&T::run), T, base::Result<void>, Command&, const Args&>;
template <class T>
concept targetRun = isTargetRun<decltype(&T::run), T>;
template <class T>
concept resolveStep = requires(T& g) {
  {g.resolve()};
};

// The record's group, when it names one.
template <class Opts>
concept hasGroup = requires(Opts& o) {
  o.*Opts::group;
};

template <class Opts>
auto& groupOf(Opts& o) {
  return o.*Opts::group;
}

}  // namespace steps

// The node of a command whose options record is `Opts`, built from `app` and
// `extra`. `def.run` and `def.preRun` are the record's; `def` gives the rest.
template <class Opts, class... Extra>
Command newCommand(App& app, cmdline::CommandDef def, Extra&&... extra) {
  static_assert(!steps::hasAddFlags<Opts>::value || steps::flagsStep<Opts>,
                "addFlags must be void addFlags(cmdline::FlagSet&)");
  static_assert(!steps::hasValidate<Opts>::value || steps::checkStep<Opts>,
                "validate must be base::Result<void> validate(Command&, const Args&)");
  static_assert(steps::commandRun<Opts> || steps::targetRun<Opts>,
                "run must be base::Result<void> run(Command&, const Args&) or "
                "run(const RegionTarget&, const Args&)");
  static_assert(!steps::targetRun<Opts> || steps::hasGroup<Opts>,
                "a run on a RegionTarget needs the record's `group`, which runs it");
  auto o = std::make_shared<Opts>(app, std::forward<Extra>(extra)...);
  if constexpr (steps::checkStep<Opts>) {
    def.preRun = [o](Command& cmd, const Args& args) { return o->validate(cmd, args); };
  } else if constexpr (steps::hasGroup<Opts>) {
    using Group = std::remove_reference_t<decltype(steps::groupOf(*o))>;
    static_assert(!steps::hasValidate<Group>::value || steps::checkStep<Group>,
                  "a group's validate must be base::Result<void> validate(Command&, const Args&)");
    if constexpr (steps::checkStep<Group>) {
      def.preRun = [o](Command& cmd, const Args& args) {
        return steps::groupOf(*o).validate(cmd, args);
      };
    } else {
      static_assert(steps::resolveStep<Group>, "a group needs validate or resolve");
      def.preRun = [o](Command&, const Args&) -> base::Result<void> {
        TRY(steps::groupOf(*o).resolve());
        return {};
      };
    }
  }
  if constexpr (steps::targetRun<Opts>)
    def.run = [o](Command&, const Args& args) {
      return steps::groupOf(*o).withK8sClient(
          [&](const RegionTarget& target) { return o->run(target, args); });
    };
  else
    def.run = [o](Command& cmd, const Args& args) { return o->run(cmd, args); };
  Command cmd(std::move(def));
  if constexpr (steps::flagsStep<Opts>)
    cmd.DeferFlags([o](Command& c) { o->addFlags(c.Flags()); });
  else if constexpr (steps::hasGroup<Opts>)
    cmd.DeferFlags([o](Command& c) { steps::groupOf(*o).addFlags(c.Flags()); });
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
