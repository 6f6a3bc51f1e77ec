// services components: the components a running service serves, the ids of a
// stateful component's entities, an event-sourced entity's events, one
// entity's state, the registered timers and one workflow execution, all from
// the service's back office.
#include <google/protobuf/util/time_util.h>
#include <time.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cli/cmd/tovra/services/components/service_components.h"
#include "cli/cmd/tovra/services/shared/local_containers.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/backoffice/client.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "lib/duration/duration.h"
#include "re2/re2.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

namespace cbo = backoffice::component;

// A local service needs no project or region, so nothing is resolved for it. Otherwise resolve()
// must have succeeded before getBackofficeClient() reads selection(), so this check has to run
// ahead of the command itself.
base::Result<void> serviceComponentsOpts::validate(Command&, const Args&) {
  if (local) return {};
  TRY(resolve());
  return {};
}

namespace {

// A local runtime's back office, through the first port its container
// publishes on the host.
base::Result<std::unique_ptr<backoffice::Client>> localBackofficeClient(
    const std::string& serviceName, const util::Getenv& getenv, std::ostream& errOut) {
  // An engine that can't be asked says why; only one that answers knows no such runtime.
  std::map<std::string, engine::Container> running = TRY(runtimeContainersByName(getenv));
  // The lookup is by exact name; there is no matching by prefix or case.
  auto it = running.find(serviceName);
  if (it == running.end()) {
    // The message lists the runtimes that do run, in the sorted order of the map, for instance
    // "service [cart] not found in [billing orders]". With none running the second brackets are
    // empty.
    std::vector<std::string> names;
    for (const auto& [name, container] : running) names.push_back(name);
    return base::failf("service [{}] not found in [{}]", serviceName, fmt::join(names, " "));
  }
  // A port the container exposes without publishing it has no host side and reads as 0, so it is
  // passed over. With the ports 9000 to 0 and 9001 to 32768 the address becomes localhost:32768.
  for (const engine::Port& p : it->second.Ports)
    if (p.PrivatePort != 0 && p.PublicPort != 0)
      return backoffice::NewLocalClient(fmt::format("localhost:{}", p.PublicPort), errOut);
  // Reached when the container runs but publishes no port, so there is no address on the host to
  // connect to.
  return base::failf("cannot determine the Tovra runtime advertised port for {}", serviceName);
}

}  // namespace

// The local case must return before selection() is used, because validate() resolves nothing then.
// Otherwise the client goes to the back office host of the selected region, and a management
// client that cannot be had ends the call with its error.
base::Result<std::unique_ptr<backoffice::Client>> serviceComponentsOpts::getBackofficeClient(
    const std::string& serviceName) {
  if (local) return localBackofficeClient(serviceName, app.getenv, app.io.err);
  const RegionSelection& s = selection();
  return backoffice::NewClient(*TRY(app.managementClient()),
                               s.selectedRegion().backoffice_proxy_hostname(), s.project.name,
                               serviceName, false);
}

namespace {

using PageFunc = std::function<base::Result<std::string>(const std::string& token)>;

// Pages through a listing from `token`: without `interactive` one page and a
// hint how to fetch the next; with it, page after page as the user presses
// Enter, until the last page or the end of standard input.
base::Result<void> interactivePage(App& app, bool interactive, std::string token,
                                   const PageFunc& page) {
  // At the top of each round `token` names the page to fetch next; in the first round it is what
  // the user passed, or empty for the first page.
  for (;;) {
    // `page` prints the page itself and returns only the token of the following one, empty after
    // the last. A failure to fetch or print ends the paging with that error.
    std::string next = TRY(page(token));
    if (!interactive) {
      if (!next.empty())
        app.print().Infof("There are more results, fetch by passing --page-token {}", next);
      return {};
    }
    if (next.empty()) return {};
    // The prompt goes to the error stream, so redirected output holds nothing but the pages. It
    // has no newline at its end, hence the explicit flush.
    app.io.err << "\nPress enter for next page..." << std::flush;
    // The line is dropped as it is read, however long.
    app.io.in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    // Enter alone counts as one character, the newline, so zero characters at the end of input
    // means that there is nobody left to ask. A last line without a newline still counts as an
    // answer: one more page is shown, and the next read ends the loop.
    if (app.io.in.gcount() == 0 && app.io.in.eof()) return {};
    app.io.err << "\n";
    token = std::move(next);
  }
}

// An unset timestamp reads as 0 seconds and would come out as the start of 1970, so fields that
// may well be missing, such as finished_at, are tested by the callers first.
printer::TimePoint timeOf(const google::protobuf::Timestamp& t) {
  return printer::TimePoint::fromUnix(t.seconds(), t.nanos());
}

// The bytes of a raw payload, or nothing when the back office left it out.
printer::Payload rawOf(bool present, const google::protobuf::Any& raw) {
  // Takes only the bytes out of the Any. Its type URL is lost here, so callers that print a type
  // read it separately.
  return present ? printer::Payload::raw(raw.value()) : printer::Payload{};
}

// "2006-01-02 15:04:05" in the local time zone.
std::string localTime(const google::protobuf::Timestamp& t) {
  time_t seconds = t.seconds();
  struct tm tm {};
  // The variant that fills the caller's own struct, not a static one shared by the whole process.
  // The fraction of a second was dropped on the line that took the seconds.
  localtime_r(&seconds, &tm);
  // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A duration with the units of the platform tools and also d (24h), w (7d)
// and y (365d), as the --upcoming help promises. Text the extended units do
// not explain gets the duration reader's own error.
base::Result<duration::Duration> parseUpcoming(const std::string& text) {
  // Checks the whole text at once: an optional sign, then one or more numbers that each have a
  // unit. The inner groups do not capture, so just the sign and the remaining pairs come out. Both
  // patterns are static and so compiled only once.
  static const re2::RE2 extended(R"(([-+]?)((?:[0-9]*\.?[0-9]+(?:ns|us|µs|ms|s|m|h|d|w|y))+))");
  // ms has to stand before m: the first alternative that fits is taken, and with m first 5ms would
  // be read as 5m with a stray s left over.
  static const re2::RE2 part(R"(([0-9]*\.?[0-9]+)(ns|us|µs|ms|s|m|h|d|w|y))");
  std::string sign, parts;
  // Texts such as "2" or "1.h", which lack a unit or a digit after the point, go to the reader
  // unchanged, and its result or error is returned.
  if (!re2::RE2::FullMatch(text, extended, &sign, &parts)) return duration::Parse(text);
  // Beyond about 292 years the count of nanoseconds overflows; the reader
  // refuses such texts in its own units, and so do the longer ones.
  auto tooLong = [&] { return base::failf("time: invalid duration \"{}\"", text); };
  // The sum in nanoseconds, without the sign, so it never falls below zero.
  std::int64_t total = 0;
  re2::StringPiece rest(parts);
  std::string number, unit;
  // Each round cuts one pair from the front of `rest`. As the full text has already matched, the
  // loop stops only when nothing is left: 1w2d takes two rounds and gives 168h + 48h = 216h.
  while (re2::RE2::Consume(&rest, part, &number, &unit)) {
    // 0 marks a unit the duration reader knows itself; otherwise this is the length of the unit in
    // days.
    int days = unit == "d" ? 1 : unit == "w" ? 7 : unit == "y" ? 365 : 0;
    // The reader knows no days, so for the long units the number is read as hours and scaled up
    // below. For 1.5d it reads 1.5h, and 24 times that is 36h; for 2w the factor is 24 * 7 = 168,
    // which gives 336h.
    std::int64_t ns = TRY(duration::Parse(number + (days ? "h" : unit))).count();
    // The builtin stores the product and returns true if it did not fit in 64 bits. 292y still
    // fits, 293y does not.
    if (days && __builtin_mul_overflow(ns, 24 * days, &ns)) return tooLong();
    // Parts that fit one by one can still overflow together, as in 200y100y.
    if (__builtin_add_overflow(total, ns, &total)) return tooLong();
  }
  // The sign applies to the whole sum, so -1d12h is minus 36 hours. Negating cannot overflow, as
  // the total is never negative.
  return duration::Duration(sign == "-" ? -total : total);
}

// For a local command named list-ids the text starts with `tovra local service components
// list-ids`.
std::string longHelp(bool local, std::string_view name, std::string_view shortHelp) {
  return fmt::format("`tovra {}service components {}`: {}", local ? "local " : "", name, shortHelp);
}

constexpr const char* kRawHelp =
    "Use to specify that messages should not be decoded, but should be a raw format.";

// The plain case: one request and one printed result, without paging or flags of its own. The
// other option structs follow the same pattern of getting a client for args[0], asking it and
// printing records.
struct listComponentsOptions : commandOptions {
  listComponentsOptions(App& app, bool local) : commandOptions(app), region(app, local) {}

  serviceComponentsOpts region;
  // A pointer to the member that holds the region options, under the same name in each command's
  // option struct here, so that generic code can reach that member without knowing the struct.
  static constexpr auto group = &listComponentsOptions::region;

  base::Result<void> run(Command&, const Args& args) {
    auto bo = TRY(region.getBackofficeClient(args[0]));
    return app.print().Object(TRY(bo->ListComponents()));
  }
};

// The paging flags of the paged listings; each page is printed as a result
// of its own.
struct pagedListOpts {
  explicit pagedListOpts(App& app) : app(app) {}

  App& app;
  // 0 means not given and is handed on as it is; the 100 named in the flag's help is not filled in
  // here.
  std::int32_t pageSize = 0;
  std::string pageToken;
  bool interactive = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.Int32Var(pageSize, "page-size", 0, 0, "The size of pages to fetch. Defaults to 100.");
    flags.StringVar(pageToken, "page-token", 0, "", "Page token for paging.");
    flags.BoolVar(interactive, "interactive", 'i', false,
                  "Whether the command should allow interactively paging through results.");
  }

  // `fetch(token)` gives one page; `toRecord` turns each item into what is printed.
  template <class Fetch, class ToRecord>
  base::Result<void> printPages(Fetch fetch, ToRecord toRecord) {
    // Starts at --page-token, so a listing can be continued where an earlier command stopped.
    return interactivePage(app, interactive, pageToken,
                           [&](const std::string& token) -> base::Result<std::string> {
                             auto page = TRY(fetch(token));
                             // decltype only names the record type and does not evaluate front(),
                             // so an empty page is fine and is printed as an empty list.
                             std::vector<decltype(toRecord(page.items.front()))> records;
                             for (const auto& item : page.items) records.push_back(toRecord(item));
                             // Prints before the token is returned, so the page is on the screen
                             // before the prompt or the hint about the next one.
                             TRY(app.print().Object(records));
                             return page.nextPageToken;
                           });
  }
};

// Used by both `list-ids` and the deprecated `list-entity-ids`, which therefore behave alike.
struct listIDsOptions : commandOptions {
  listIDsOptions(App& app, bool local) : commandOptions(app), region(app, local), paging(app) {}

  serviceComponentsOpts region;
  static constexpr auto group = &listIDsOptions::region;
  pagedListOpts paging;

  void addFlags(cmdline::FlagSet& flags) {
    paging.addFlags(flags);
    region.addFlags(flags);
  }

  base::Result<void> run(Command&, const Args& args) {
    auto bo = TRY(region.getBackofficeClient(args[0]));
    // The lambdas hold references to `bo` and `args`. That works because printPages() calls them
    // only before it returns, while both still exist.
    return paging.printPages(
        [&](const std::string& token) {
          return bo->ListStatefulComponentIDs(args[1], paging.pageSize, token);
        },
        [](const std::string& id) { return printer::EntityID{id}; });
  }
};

// Events of one entity, in pages. The flags decide twice: --include-state is sent with the request
// and also tested when an event is turned into a record.
struct listEventsOptions : commandOptions {
  listEventsOptions(App& app, bool local) : commandOptions(app), region(app, local), paging(app) {}

  serviceComponentsOpts region;
  static constexpr auto group = &listEventsOptions::region;
  pagedListOpts paging;

  bool raw = false;
  bool includeState = false;

  void addFlags(cmdline::FlagSet& flags) {
    paging.addFlags(flags);
    flags.BoolVar(raw, "raw", 0, false, kRawHelp);
    flags.BoolVar(
        includeState, "include-state", 0, false,
        "Whether events should include the state of the entity after each event has been applied.");
    region.addFlags(flags);
  }

  // The component name and entity id come from the command line and not from the event, so `args`
  // must have all three entries, which ExactArgs(3) ensures.
  printer::EventSourcedEvent toRecord(const Args& args, const cbo::EventSourcedEntityEvent& e) {
    printer::EventSourcedEvent out{.ComponentName = args[1], .EntityID = args[2]};
    out.Sequence = e.sequence();
    // Without this test a missing time would be printed as the start of 1970.
    if (e.has_timestamp()) out.Timestamp = timeOf(e.timestamp());
    // In raw form the type is the type URL of the packed message. If the event has no raw form,
    // reading it gives an empty default message, so the type is empty just like the payload.
    if (raw) {
      out.Event = rawOf(e.has_raw_event(), e.raw_event());
      out.EventType = e.raw_event().type_url();
      if (includeState && e.has_raw_state()) {
        out.State = printer::Payload::raw(e.raw_state().value());
        out.StateType = e.raw_state().type_url();
      }
    } else {
      out.Event = printer::Payload::text(e.event());
      out.EventType = e.event_type();
      // Unlike in the raw branch, presence is not tested: a state that was asked for is filled in
      // even when its text is empty.
      if (includeState) {
        out.State = printer::Payload::text(e.state());
        out.StateType = e.state_type();
      }
    }
    return out;
  }

  base::Result<void> run(Command&, const Args& args) {
    auto bo = TRY(region.getBackofficeClient(args[0]));
    return paging.printPages(
        [&](const std::string& token) {
          return bo->ListEventSourcedEvents(args[1], args[2], includeState, paging.pageSize, token);
        },
        [&](const cbo::EventSourcedEntityEvent& e) { return toRecord(args, e); });
  }
};

// Not a paged listing: one request is made, there is no token to continue from, and --page-size
// limits what that single request may return.
struct listTimersOptions : commandOptions {
  listTimersOptions(App& app, bool local) : commandOptions(app), region(app, local) {}

  serviceComponentsOpts region;
  static constexpr auto group = &listTimersOptions::region;

  std::int32_t pageSize = 0;
  std::string name;
  std::string upcoming;
  bool failingOnly = false;
  bool raw = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.Int32Var(pageSize, "page-size", 0, 0,
                   "The size of pages to fetch. Default and max is 100.");
    flags.StringVar(name, "name", 0, "", "Filter timers by the name, or part of the name.");
    flags.BoolVar(raw, "raw", 0, false, kRawHelp);
    flags.StringVar(upcoming, "upcoming", 0, "",
                    "Filter timers that will trigger from now to now + upcoming duration, e.g. "
                    "2h. Duration units: \"s\", \"m\", \"h\", \"d\", \"w\", \"y\".");
    flags.BoolVar(failingOnly, "failing-only", 0, false,
                  "Filter timers to include only the failing ones.");
    region.addFlags(flags);
  }

  // The latest time a listed timer may run at; the zero time point for none.
  base::Result<std::chrono::system_clock::time_point> parseToTimestamp() {
    // The zero time point stands for "no limit" on the way to ListTimers(), so leaving out
    // --upcoming lists timers however far ahead they are.
    if (upcoming.empty()) return std::chrono::system_clock::time_point();
    auto d = TRY(parseUpcoming(upcoming));
    if (d < duration::Duration::zero())
      return base::failf("upcoming duration should be greater than zero");
    // Uses the application's clock and not the system's directly: at 12:00, 2h gives 14:00. The
    // cast is needed where the system clock ticks more coarsely than nanoseconds; what lies below
    // a tick is cut off.
    return app.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

  base::Result<void> run(Command&, const Args& args) {
    auto bo = TRY(region.getBackofficeClient(args[0]));
    // An --upcoming that cannot be read ends the command here, before any timers are requested.
    auto to = TRY(parseToTimestamp());
    auto timers = TRY(bo->ListTimers(pageSize, name, to, failingOnly));
    std::vector<printer::RegisteredTimer> out;
    for (const auto& t : timers) {
      // Designated initializers have to follow the order in which the struct declares its fields.
      // The time is formatted here already, in the user's time zone, while events and workflows
      // pass on a time point.
      out.push_back({.Name = t.name(),
                     .ComponentName = t.component_name(),
                     .CommandName = t.command_name(),
                     .WhenToRun = localTime(t.when_to_run()),
                     .Payload = raw ? rawOf(t.has_raw_payload(), t.raw_payload())
                                    : printer::Payload::text(t.payload()),
                     .Retries = t.retries(),
                     .MaxRetries = t.max_retries()});
    }
    return app.print().Object(out);
  }
};

// The current state of one entity or workflow, as opposed to the history that the events listing
// gives.
struct getStateOptions : commandOptions {
  getStateOptions(App& app, bool local) : commandOptions(app), region(app, local) {}

  serviceComponentsOpts region;
  static constexpr auto group = &getStateOptions::region;

  bool raw = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(raw, "raw", 0, false, kRawHelp);
    region.addFlags(flags);
  }

  base::Result<void> run(Command&, const Args& args) {
    auto bo = TRY(region.getBackofficeClient(args[0]));
    auto s = TRY(bo->GetStatefulComponentState(args[1], args[2]));
    // The name and id are taken from the reply, not from the arguments.
    printer::ComponentState out{
        .ComponentName = s.component_name(), .ID = s.id(), .Sequence = s.sequence()};
    // Both branches fill the same two fields. A missing raw state leaves both empty and is not an
    // error.
    if (raw) {
      out.State = rawOf(s.has_raw_state(), s.raw_state());
      out.StateType = s.raw_state().type_url();
    } else {
      out.State = printer::Payload::text(s.state());
      out.StateType = s.state_type();
    }
    return app.print().Object(out);
  }
};

// One workflow execution with its steps. The payloads of the execution and of its steps go through
// payload(), so --raw acts on all of them alike.
struct getWorkflowOptions : commandOptions {
  getWorkflowOptions(App& app, bool local) : commandOptions(app), region(app, local) {}

  serviceComponentsOpts region;
  static constexpr auto group = &getWorkflowOptions::region;

  bool raw = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(raw, "raw", 0, false,
                  "Use to specify that payloads should not be decoded, but should be a raw "
                  "format.");
    region.addFlags(flags);
  }

  // The decoded text, or the raw bytes; nothing when the raw form is absent.
  printer::Payload payload(bool present, const std::string& text,
                           const google::protobuf::Any& rawForm) const {
    // Presence is decided by the raw form even when text is wanted, so callers pass the
    // has_raw_... test of the same field. This keeps a payload that is missing apart from one
    // whose text is empty.
    if (!present) return {};
    return raw ? printer::Payload::raw(rawForm.value()) : printer::Payload::text(text);
  }

  printer::WorkflowExecutionStep transformStep(const cbo::WorkflowExecutionStep& s) const {
    printer::WorkflowExecutionStep out{
        .Name = s.name(), .Status = s.status(), .StartedAt = timeOf(s.started_at())};
    // A step without a finishing time keeps FinishedAt unset, so it does not appear to have ended
    // in 1970.
    if (s.has_finished_at()) out.FinishedAt = timeOf(s.finished_at());
    out.Input = payload(s.has_raw_input(), s.input(), s.raw_input());
    out.Result = payload(s.has_raw_result(), s.result(), s.raw_result());
    out.Attempts = s.attempts();
    out.LastFailureMessage = s.last_failure_message();
    out.TriggeredBy = s.triggered_by();
    return out;
  }

  base::Result<void> run(Command&, const Args& args) {
    auto bo = TRY(region.getBackofficeClient(args[0]));
    auto w = TRY(bo->GetWorkflowExecution(args[1], args[2]));
    printer::WorkflowExecution out{.TypeID = w.type_id(),
                                   .WorkflowID = w.id(),
                                   .Status = w.status(),
                                   .StartedAt = timeOf(w.started_at())};
    out.UserState = payload(w.has_raw_user_state(), w.user_state(), w.raw_user_state());
    if (w.has_finished_at()) out.FinishedAt = timeOf(w.finished_at());
    // Converts the protobuf duration, which has separate seconds and nanoseconds, into one count.
    // An unset one gives 0.
    out.TimedOutAfter = std::chrono::nanoseconds(
        google::protobuf::util::TimeUtil::DurationToNanoseconds(w.timed_out_after()));
    // Keeps the steps in the order of the reply; nothing is sorted here.
    for (const auto& s : w.steps()) out.Steps.push_back(transformStep(s));
    return app.print().Object(out);
  }
};

// Makes a subcommand from an option struct, which must have a constructor taking the App and
// `local`.
template <class Opts>
Command componentCommand(App& app, bool local, std::string use, std::string shortHelp, int args,
                         std::string deprecated = "", std::string pathName = "") {
  // The first word of `use`: "list-ids SERVICE_NAME COMPONENT_NAME" gives list-ids. `pathName`
  // replaces it in the long help only; the command is still called by what `use` says.
  std::string name = pathName.empty() ? use.substr(0, use.find(' ')) : pathName;
  // Must be built before the next statement, which moves `use` and `shortHelp` away.
  std::string longText = longHelp(local, name, shortHelp);
  // ExactArgs is what lets the run() methods index `args` without checking its size, so the count
  // given here must cover the highest index they use: 3 for a struct that reads args[2].
  return newCommand<Opts>(app,
                          {.use = std::move(use),
                           .shortHelp = std::move(shortHelp),
                           .longHelp = std::move(longText),
                           .deprecated = std::move(deprecated),
                           .args = cmdline::ExactArgs(args)},
                          local);
}

}  // namespace

// Builds the same set of subcommands for platform services and, with `local`, for runtimes on this
// machine. The flag reaches each option struct, where it decides how the back office is found.
Command serviceComponentsCommand(App& app, bool local) {
  Command cmd({.use = "components",
               .aliases = {"component", "c"},
               .shortHelp = "Manage the components of a service."});
  cmd.AddCommand(componentCommand<listComponentsOptions>(
      app, local, "list SERVICE", "List the components served by this service.", 1));
  // The older name of `list-ids`, with the same option struct; the last argument is the notice
  // that marks it as deprecated.
  cmd.AddCommand(componentCommand<listIDsOptions>(
      app, local, "list-entity-ids SERVICE_NAME COMPONENT_NAME",
      "List the entity IDs for the given named component served by this service.", 2,
      "please use `list-ids` command instead"));
  cmd.AddCommand(componentCommand<listIDsOptions>(
      app, local, "list-ids SERVICE_NAME COMPONENT_NAME",
      "List the IDs for the given named stateful component served by this service.", 2));
  cmd.AddCommand(componentCommand<listEventsOptions>(
      app, local, "list-events SERVICE_NAME COMPONENT_NAME ENTITY_ID",
      "List events from the Event Sourced Entity for the given service, component and entity id",
      3));
  cmd.AddCommand(componentCommand<listTimersOptions>(
      app, local, "list-timers SERVICE_NAME", "List the timers registered in this service.", 1));
  cmd.AddCommand(componentCommand<getStateOptions>(
      app, local, "get-state SERVICE_NAME COMPONENT_NAME ID",
      "List the state for the given service, stateful component name and ID", 3));
  // The empty string is the default of `deprecated`, written out only to reach the parameter after
  // it, the name used in the long help.
  cmd.AddCommand(componentCommand<getWorkflowOptions>(
      app, local, "get-workflow SERVICE_NAME COMPONENT_NAME WORKFLOW_ID",
      "Get workflow execution details for the specified service, workflow component name and id", 3,
      "", "get-workflow-execution"));
  return cmd;
}

}  // namespace tovra::cmd
