/*
 * Builds a command tree of a chosen size whose grouped commands do nothing but succeed. Build puts
 * the global flags and a version command on the root, then fills each group through addCommands,
 * which gives each command its flags through declareFlags; the shape decides whether either step
 * happens at once or is deferred. The flags are bound to fields of one Values, so that object has
 * to outlive the tree.
 */
#include "lib/cmdline/bench_tree.h"

#include <iterator>

namespace cmdline::benchtree {
namespace {

constexpr const char* kGroups[] = {"auth",   "organizations", "regions",    "projects", "roles",
                                   "config", "docker",        "quickstart", "secrets",  "services",
                                   "stores", "logs",          "routes",     "registry", "local"};
constexpr const char* kVerbs[] = {"list",     "get",    "create", "delete", "update",
                                  "describe", "apply",  "export", "import", "expose",
                                  "pause",    "resume", "restart"};
constexpr int kVerbCount = static_cast<int>(std::size(kVerbs));

// Called for each grouped command with the same v, so a field does not tell which command its flag
// was given to.
void declareFlags(Values& v, Command& c) {
  c.Flags().StringVar(v.project, "project", 'p', "", "project to use");
  c.Flags().StringVar(v.owner, "owner", 0, "", "owner of the project");
  c.Flags().StringVar(v.region, "region", 0, "", "region to use");
  c.Flags().BoolVar(v.all, "all-regions", 0, false, "all regions");
  c.Flags().StringSliceVar(v.labels, "label", 'l', {}, "labels to set");
  c.Flags().IntVar(v.limit, "limit", 0, 0, "at most this many");
}

void addCommands(Values& v, Command& group, const Shape& shape) {
  auto run = [](Command&, const Args&) { return base::Result<void>{}; };
  for (int k = 0; k < shape.perGroup; ++k) {
    std::string verb = kVerbs[k % kVerbCount];
    // Keeps names distinct once the 13 verbs are used up: k = 13 gives "list2" and k = 26 gives
    // "list3".
    if (k >= kVerbCount) verb += std::to_string(k / kVerbCount + 1);
    Command& c = group.AddCommand(
        {.use = verb + " NAME",
         .shortHelp = "Do one thing to a thing",
         .longHelp = "A longer text that says what this command does, and to what.",
         .example = "  prog group command NAME --project my-project",
         .args = MaximumArgs(1),
         .run = run});
    if (shape.lazyFlags) {
      // v is held by reference and must still be there when the flags are first asked for,
      // possibly long after Build has returned.
      c.DeferFlags([&v](Command& c) { declareFlags(v, c); });
    } else {
      declareFlags(v, c);
    }
  }
}

}  // namespace

Command Build(Values& v, const Shape& shape) {
  Command root({.use = "prog", .shortHelp = "A program of many commands"});
  FlagSet& g = root.PersistentFlags();
  g.StringVar(v.output, "output", 'o', "text", "set output format to one of [text,json]");
  g.StringVar(v.config, "config", 0, "~/.prog/config.yaml", "location of config file");
  g.StringVar(v.context, "context", 0, "", "configuration context to use");
  g.BoolVar(v.verbose, "verbose", 'v', false, "set verbose output");
  g.BoolVar(v.quiet, "quiet", 'q', false, "set quiet output");
  g.BoolVar(v.insecure, "insecure", 0, false, "enable to connect using plain text");
  g.DurationVar(v.timeout, "timeout", 0, std::chrono::seconds(10), "client command timeout");
  root.AddCommand({.use = "version",
                   .shortHelp = "Print the version",
                   .run = [](Command& c, const Args&) -> base::Result<void> {
                     c.Out() << "1.0.0\n";
                     return {};
                   }});
  for (const char* name : kGroups) {
    Command& group = root.AddCommand({.use = name, .shortHelp = "Manage things of this kind"});
    if (shape.lazyCommands) {
      // The shape is copied, since the caller's may be a temporary that is gone when the group is
      // first read.
      group.DeferCommands([&v, shape](Command& group) { addCommands(v, group, shape); });
    } else {
      addCommands(v, group, shape);
    }
  }
  // If this moves root, Command's move points the groups at its new address.
  return root;
}

}  // namespace cmdline::benchtree
