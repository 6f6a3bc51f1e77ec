/*
 * Builds the "prog" tree that the help and Markdown tests compare against, with a case for each
 * kind of command they tell apart: groups, runnable leaves, a hidden command, a deprecated one and
 * a help topic. Flags are bound to fields of the caller's Vars, and the run callbacks append to
 * its log instead of doing work. The names, texts and defaults here are repeated in the tests'
 * expected output, so a change must be made in both.
 */
#include "lib/cmdline/sample_tree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cmdline::sample {

namespace {

// The returned callback keeps a reference to `v` and a view of `what`, so both must outlive the
// tree; the callers here pass string literals. Running `prog projects get x` logs "RUN prog
// projects get [x]" from the command's own hook.
RunFunc record(Vars& v, std::string_view what) {
  return [&v, what](Command& cmd, const Args& args) -> base::Result<void> {
    v.log.push_back(fmt::format("{} {} [{}]", what, cmd.CommandPath(), fmt::join(args, " ")));
    return {};
  };
}

}  // namespace

// `v` must stay at the same address for as long as the returned tree is used, since callbacks
// refer to it.
Command makeTree(Vars& v) {
  Command root({
      .use = "prog",
      .shortHelp = "Sample program",
      .longHelp = "A sample program for the command framework.",
      .persistentPreRun = record(v, "PRE"),
      .silenceUsage = true,
  });
  FlagSet& global = root.PersistentFlags();
  global.StringVar(v.output, "output", 'o', "text", "set output format");
  global.BoolVar(v.verbose, "verbose", 'v', false, "set verbose output");
  global.BoolVar(v.quiet, "quiet", 'q', false, "set quiet output");
  // A shorthand of 0 means the flag has a long form only, as the help lines for `--timeout` show.
  global.DurationVar(v.timeout, "timeout", 0, std::chrono::seconds(10), "client command timeout");
  global.StringVar(v.host, "host", 'H', "", "management server").hidden = true;

  Command& projects = root.AddCommand({
      .use = "projects",
      .aliases = {"proj"},
      .shortHelp = "Manage projects",
  });
  Command& list = projects.AddCommand({
      .use = "list",
      .aliases = {"ls"},
      .shortHelp = "List projects",
      .args = NoArgs(),
      .run = record(v, "RUN"),
  });
  // These flags are added when the callback runs, not while the tree is built, which gives the
  // tests a command with deferred flags.
  list.DeferFlags([&v](Command& cmd) {
    cmd.Flags().BoolVar(v.includeDeleted, "include-deleted", 0, false, "include deleted projects");
    // The word in back quotes names the value in the help: "--limit count", with the quotes
    // dropped from the text.
    cmd.Flags().IntVar(v.limit, "limit", 'l', 0, "list at most `count` projects");
  });
  projects.AddCommand({
      .use = "get NAME",
      .shortHelp = "Get a project",
      .args = ExactArgs(1),
      .run = record(v, "RUN"),
  });

  Command& services = root.AddCommand({
      .use = "services",
      .aliases = {"svc"},
      .shortHelp = "Manage services",
  });
  Command& deploy = services.AddCommand({
      .use = "deploy NAME",
      .shortHelp = "Deploy a service",
      .example = "  prog services deploy my-service --image registry/image:1.0",
      .args = ExactArgs(1),
      .run = record(v, "RUN"),
      // As if found at run time.
      .completeArgs = [](Command&, const Args& args) -> std::vector<std::string> {
        // Only the first argument has candidates, in line with ExactArgs(1).
        if (!args.empty()) return {};
        return {"cart\tThe shopping cart", "checkout"};
      },
  });
  deploy.Flags().StringVar(v.image, "image", 0, "", "container image to deploy");
  deploy.Flags().MarkRequired("image");
  deploy.Flags().StringSliceVar(v.ports, "port", 'p', {}, "ports to expose");
  services.AddCommand({
      .use = "list",
      .shortHelp = "List services",
      .args = NoArgs(),
      .run = record(v, "RUN"),
  });

  root.AddCommand({
      .use = "secret-tool",
      .shortHelp = "Internal tool",
      .hidden = true,
      .run = record(v, "RUN"),
  });
  root.AddCommand({
      .use = "legacy",
      .shortHelp = "Old way of doing things",
      .deprecated = "use \"services\" instead.",
      .run = record(v, "RUN"),
  });
  // It has no run function and no subcommands, so help lists it under "Additional help topics" and
  // not as an available command.
  root.AddCommand({
      .use = "environment",
      .shortHelp = "Environment variables the program reads",
      .longHelp = "PROG_TOKEN is read first.",
  });
  return root;
}

}  // namespace cmdline::sample
