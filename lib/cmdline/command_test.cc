/*
 * Runs command lines through `Execute` on small in-memory trees and compares the returned outcome,
 * the text on both streams and a log that the hooks and run functions append to. That log is how
 * the tests see which steps ran, in what order and with which arguments. One fixture makes a
 * single run on the shared sample tree, the other builds its own tree and can be called
 * repeatedly. Flags and lambdas in these trees write into members of the fixture that owns them,
 * so a fixture has to stay where it was built. Runs on one fixture share its tree, flag values,
 * log and streams, so a test that runs twice clears the log or builds a second fixture.
 */
#include "lib/cmdline/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/cmdline/sample_tree.h"

namespace cmdline {
namespace {

using Log = std::vector<std::string>;

// The sample tree run once on a command line.
struct Line {
  // Comes before `root` because members are built in declaration order and `makeTree` binds the
  // tree to this object. The run then writes flag values and log entries into it, so it must also
  // outlive the tree.
  sample::Vars v;
  Command root = sample::makeTree(v);
  std::ostringstream out, err;
  // Its `command` points into `root`, or at `root` itself when no command was found, so it is
  // valid only as long as this fixture.
  Outcome outcome;

  explicit Line(const Args& args) { outcome = Execute(root, args, out, err); }
  // Walks down from the root by primary name, not alias; an empty path gives the root. A name that
  // matches nothing is passed over and the walk stays at the node reached so far, so a misspelt
  // path yields an ancestor instead of failing. Reassigning `c` inside the inner loop is harmless,
  // because the range-for has already bound the list it iterates.
  Command& at(const Args& path) {
    Command* c = &root;
    for (const std::string& name : path)
      for (const auto& sub : c->Commands())
        if (sub->Name() == name) c = sub.get();
    return *c;
  }
};

// The log holds the command path with primary names, so `proj ls` has to appear as `prog projects
// list`. Flags may stand before, between or after the command words, and their values must not be
// taken for commands.
TEST(Execute, FindsTheCommandByNameOrAliasAroundFlags) {
  struct Case {
    Args args;
    Log want;
  };
  // In `--timeout 5s svc deploy web --image=i` the search has to skip `5s` as the value of a flag,
  // then descend through `svc` and `deploy`, leaving `web` as the only argument. In `svc -v
  // deploy` the flag takes no value, so the next word is still a command. After `--`, `-x` is an
  // argument rather than a flag.
  const Case cases[] = {
      {{"projects", "list"}, {"PRE prog projects list []", "RUN prog projects list []"}},
      {{"proj", "ls", "-o", "json"}, {"PRE prog projects list []", "RUN prog projects list []"}},
      {{"-o", "json", "projects", "list"},
       {"PRE prog projects list []", "RUN prog projects list []"}},
      {{"--timeout", "5s", "svc", "deploy", "web", "--image=i"},
       {"PRE prog services deploy [web]", "RUN prog services deploy [web]"}},
      {{"svc", "-v", "deploy", "--image", "i", "web", "-p", "80,443"},
       {"PRE prog services deploy [web]", "RUN prog services deploy [web]"}},
      {{"projects", "get", "a b"}, {"PRE prog projects get [a b]", "RUN prog projects get [a b]"}},
      {{"projects", "get", "--", "-x"},
       {"PRE prog projects get [-x]", "RUN prog projects get [-x]"}},
      {{"secret-tool"}, {"PRE prog secret-tool []", "RUN prog secret-tool []"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Line r(c.args);
    ASSERT_TRUE(r.outcome.result) << r.err.str();
    EXPECT_EQ(r.v.log, c.want);
    EXPECT_EQ(r.err.str(), "");
  }
}

TEST(Execute, RecordsTheWordsAsTypedAndTheFlagsGiven) {
  Line r({"proj", "ls", "-o", "json", "--limit=3"});
  ASSERT_TRUE(r.outcome.result);
  Command& list = r.at({"projects", "list"});
  // Compares addresses: the outcome refers to the node in the tree, not to a copy of it.
  EXPECT_EQ(r.outcome.command, &list);
  EXPECT_EQ(r.root.CalledAs(), "prog");
  // Each node on the path keeps its own typed word, so the group remembers `proj` while its child
  // remembers `ls`.
  EXPECT_EQ(list.Parent()->CalledAs(), "proj");
  EXPECT_EQ(list.CalledAs(), "ls");
  EXPECT_EQ(r.v.output, "json");
  EXPECT_EQ(r.v.limit, 3);
  // Own flags first, then the inherited persistent ones.
  EXPECT_TRUE(list.Changed("output"));
  EXPECT_TRUE(list.Changed("limit"));
  EXPECT_FALSE(list.Changed("verbose"));
  // Pointer equality shows that an inherited flag is the ancestor's own `Flag` object, so a value
  // set through the child is seen at the root as well.
  EXPECT_EQ(list.LookupFlag("output"), r.root.PersistentFlags().Lookup("output"));
  EXPECT_EQ(list.LookupFlag("nope"), nullptr);
  // Lookup goes from a command up to its ancestors, never down: `limit` belongs to `list` and the
  // root does not see it.
  EXPECT_EQ(r.root.LookupFlag("limit"), nullptr);
}

// A tree of our own for checks the sample does not have.
struct Tiny {
  Log log;
  std::string a, b, own, shared;
  Command root;
  std::ostringstream out, err;

  // The lambdas capture `this`, and the flags are bound to the string members, so a Tiny must not
  // be copied or moved once built. The root is assigned first and the children are added
  // afterwards, to the node that stays.
  Tiny() {
    root = Command(
        {.use = "tool",
         .persistentPreRun = [this](Command& cmd, const Args& args) -> base::Result<void> {
           log.push_back("pre " + std::string(cmd.Name()) + " " + std::to_string(args.size()));
           // The hook sits on the root and fails by command name, so one tree serves both the
           // passing and the failing case.
           if (cmd.Name() == "prefail") return base::failf("pre-run failed");
           return {};
         }});
    root.PersistentFlags().StringVar(shared, "shared", 's', "", "inherited");
    auto run = [this](Command& cmd, const Args&) -> base::Result<void> {
      log.push_back("run " + std::string(cmd.Name()));
      if (cmd.Name() == "fail") return base::failf("boom");
      return {};
    };
    root.AddCommand({.use = "none", .args = NoArgs(), .run = run});
    root.AddCommand({.use = "exact", .args = ExactArgs(1), .run = run});
    root.AddCommand({.use = "min", .args = MinimumArgs(1), .run = run});
    root.AddCommand({.use = "max", .args = MaximumArgs(1), .run = run});
    root.AddCommand({.use = "range", .args = RangeArgs(1, 2), .run = run});
    root.AddCommand({.use = "fail", .run = run});
    root.AddCommand({.use = "prefail", .run = run});
    root.AddCommand({.use = "deploy", .aliases = {"up"}, .run = run});
    Command& req = root.AddCommand({.use = "req", .run = run});
    // `bravo` is declared before `alpha` on purpose for the checks: the error for missing flags
    // names `alpha` first, so its order does not follow the declarations.
    req.Flags().StringVar(b, "bravo", 0, "", "b").required = true;
    req.Flags().StringVar(a, "alpha", 0, "", "a").required = true;
    // Has the name of the root's persistent flag but no shorthand. Within `req` it replaces the
    // inherited flag completely, so `-s` is unknown there too.
    req.Flags().StringVar(own, "shared", 0, "", "shadows the inherited one");
  }
  Outcome operator()(const Args& args) { return Execute(root, args, out, err); }
};

TEST(Execute, ArgumentCountChecks) {
  struct Case {
    Args args;
    const char* want;  // empty: accepted
  };
  // The bounds are inclusive: `RangeArgs(1, 2)` takes two arguments and refuses none or three.
  // `fail` has no check and no subcommands, so both of its arguments are accepted and the error
  // comes from its run function.
  const Case cases[] = {
      {{"none"}, ""},
      {{"none", "x"}, "unknown command \"x\" for \"tool none\""},
      {{"exact", "a"}, ""},
      {{"exact", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"exact"}, "accepts 1 arg(s), received 0"},
      {{"min"}, "requires at least 1 arg(s), only received 0"},
      {{"min", "a", "b", "c"}, ""},
      {{"max", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"max"}, ""},
      {{"range", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"range"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"range", "a", "b"}, ""},
      {{"fail", "any", "thing"}, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Tiny t;
    Outcome o = t(c.args);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(o.result) << t.err.str();
      // For `min a b c` the log must be `pre min 3` and then `run min`: the count passed to the
      // hook leaves out the command's own name.
      EXPECT_EQ(t.log, (Log{"pre " + c.args[0] + " " + std::to_string(c.args.size() - 1),
                            "run " + c.args[0]}));
      continue;
    }
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().text(), c.want);
    EXPECT_EQ(o.command->Name(), c.args[0]);
    // The usage follows the error unless the program silences it.
    EXPECT_EQ(t.err.str(), fmt::format("Error: {}\n{}\n", c.want, o.command->UsageText()));
  }
}

TEST(Execute, PreRunFailureStopsTheCommand) {
  Tiny t;
  t.root.silenceUsage = true;
  Outcome o = t({"prefail"});
  ASSERT_FALSE(o.result);
  // Only the hook's entry is there; a `run prefail` entry would mean that the command ran despite
  // the error.
  EXPECT_EQ(t.log, Log{"pre prefail 0"});
  EXPECT_EQ(t.err.str(), "Error: pre-run failed\n");
}

TEST(Execute, TheErrorLineCannotDriveTheTerminal) {
  // An error may carry a server's text: its line breaks and tabs stay.
  Command root({.use = "tool", .run = [](Command&, const Args&) -> base::Result<void> {
                  // The text holds an escape sequence that sets a terminal's title, one that
                  // clears the screen, and a lone control byte above the ASCII range. Each control
                  // byte must come out as visible characters, while the tab and the line break
                  // pass through unchanged.
                  return base::failf("refused: \x1b]0;owned\a\x1b[2J\tsee\nbelow\x9b");
                }});
  root.silenceUsage = true;
  std::ostringstream out, err;
  ASSERT_FALSE(Execute(root, {}, out, err).result);
  EXPECT_EQ(err.str(), "Error: refused: \\x1b]0;owned\\a\\x1b[2J\tsee\nbelow\\x9b\n");
}

TEST(Execute, OwnPreRunComesAfterTheInheritedOneAndTheRequiredFlags) {
  Tiny t;
  t.root.silenceUsage = true;
  // The child is looked up so that a hook can be attached after the tree is built. Children are
  // held by `unique_ptr`, so the pointer stays valid even if a run adds the `help` command to the
  // same list.
  Command* req = nullptr;
  for (auto& c : t.root.Commands())
    if (c->Name() == "req") req = c.get();
  ASSERT_NE(req, nullptr);
  req->preRun = [&t](Command& cmd, const Args& args) -> base::Result<void> {
    t.log.push_back("own " + std::string(cmd.Name()) + " " + std::to_string(args.size()));
    if (!args.empty() && args[0] == "bad") return base::failf("bad argument");
    return {};
  };
  // A missing flag is refused before the command's own check runs.
  EXPECT_EQ(t({"req"}).result.error().text(), "required flag(s) \"alpha\", \"bravo\" not set");
  EXPECT_EQ(t.log, (Log{"pre req 0"}));

  t.log.clear();
  EXPECT_EQ(t({"req", "bad", "--alpha=1", "--bravo=2"}).result.error().text(), "bad argument");
  // Both hooks saw the one argument, and the failing own hook kept the run function from being
  // called.
  EXPECT_EQ(t.log, (Log{"pre req 1", "own req 1"}));

  t.log.clear();
  ASSERT_TRUE(t({"req", "--alpha=1", "--bravo=2"}).result);
  EXPECT_EQ(t.log, (Log{"pre req 0", "own req 0", "run req"}));
}

TEST(Execute, SilentErrorsPrintNothing) {
  std::ostringstream out, err;
  Command root({.use = "tool", .silenceUsage = true});
  root.AddCommand({.use = "ask", .run = [](Command& cmd, const Args&) -> base::Result<void> {
                     cmd.Out() << "Prompt failed: no\n";
                     // The detail is attached to the inner error and then wrapped, so `Execute`
                     // has to find it through the wrapping. The caller still gets the full text,
                     // `asking: no`.
                     return base::fail(
                         base::wrap("asking", base::Error::withDetail("no", SilentError{})));
                   }});
  Outcome o = Execute(root, {"ask"}, out, err);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "asking: no");
  EXPECT_EQ(out.str(), "Prompt failed: no\n");
  EXPECT_EQ(err.str(), "");
}

TEST(Execute, RequiredFlagsAndShadowedPersistentFlags) {
  Tiny t;
  t.root.silenceUsage = true;
  Outcome o = t({"req", "--shared", "x"});
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text(), "required flag(s) \"alpha\", \"bravo\" not set");
  // Flags are parsed before the required ones are checked, so the value is stored although the run
  // fails. It goes to the own flag and leaves the inherited variable empty.
  EXPECT_EQ(t.own, "x");
  EXPECT_EQ(t.shared, "");
  // The pre-run step has run already: the check comes right before the command.
  EXPECT_EQ(t.log, Log{"pre req 0"});

  Tiny u;
  ASSERT_TRUE(u({"req", "--alpha", "1", "--bravo=2"}).result) << u.err.str();
  // The own flag hides the inherited one, shorthand included.
  EXPECT_EQ(u({"req", "-s", "y"}).result.error().text(), "unknown shorthand flag: 's' in -s");
}

TEST(Execute, UnknownCommandsSuggestNearMisses) {
  struct Case {
    Args args;
    std::string want;
  };
  // `pro` is a prefix of `projects`, `servics` lacks one letter of `services`, and `PROJECTZ`
  // differs by one letter once case is ignored. `zzz` is near nothing, so its message has no
  // suggestion part.
  const Case cases[] = {
      {{"pro"}, "unknown command \"pro\" for \"prog\"\n\nDid you mean this?\n\tprojects\n"},
      {{"-v", "servics", "list"},
       "unknown command \"servics\" for \"prog\"\n\nDid you mean this?\n\tservices\n"},
      {{"PROJECTZ"},
       "unknown command \"PROJECTZ\" for \"prog\"\n\nDid you mean this?\n\tprojects\n"},
      {{"zzz"}, "unknown command \"zzz\" for \"prog\""},
      // Hidden and deprecated commands are never suggested.
      {{"legacyy"}, "unknown command \"legacyy\" for \"prog\""},
      // After "--" a word is an argument, which a group cannot take.
      {{"--", "zzz"}, "unknown command \"zzz\" for \"prog\""},
      {{"-v", "--", "projects"},
       "unknown command \"projects\" for \"prog\"\n\nDid you mean this?\n\tprojects\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Line r(c.args);
    ASSERT_FALSE(r.outcome.result);
    EXPECT_EQ(r.outcome.result.error().text(), c.want);
    EXPECT_EQ(r.outcome.command, &r.root);
    // A message with suggestions already ends in a line break, so the one added here leaves a
    // blank line before the hint; without suggestions the hint follows directly.
    EXPECT_EQ(r.err.str(), "Error: " + c.want + "\nRun 'prog --help' for usage.\n");
    EXPECT_TRUE(r.v.log.empty());
  }
  // Below the root, a group without a run function rejects stray words too.
  Line r({"projects", "lisst"});
  EXPECT_EQ(
      r.err.str(),
      "Error: unknown command \"lisst\" for \"prog projects\"\n\nDid you mean this?\n\tlist\n\n"
      "Run 'prog projects --help' for usage.\n");
  EXPECT_EQ(r.outcome.command, &r.at({"projects"}));
  // A prefix of an alias counts.
  Tiny t;
  // The alias `up` matches, but the suggestion shows the command's primary name.
  EXPECT_EQ(t({"u"}).result.error().text(),
            "unknown command \"u\" for \"tool\"\n\nDid you mean this?\n\tdeploy\n");
}

TEST(Execute, HelpNeverRunsThePreRunStepUnlessAsked) {
  struct Case {
    Args args;
    Args helpOf;  // the command whose help is printed
    bool preRun;  // the `help` command is a command like any other
  };
  // A group without a run function and a plain help topic print their help as if asked to.
  // `--help` also wins over other arguments and flags on the line. Only the `help` command passes
  // through the pre-run hook, since it has a run function of its own.
  const Case cases[] = {
      {{}, {}, false},
      {{"--help"}, {}, false},
      {{"projects"}, {"projects"}, false},
      {{"svc", "deploy", "-h"}, {"services", "deploy"}, false},
      {{"svc", "deploy", "x", "--help", "--image", "i"}, {"services", "deploy"}, false},
      {{"environment"}, {"environment"}, false},
      {{"help"}, {}, true},
      {{"help", "svc", "deploy"}, {"services", "deploy"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Line r(c.args);
    ASSERT_TRUE(r.outcome.result) << r.err.str();
    EXPECT_EQ(r.out.str(), r.at(c.helpOf).HelpText());
    EXPECT_EQ(r.err.str(), "");
    EXPECT_EQ(r.v.log.empty(), !c.preRun) << fmt::format("{}", fmt::join(r.v.log, "; "));
  }
  Line r({"help", "svc", "deploy"});
  // The hook receives the topic words as typed; the alias `svc` is not replaced by `services`.
  EXPECT_EQ(r.v.log, Log{"PRE prog help [svc deploy]"});
}

TEST(Execute, UsageHookRunsBeforeEveryHelpAndUsageText) {
  struct Case {
    Args args;
    bool hookFails;
    std::string wantError;  // empty: the help is printed
  };
  const Case cases[] = {
      {{"projects", "list", "--help"}, false, ""},
      {{"help", "projects", "list"}, false, ""},
      {{"projects", "list", "--help"}, true, "no configuration"},
      {{"help", "projects", "list"}, true, "no configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), c.hookFails));
    sample::Vars v;
    Command root = sample::makeTree(v);
    int calls = 0;
    Command* list = nullptr;
    for (const auto& sub : root.Commands())
      if (sub->Name() == "projects")
        for (const auto& leaf : sub->Commands())
          if (leaf->Name() == "list") list = leaf.get();
    ASSERT_NE(list, nullptr);
    // The hook changes the node in place and the change outlasts the run, so the `HelpText` call
    // made later for comparison sees the same short help that was printed.
    list->beforeUsage = [&](Command& self) -> base::Result<void> {
      ++calls;
      if (c.hookFails) return base::failf("no configuration");
      self.shortHelp = "shown after the hook";
      return {};
    };
    std::ostringstream out, err;
    Outcome o = Execute(root, c.args, out, err);
    EXPECT_EQ(calls, 1);
    if (c.wantError.empty()) {
      ASSERT_TRUE(o.result) << err.str();
      EXPECT_EQ(out.str(), list->HelpText());
    } else {
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error().text(), c.wantError);
      // A failing hook must stop the request before any part of the help is written.
      EXPECT_EQ(out.str(), "");
    }
  }
  // After a failed command the usage text is printed whatever the hook says.
  sample::Vars v;
  Command root = sample::makeTree(v);
  // The usage text is printed after an error only when this is off, and without that the hook
  // would have no reason to run here.
  root.silenceUsage = false;
  int calls = 0;
  root.beforeUsage = [&](Command&) -> base::Result<void> {
    ++calls;
    return base::failf("no configuration");
  };
  std::ostringstream out, err;
  Outcome o = Execute(root, {"--nope"}, out, err);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(calls, 1);
  // Searches instead of comparing the whole stream, because the error line stands there as well.
  EXPECT_NE(err.str().find(root.UsageText()), std::string::npos) << err.str();
}

TEST(Execute, HelpForAnUnknownTopic) {
  Line r({"help", "nothing", "here"});
  // An unknown topic is not an error: the run succeeds, and the notice with the root's usage goes
  // to the error stream, leaving the output stream empty.
  ASSERT_TRUE(r.outcome.result);
  EXPECT_EQ(r.out.str(), "");
  EXPECT_EQ(r.err.str(), "Unknown help topic [`nothing` `here`]\n" + r.root.UsageText());
}

TEST(Execute, DeprecatedCommandRunsWithANotice) {
  Line r({"legacy"});
  ASSERT_TRUE(r.outcome.result);
  EXPECT_EQ(r.err.str(), "Command \"legacy\" is deprecated, use \"services\" instead.\n");
  // Looks at the last entry only, as the pre-run hook has logged before it.
  EXPECT_EQ(r.v.log.back(), "RUN prog legacy []");
}

TEST(Execute, FlagErrorsNameTheCommand) {
  Line r({"projects", "list", "--nope"});
  ASSERT_FALSE(r.outcome.result);
  EXPECT_EQ(r.outcome.command, &r.at({"projects", "list"}));
  EXPECT_EQ(r.err.str(), "Error: unknown flag: --nope\n");
  // A flag of the root that is not persistent is unknown below it.
  Tiny t;
  t.root.Flags().StringVar(t.a, "root-only", 0, "", "");
  // The search for the command uses the root's flags to know that `x` is a value, and so reaches
  // `none`. Parsing then uses the flags `none` can see, where this one is missing.
  EXPECT_EQ(t({"--root-only", "x", "none"}).result.error().text(), "unknown flag: --root-only");
}

TEST(Execute, FlagsAreDeclaredOnlyForTheCommandsThatNeedThem) {
  std::vector<std::string> declared;
  bool x = false;
  Command root({.use = "tool"});
  auto lazy = [&](std::string name) {
    Command& c = root.AddCommand(
        {.use = name, .run = [](Command&, const Args&) { return base::Result<void>{}; }});
    // `name` is captured by value because the definer runs long after `lazy` has returned;
    // `declared` and `x` live to the end of the test, so references are enough.
    c.DeferFlags([&declared, &x, name](Command& cmd) {
      declared.push_back(name);
      cmd.Flags().BoolVar(x, "x-" + name, 0, false, "");
    });
  };
  lazy("one");
  lazy("two");
  root.DeferFlags([&](Command&) { declared.push_back("root"); });
  std::ostringstream out, err;
  ASSERT_TRUE(Execute(root, {"--help"}, out, err).result);
  EXPECT_EQ(declared, (Log{"root"}));
  ASSERT_TRUE(Execute(root, {"two", "--x-two"}, out, err).result) << err.str();
  // The second run adds only `two`: the root's flags are not declared again, and `one` stays
  // untouched because no run went through it.
  EXPECT_EQ(declared, (Log{"root", "two"}));
  EXPECT_TRUE(x);
}

TEST(Execute, SubcommandsAreAddedOnlyForTheGroupsThatNeedThem) {
  std::vector<std::string> built;
  auto ok = [](Command&, const Args&) { return base::Result<void>{}; };
  Command root({.use = "tool"});
  for (std::string group : {"things", "others"}) {
    Command& g = root.AddCommand({.use = group, .shortHelp = "Manage " + group});
    // Captures `group` and `ok` by value, since the loop variable is gone when the group is first
    // needed. The inner `g` is the node handed in at that time, so nothing depends on the outer
    // reference.
    g.DeferCommands([&built, group, ok](Command& g) {
      built.push_back(group);
      g.AddCommand({.use = "list", .shortHelp = "List " + group, .run = ok});
    });
  }
  std::ostringstream out, err;
  // The root's help lists the groups without building what is below them.
  ASSERT_TRUE(Execute(root, {"--help"}, out, err).result);
  EXPECT_NE(out.str().find("  things      Manage things\n"), std::string::npos) << out.str();
  EXPECT_EQ(built, Log{});
  ASSERT_TRUE(Execute(root, {"others", "list"}, out, err).result) << err.str();
  EXPECT_EQ(built, (Log{"others"}));
  // A group's own help lists what it builds; a second use builds nothing.
  out.str("");
  ASSERT_TRUE(Execute(root, {"things", "--help"}, out, err).result);
  EXPECT_NE(out.str().find("  list        List things\n"), std::string::npos) << out.str();
  ASSERT_TRUE(Execute(root, {"things", "list"}, out, err).result);
  // Each group appears once although `things` was used in two runs, in the order of first use and
  // not of declaration.
  EXPECT_EQ(built, (Log{"others", "things"}));
  // Index 0 is `things`, the first one added. A size of one shows that the second use did not
  // append another `list`.
  EXPECT_EQ(root.Commands()[0]->Commands().size(), 1u);
}

TEST(Execute, StreamsBelongToTheRun) {
  std::ostringstream out, err;
  Command root({.use = "tool", .run = [](Command& cmd, const Args&) -> base::Result<void> {
                  cmd.Out() << "to out";
                  cmd.Err() << "to err";
                  return {};
                }});
  ASSERT_TRUE(Execute(root, {}, out, err).result);
  EXPECT_EQ(out.str(), "to out");
  EXPECT_EQ(err.str(), "to err");
  // The tree outlives the run, so its nodes must not keep pointing at the caller's streams; a
  // write now goes to a null stream and is dropped.
  root.Out() << "nowhere";  // outside a run the streams are gone
  EXPECT_EQ(out.str(), "to out");
}

}  // namespace
}  // namespace cmdline
