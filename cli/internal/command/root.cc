/*
 * Builds the top of the command tree and the objects that a run shares. InitRootCommand binds the
 * global flags to app.flags and adds the built-in commands; when a command runs, preRun first
 * checks the flags and may announce an update. LoadConfig turns flags, environment and stored
 * context into a configuration and writes the host and transport switches back into app.flags,
 * which initClient then reads. The commands hold references to the App, so it must outlive the
 * tree.
 */
#include "cli/internal/command/root.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>

#include "cli/internal/client/client.h"
#include "cli/internal/client/http.h"
#include "cli/internal/command/browser.h"
#include "cli/internal/command/builtins.h"
#include "cli/internal/command/update.h"
#include "cli/internal/command/validate.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/funcs.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/base64/base64.h"
#include "lib/cmdline/completion.h"
#include "lib/cmdline/markdown.h"
#include "lib/strconv/strconv.h"

namespace tovra::command {
namespace {

using cmdline::Args;
using cmdline::Command;

// The text is a fmt format string: {0} is the program name and {1} the page address, while literal
// braces are doubled, so "${{fpath[1]}}" prints as "${fpath[1]}". A single brace added to the
// shell examples would be taken as a placeholder.
std::string completionLongHelp(std::string_view root, const std::string& docsURL) {
  return fmt::format(
      R"(Generate shell completion scripts for {0} commands.

Completion scripts are available for Bash, Zsh, fish and PowerShell. On Linux and macOS the
shell is detected from the environment variable SHELL; on Windows, or to override the
detection, give the shell as an argument.

For more information, see {1}.

### Bash

```
# Load {0} completion in the current session:
source <({0} completion bash)

# Load {0} completion in every session, on Linux:
{0} completion bash > /etc/bash_completion.d/{0}
# on macOS:
{0} completion bash > /usr/local/etc/bash_completion.d/{0}
```

### Zsh

```
# If shell completion is not enabled yet, enable it once:
echo "autoload -U compinit; compinit" >> ~/.zshrc

# Load {0} completion in every session:
{0} completion zsh > "${{fpath[1]}}/_{0}"
# or, if that gives a permission problem:
{0} completion zsh | sudo tee "${{fpath[1]}}/_{0}" > /dev/null

# Then start a new shell.
```

### fish

```
# Load {0} completion in the current session:
{0} completion fish | source

# Load {0} completion in every session:
{0} completion fish > ~/.config/fish/completions/{0}.fish
```

### PowerShell

```
# Load {0} completion in the current session:
{0} completion powershell | Out-String | Invoke-Expression

# Load {0} completion in every session: write the script to a file
{0} completion powershell > {0}.ps1
# and source that file from your PowerShell profile.
```)",
      root, docsURL + "/reference/cli/completion.html");
}

// `root` is used here just to build the help text and is not captured, so a view is enough. The
// run step captures the App by reference.
Command completionCommand(App& app, std::string_view root) {
  Command cmd({
      .use = "completion [bash|zsh|fish|powershell]",
      .shortHelp = "Generate shell completion scripts",
      .longHelp = completionLongHelp(root, util::DocsURL(app.getenv)),
      .args = cmdline::ArbitraryArgs(),
      .run = [&app](Command& c, const Args& args) -> base::Result<void> {
        Shell shell = TRY(chooseShell(app.flags.selectedShell, args, app.getenv("SHELL")));
        // `c` is the completion command itself; the script has to describe the whole tree, so it
        // is written from the root.
        Command& top = c.Root();
        switch (shell) {
          case Shell::Bash:
            // A text set in app.bashCompletion replaces the generated Bash script; the other
            // shells have no such replacement.
            if (app.bashCompletion.empty()) {
              cmdline::WriteBashCompletion(top, c.Out());
            } else {
              c.Out() << app.bashCompletion;
            }
            break;
          case Shell::Zsh:
            cmdline::WriteZshCompletion(top, c.Out());
            break;
          case Shell::Fish:
            cmdline::WriteFishCompletion(top, c.Out());
            break;
          case Shell::PowerShell:
            cmdline::WritePowerShellCompletion(top, c.Out());
            break;
        }
        return {};
      },
      // A shell reads what it writes.
      .notices = cmdline::Notices::Never,
  });
  // The old flag still selects the shell. Its deprecation message goes to the error stream, so it
  // does not end up in a script that is piped into a shell.
  cmd.Flags().StringVar(app.flags.selectedShell, "shell", 0, "", "");
  cmd.Flags().MarkDeprecated(
      "shell",
      "for more information, please visit the change notification page in the documentation.");
  return cmd;
}

Command versionCommand(App& app, std::string_view root) {
  return Command({
      .use = "version",
      .shortHelp = fmt::format("Prints the {} version", root),
      .args = cmdline::ArbitraryArgs(),
      .run = [&app](Command& c, const Args&) -> base::Result<void> {
        // This command needs nothing from the platform, so its use is reported separately, and a
        // failure there does not stop the version from being printed.
        track(app);
        c.Out() << util::ProgramVersion() << "\n";
        return {};
      },
      .notices = cmdline::Notices::EveryRun,
  });
}

// `root` is taken and captured by value because the run step uses it long after InitRootCommand,
// whose local string it comes from, has returned.
Command generateMarkdownDocsCommand(App& app, std::string root) {
  return Command({
      .use = "generate-markdown-docs DIRECTORY",
      .shortHelp = "Write the docs to the given directory",
      .hidden = true,
      .args = cmdline::ExactArgs(1),
      .run = [&app, root](Command& c, const Args& args) -> base::Result<void> {
        const std::string& dir = args[0];
        cmdline::MarkdownOptions options{
            .prepend = {},
            .link =
                [](const std::string& target) {
                  // Links point at the rendered pages: "a.md" loses its last three characters and
                  // becomes "a.html", and a target without the ending just gains ".html".
                  std::string l = target;
                  if (l.ends_with(".md")) l.resize(l.size() - 3);
                  return l + ".html";
                },
        };
        // The pages are written first because the index is made from the list of names this call
        // returns. An error here ends the command before index.md is opened.
        std::vector<std::string> pages = TRY(cmdline::WriteMarkdownTree(c.Root(), dir, options));
        auto now = std::chrono::system_clock::to_time_t(app.now());
        std::string index = markdownIndex(root, util::ProgramVersion(), now, std::move(pages));
        std::string path = dir + "/index.md";
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return base::failf("open {}: {}", path, std::strerror(errno));
        bool ok = std::fwrite(index.data(), 1, index.size(), f) == index.size();
        // fclose may overwrite errno, so the cause of a failed write is kept for the message
        // below.
        int writeErr = errno;
        if (std::fclose(f) != 0 && ok)
          app.io.err << fmt::format("close {}: {}\n", path, std::strerror(errno));
        if (!ok) return base::failf("write {}: {}", path, std::strerror(writeErr));
        return {};
      },
  });
}

Command docsCommand(App& app) {
  return Command({
      .use = "docs",
      .shortHelp = "Opens the Tovra documentation page",
      .args = cmdline::NoArgs(),
      .run = [&app](Command&, const Args&) -> base::Result<void> {
        // Reporting may fail, for instance on an unreadable configuration, and the browser is
        // opened all the same.
        track(app);
        return OpenBrowser(util::DocsURL(app.getenv));
      },
  });
}

// The configuration and cache files that the flags name.
base::Result<std::pair<std::string, std::string>> configPaths(const App& app) {
  const std::string &configFlag = app.flags.config, &cacheFlag = app.flags.cacheFile;
  // Both flags have defaults that are not empty, so an empty value was given explicitly, as with
  // "--config=".
  if (configFlag.empty()) return base::failf("the value of --config must not be empty");
  if (cacheFlag.empty()) return base::failf("the value of --cache-file must not be empty");
  // A leading "~" is replaced here and not left to the shell, which does not expand it in the
  // built-in defaults.
  return std::pair{expandHome(configFlag, app.home), expandHome(cacheFlag, app.home)};
}

// Before every command: the update notice, and the checks of flags that need
// no file. What the command uses is built when it first asks (see App).
base::Result<void> preRun(App& app, Command& cmd, const Args& args) {
  // Runs before the command's own step, and an error returned here keeps that step from running.
  // The order matters: the host is checked while app.flags.host still holds what the command line
  // gave, because LoadConfig later fills an empty one from the context.
  app.beginRun(cmd, args);
  // A flag given wrong is refused even where the files are not needed.
  TRY(configPaths(app));
  if (!app.flags.host.empty()) TRY(ValidateHostFlag(app.flags.host));
  // Where the files cannot be read there is no notice, and the command fails
  // on them only if it needs them.
  if (cmd.notices != cmdline::Notices::Never)
    if (auto conf = app.conf()) checkVersionUpdate(app, **conf, util::ProgramVersion(), cmd);
  return {};
}

// Go's filepath.Clean of a joined path: no empty, "." or resolvable ".." elements.
std::string cleanPath(std::string_view path) {
  // A leading slash is remembered separately, since splitting yields an empty first element that
  // is dropped like any other.
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size(), so the piece after the last slash is handled too, even when it
  // is empty. After that piece i is size + 1 and the loop ends. The parts are views into `path`,
  // which stays valid until they are joined.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the element before it: "/home/u/../a" gives home, a. With nothing to remove,
      // an absolute path drops it, as there is nothing above "/", while a relative one keeps it,
      // so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes "."; an absolute one keeps its "/".
  return out.empty() ? "." : out;
}

}  // namespace

// A path without a leading "~" is returned exactly as given, not even cleaned: "conf/./x.yaml"
// keeps its "./". The "~user" form is not looked up: with home "/home/u", "~x/y" becomes
// "/home/u/x/y".
std::string expandHome(std::string_view path, std::string_view home) {
  if (!path.starts_with("~")) return std::string(path);
  std::string joined(home);
  std::string_view rest = path.substr(1);
  // A slash is added even if `rest` starts with one; "/home/u//.tovra" is put right by cleanPath.
  // With an empty home none is added, so "~/.tovra" becomes "/.tovra".
  if (!joined.empty() && !rest.empty()) joined += '/';
  joined += rest;
  return joined.empty() ? "" : cleanPath(joined);
}

std::string tokenHash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // The digest is raw bytes and may contain zeros, so its length is passed explicitly: 32 bytes,
  // which encode to 44 characters.
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The steps depend on each other: the paths and the context are settled first, then the file is
// loaded, then the token's context is brought up to date, and only then are settings read from it.
// An error in any of the earlier steps leaves app.flags untouched.
base::Result<std::unique_ptr<config::Config>> LoadConfig(App& app) {
  auto [configPath, cachePath] = TRY(configPaths(app));
  std::string token = app.getenv("TOVRA_TOKEN");
  // A token in the environment has a context of its own, "from-env", and takes precedence over
  // --context, so it does not disturb the contexts the user has named.
  std::string override = !token.empty() ? "from-env" : app.flags.context;

  // Both functions refer to the App and look up its clock and environment when called, so the App
  // must outlive the configuration.
  config::Options options{
      .now = [&app] { return app.now(); },
      .getenv = [&app](const std::string& name) { return app.getenv(name); },
  };
  auto conf = std::make_unique<config::Config>(
      TRY(config::Config::New(configPath, cachePath, override, std::move(options))));

  if (!token.empty()) {
    std::string hash = tokenHash(token);
    // The hash tells whether the context was stored under this same token. If so, its settings,
    // such as the project, are kept; if not, they belong to another token and are dropped.
    if (hash != conf->GetRefreshTokenHash()) {
      // Deleting comes first: the new hash has to be stored in the emptied context, or it would be
      // deleted along with the old settings.
      TRY(conf->DeleteCurrentContext());
      TRY(conf->SetRefreshTokenHash(hash));
    }
  }

  GlobalFlags& f = app.flags;
  // The context's host and its two transport switches belong together, so a host given by flag
  // ignores all three. Otherwise the switches can only be turned on here: --insecure on the
  // command line stays in force even if the context does not ask for it.
  if (f.host.empty()) {
    std::string host = conf->GetConfig("api-server-host");
    f.host = host.empty() ? util::ManagementEndpoint(app.getenv) : host;
    if (conf->GetConfig("api-server-insecure") == "true") f.insecure = true;
    if (conf->GetConfig("api-server-use-grpc-web") == "true") f.useGrpcWeb = true;
  }
  return conf;
}

std::string calledAsPath(const Command& cmd) {
  std::vector<const Command*> path;
  // Collects the commands from the innermost up to the root, so for "tovra svc list" the order is
  // list, svc, tovra.
  for (const Command* c = &cmd; c; c = c->Parent()) path.push_back(c);
  std::string out;
  // Walks backwards and skips the last entry, the root: with three entries i takes the values 1
  // and 0, giving " svc list". For the root alone the result is empty.
  for (size_t i = path.size() - 1; i-- > 0;) out += " " + path[i]->CalledAs();
  return out;
}

Args maskSecretArgs(const Command& cmd, Args args) {
  // Commands that declare no secrets have no such function, and calling an unset one would throw.
  if (!cmd.secretArg) return args;
  for (size_t i = 0; i < args.size(); i++)
    if (cmd.secretArg(args, i)) args[i] = "***";
  return args;
}

std::string actualArgs(const Command& cmd, const Args& args) {
  Args shown = maskSecretArgs(cmd, args);
  // The blank after the path is written even when there are no arguments, so the result is then "
  // svc list ". Flags are not part of the text.
  return fmt::format("{} {}", calledAsPath(cmd), fmt::join(shown, " "));
}

// `conf` may be null, so that there is a printer to report with even when the configuration could
// not be loaded; the project then comes from the environment or stays empty.
std::unique_ptr<printer::Printer> initPrinter(App& app, const config::Config* conf) {
  std::string project = app.getenv("TOVRA_PROJECT");
  if (project.empty() && conf) project = conf->GetConfig("project");
  printer::Options options{.now = app.now,
                           .colour = printer::colourWanted(app.getenv, app.io.stdoutTTY)};
  return printer::Printer::New(app.flags.output, std::move(project), app.flags.verbose,
                               app.flags.quiet, app.io.out, app.io.err, std::move(options));
}

base::Result<std::unique_ptr<client::Client>> initClient(App& app, const std::string& rootName,
                                                         const std::string& commandPath,
                                                         const std::string& shownArgs,
                                                         const std::string& version,
                                                         config::Config& conf) {
  // The host and switches are read from app.flags, so LoadConfig must have completed them before
  // this call; passing the `conf` it returned ensures that.
  const GlobalFlags& f = app.flags;
  return client::Client::New(f.host, f.insecure, f.useGrpcWeb, f.timeout, conf, rootName, f.debug,
                             version, commandPath, shownArgs,
                             client::Options{.errOut = app.io.err, .out = app.io.out});
}

void track(App& app) {
  if (auto client = app.managementClient()) (void)(*client)->Track();
}

void markHidden(Command& cmd, std::string_view flag) {
  if (!cmd.PersistentFlags().MarkHidden(flag)) {
    // A string_view need not end in a zero byte, so its length is given to the format.
    std::fprintf(stderr, "unable to hide flag %.*s\n", int(flag.size()), flag.data());
    std::abort();
  }
}

Command InitRootCommand(App& app, std::string use, std::string shortHelp, std::string longHelp) {
  Command root({
      .use = std::move(use),
      .shortHelp = std::move(shortHelp),
      .longHelp = std::move(longHelp),
      .persistentPreRun = [&app](Command& cmd, const Args& args) { return preRun(app, cmd, args); },
      .silenceUsage = true,
  });
  // `use` has been moved from by now, so the name is read back from the command.
  std::string rootName(root.Name());
  GlobalFlags& g = app.flags;
  cmdline::FlagSet& f = root.PersistentFlags();
  // Each flag is bound to a field of app.flags, and parsing writes there. The flags are
  // persistent, so subcommands accept them as well.
  f.StringVar(g.host, "host", 'H', "", "hostname[:port] of the Tovra management server");
  f.BoolVar(g.insecure, "insecure", 0, false, "enable to connect using plain text");
  f.BoolVar(g.useGrpcWeb, "use-grpc-web", 0, false,
            "use grpc-web when talking to Tovra APIs. This is useful when behind corporate "
            "firewalls that decrypt traffic but don't support HTTP/2.");
  f.DurationVar(g.timeout, "timeout", 0, std::chrono::seconds(10), "client command timeout");
  f.StringVar(g.config, "config", 0, "~/.tovra/config.yaml", "location of config file");
  f.StringVar(g.cacheFile, "cache-file", 0, "~/.tovra/cache.yaml", "location of cache file");
  f.StringVar(g.output, "output", 'o', "text",
              "set output format to one of [text,json,go-template=]");
  f.StringVar(g.context, "context", 0, "", "configuration context to use");
  f.BoolVar(g.verbose, "verbose", 'v', false, "set verbose output");
  f.BoolVar(g.debug, "debug", 0, false, "enable debug logging");
  f.BoolVar(g.quiet, "quiet", 'q', false,
            "set quiet output (helpful when used as part of a script)");
  f.BoolVar(g.DisablePrompt, "disable-prompt", 0, false,
            "Disable all interactive prompts when running tovra commands. If input is required, "
            "defaults will be used, or an error will be raised.\nThis is equivalent to setting the "
            "environment variable TOVRA_DISABLE_PROMPTS to true.");
  // Hidden flags still work and are just left out of the help. They must be defined above, because
  // markHidden aborts on an unknown name.
  markHidden(root, "host");
  markHidden(root, "insecure");
  markHidden(root, "debug");

  root.AddCommand(completionCommand(app, rootName));
  root.AddCommand(versionCommand(app, rootName));
  root.AddCommand(generateMarkdownDocsCommand(app, rootName));
  root.AddCommand(docsCommand(app));
  return root;
}

}  // namespace tovra::command
