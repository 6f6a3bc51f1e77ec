// How long a program-sized tree takes: building ~200 commands with their
// flags, then running one command line, printing the root's help, and
// generating a completion script. Prints the mean time of each.
#include <chrono>
#include <cstdio>
#include <sstream>

#include "lib/cmdline/command.h"
#include "lib/cmdline/completion.h"

namespace {

using cmdline::Args;
using cmdline::Command;

struct Options {
  std::string output, config, project, region, owner, name;
  bool verbose = false, quiet = false, insecure = false, all = false;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> labels;
  int limit = 0;
};

// 15 groups of 13 commands, each with five flags, declared eagerly or lazily.
Command buildTree(Options& o, bool lazy) {
  Command root({.use = "prog", .shortHelp = "A program of about two hundred commands"});
  cmdline::FlagSet& g = root.persistentFlags();
  g.stringVar(o.output, "output", 'o', "text", "set output format to one of [text,json]");
  g.stringVar(o.config, "config", 0, "~/.prog/config.yaml", "location of config file");
  g.stringVar(o.region, "context", 0, "", "configuration context to use");
  g.boolVar(o.verbose, "verbose", 'v', false, "set verbose output");
  g.boolVar(o.quiet, "quiet", 'q', false, "set quiet output");
  g.boolVar(o.insecure, "insecure", 0, false, "enable to connect using plain text");
  g.durationVar(o.timeout, "timeout", 0, std::chrono::seconds(10), "client command timeout");
  static const char* groups[] = {"auth",   "organizations", "regions",    "projects", "roles",
                                 "config", "docker",        "quickstart", "secrets",  "services",
                                 "stores", "logs",          "routes",     "registry", "local"};
  static const char* verbs[] = {"list",     "get",    "create", "delete", "update",
                                "describe", "apply",  "export", "import", "expose",
                                "pause",    "resume", "restart"};
  auto run = [](Command&, const Args&) { return base::Result<void>{}; };
  auto declare = [&o](Command& c) {
    c.flags().stringVar(o.project, "project", 'p', "", "project to use");
    c.flags().stringVar(o.owner, "owner", 0, "", "owner of the project");
    c.flags().boolVar(o.all, "all-regions", 0, false, "all regions");
    c.flags().stringSliceVar(o.labels, "label", 'l', {}, "labels to set");
    c.flags().intVar(o.limit, "limit", 0, 0, "at most this many");
  };
  for (const char* group : groups) {
    Command& gc = root.addCommand({.use = group, .shortHelp = "Manage things of this kind"});
    for (const char* verb : verbs) {
      Command& c = gc.addCommand({.use = std::string(verb) + " NAME",
                                  .shortHelp = "Do one thing to a thing",
                                  .longHelp = "A longer text that says what this command does.",
                                  .args = cmdline::maximumArgs(1),
                                  .run = run});
      if (lazy) {
        c.deferFlags(declare);
      } else {
        declare(c);
      }
    }
  }
  return root;
}

template <class F>
double meanMicros(int rounds, F f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / rounds;
}

}  // namespace

int main() {
  const Args line = {"services", "list", "-o", "json", "-v", "--project", "p", "--limit=3"};
  constexpr int kRounds = 2000;
  for (bool lazy : {false, true}) {
    double build = meanMicros(kRounds, [&] {
      Options o;
      Command root = buildTree(o, lazy);
    });
    double parse = meanMicros(kRounds, [&] {
      Options o;
      Command root = buildTree(o, lazy);
      std::ostringstream out, err;
      if (!cmdline::execute(root, line, out, err).result) std::abort();
    });
    double help = meanMicros(kRounds, [&] {
      Options o;
      Command root = buildTree(o, lazy);
      std::ostringstream out, err;
      cmdline::execute(root, {"--help"}, out, err);
    });
    std::printf(
        "%s flags: build %.1f us, build + run one line %.1f us, build + root help %.1f us\n",
        lazy ? "lazy " : "eager", build, parse, help);
  }
  Options o;
  Command root = buildTree(o, true);
  double bash = meanMicros(kRounds, [&] {
    std::ostringstream out;
    cmdline::writeBashCompletion(root, out);
  });
  std::printf("bash completion script: %.2f us\n", bash);
}
