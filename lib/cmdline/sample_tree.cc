#include "lib/cmdline/sample_tree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cmdline::sample {

namespace {

RunFunc record(Vars& v, std::string_view what) {
  return [&v, what](Command& cmd, const Args& args) -> base::Result<void> {
    v.log.push_back(fmt::format("{} {} [{}]", what, cmd.commandPath(), fmt::join(args, " ")));
    return {};
  };
}

}  // namespace

Command makeTree(Vars& v) {
  Command root({
      .use = "prog",
      .shortHelp = "Sample program",
      .longHelp = "A sample program for the command framework.",
      .persistentPreRun = record(v, "PRE"),
      .silenceUsage = true,
  });
  FlagSet& global = root.persistentFlags();
  global.stringVar(v.output, "output", 'o', "text", "set output format");
  global.boolVar(v.verbose, "verbose", 'v', false, "set verbose output");
  global.boolVar(v.quiet, "quiet", 'q', false, "set quiet output");
  global.durationVar(v.timeout, "timeout", 0, std::chrono::seconds(10), "client command timeout");
  global.stringVar(v.host, "host", 'H', "", "management server").hidden = true;

  Command& projects = root.addCommand({
      .use = "projects",
      .aliases = {"proj"},
      .shortHelp = "Manage projects",
  });
  Command& list = projects.addCommand({
      .use = "list",
      .aliases = {"ls"},
      .shortHelp = "List projects",
      .args = noArgs(),
      .run = record(v, "RUN"),
  });
  list.deferFlags([&v](Command& cmd) {
    cmd.flags().boolVar(v.includeDeleted, "include-deleted", 0, false, "include deleted projects");
    cmd.flags().intVar(v.limit, "limit", 'l', 0, "list at most `count` projects");
  });
  projects.addCommand({
      .use = "get NAME",
      .shortHelp = "Get a project",
      .args = exactArgs(1),
      .run = record(v, "RUN"),
  });

  Command& services = root.addCommand({
      .use = "services",
      .aliases = {"svc"},
      .shortHelp = "Manage services",
  });
  Command& deploy = services.addCommand({
      .use = "deploy NAME",
      .shortHelp = "Deploy a service",
      .example = "  prog services deploy my-service --image registry/image:1.0",
      .args = exactArgs(1),
      .run = record(v, "RUN"),
      // As if found at run time.
      .completeArgs = [](Command&, const Args& args) -> std::vector<std::string> {
        if (!args.empty()) return {};
        return {"cart\tThe shopping cart", "checkout"};
      },
  });
  deploy.flags().stringVar(v.image, "image", 0, "", "container image to deploy");
  deploy.flags().markRequired("image");
  deploy.flags().stringSliceVar(v.ports, "port", 'p', {}, "ports to expose");
  services.addCommand({
      .use = "list",
      .shortHelp = "List services",
      .args = noArgs(),
      .run = record(v, "RUN"),
  });

  root.addCommand({
      .use = "secret-tool",
      .shortHelp = "Internal tool",
      .hidden = true,
      .run = record(v, "RUN"),
  });
  root.addCommand({
      .use = "legacy",
      .shortHelp = "Old way of doing things",
      .deprecated = "use \"services\" instead.",
      .run = record(v, "RUN"),
  });
  root.addCommand({
      .use = "environment",
      .shortHelp = "Environment variables the program reads",
      .longHelp = "PROG_TOKEN is read first.",
  });
  return root;
}

}  // namespace cmdline::sample
