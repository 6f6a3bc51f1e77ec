// `auth container-registry`: the credential helper through which container
// engines log in to the platform's registries. The helper is a small script
// that runs `credentials`; `configure` installs it when needed and names it
// for every registry host in the engine's client configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/auth/auth.h"
#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/regions/region.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/http.h"
#include "cli/internal/client/users.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/config/config.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/dockerconfig/dockerconfig.h"
#include "lib/process/process.h"
#include "lib/term/prompts.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;

// Lets a container engine get registry passwords from this program. Configuring checks both engine
// releases, fetches the regions and derives the registry hosts from them, replaces a helper that
// is not current, and only then edits the engine's configuration. From then on the engine runs the
// installed script, which comes back into the credentials command, and that prints a token as
// JSON. The two names belong together: the configuration holds the short one, and the engine puts
// `docker-credential-` before it to find the program, so they must change together.
constexpr std::string_view kHelperName = "tovra";
constexpr std::string_view tovraDockerCredentialHelper = "docker-credential-tovra";
// Compared by number, so it equals `v18.03.0` and lets `v18.09.1` pass. The text itself is also
// shown to the user when an engine is refused.
constexpr std::string_view kMinimumEngineVersion = "v18.3.0";
// The engine runs the helper with its action word; the script hands it on as one argument.
constexpr std::string_view nixHelper =
    "#!/usr/bin/env sh\n"
    "\n"
    "tovra auth container-registry credentials \"$*\"\n";

std::string_view getHelperScript() { return nixHelper; }

// Command output ends in a line feed that would spoil comparisons and messages. At most one is
// taken off; an empty text comes back as it is.
std::string withoutOneLineFeed(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  return s;
}

// The standard output of `program` (looked up on the search path) run with
// `args`; what it says on standard error reaches the user.
base::Result<std::string> outputOf(const std::string& program,
                                   const std::vector<std::string>& args) {
  return process::Capture({.program = program, .args = args, .stderrTo = process::Output::inherit});
}

struct EngineVersions {
  std::string client, server;
};

// The client is asked first, so a missing `docker` program is reported as a client failure and the
// server query is not tried.
base::Result<EngineVersions> getDockerVersion() {
  auto client = outputOf("docker", {"version", "--format", "{{.Client.Version}}"});
  if (!client)
    return base::failf("unable to determine docker client version (not installed or started?): {}",
                       client.error().text());
  auto server = outputOf("docker", {"version", "--format", "{{.Server.Version}}"});
  if (!server)
    return base::failf("unable to determine docker server version (not installed or started?): {}",
                       server.error().text());
  // Docker prints a bare `20.10.21`; the `v` gives both texts the form of the required minimum
  // they are shown beside.
  return EngineVersions{.client = "v" + withoutOneLineFeed(*client),
                        .server = "v" + withoutOneLineFeed(*server)};
}

// "v18.09.1", "v20.10.24+dfsg1", "v17.06.0-ce": the release numbers, compared
// by value (engines write the month with a leading zero); what follows them
// plays no part. A text that does not start with a number ranks below all.
struct ReleaseNumbers {
  // Must stay the first member: the defaulted comparison goes through the members in order, so an
  // invalid value ranks below a valid one before any number is looked at.
  bool valid = false;
  // Parts that the text does not give stay zero, so `v18.3` equals `v18.3.0`.
  long long part[3] = {0, 0, 0};
  auto operator<=>(const ReleaseNumbers&) const = default;
};

// Reads up to three numbers joined by dots. `v20.10.24+dfsg1` gives 20, 10, 24 and the loop ends
// before the suffix; `v17.06.0-ce` gives 17, 6, 0; `vunknown` gives the invalid value.
ReleaseNumbers releaseNumbers(std::string_view text) {
  ReleaseNumbers out;
  if (text.starts_with('v')) text.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.part[i]);
    // A failure in the first number makes the whole text invalid. A failure in a later one ends
    // the reading and keeps what came before: `v18.x` counts as 18.0.0. A number too large for the
    // type fails too, and from_chars then leaves the zero in place.
    if (ec != std::errc() || out.part[i] < 0) return i == 0 ? ReleaseNumbers{} : out;
    if (i == 0) out.valid = true;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (!text.starts_with('.')) break;
    text.remove_prefix(1);
  }
  return out;
}

// Runs whichever helper the search path finds. The installed script hands `--version` on to the
// `tovra` of that same path, so this really compares that program's version with the running one.
// A failed run or any other text counts as out of date and leads to a new installation.
bool isCredentialHelperUpToDate() {
  auto version = outputOf(std::string(tovraDockerCredentialHelper), {"--version"});
  return version && withoutOneLineFeed(*version) == util::ProgramVersion();
}

// Expands `~` and `~/...` only, as no shell does it for text typed at a prompt. `~other/bin` stays
// as typed, and an unknown home directory is an error only when it is needed.
base::Result<std::string> expandHomeDirectory(const App& app, const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  if (app.home.empty()) return base::failf("the home directory of the current user is unknown");
  if (path == "~") return app.home;
  // Both characters of `~/` are cut off, because joining a path that begins with a slash would
  // replace the home directory instead of extending it.
  return (fs::path(app.home) / path.substr(2)).string();
}

// The script, written whole beside its place and then put there, so an engine
// never runs half of it.
bool writeHelper(const std::string& path) {
  // The same directory means the same file system, which rename needs to swap the file in one
  // step. mkstemp writes the chosen name over the six X.
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  // The mask can be read only by setting it, so it is set to zero and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // mkstemp creates the file for its owner alone, and fchmod does not apply the mask by itself.
  // With a mask of 022 the mode is 0755, with 077 it is 0700.
  bool ok = fchmod(fd, 0755 & ~mask) == 0;
  std::string_view script = getHelperScript();
  // One write may take only part of the text, so the part taken is cut off and the rest tried
  // again. An interrupted call is repeated; another error, or no progress, ends the loop as a
  // failure.
  while (ok && !script.empty()) {
    ssize_t n = write(fd, script.data(), script.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) script.remove_prefix(static_cast<size_t>(n));
  }
  // close stands before `ok` so that the descriptor is released after a failure too. An error
  // reported only at closing also keeps the script from being put in place.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// Puts the script into an existing directory, replacing a helper that is already there.
// `configure` calls it for an outdated helper, `install-helper` calls it unconditionally.
base::Result<void> installDockerCredentialHelper(App& app) {
  std::error_code ec;
  // This link names the program's real file, so the suggested directory is the one that holds the
  // binary, even when it was started through a symbolic link.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::failf("unable to locate the path of the `tovra` CLI, {}", ec.message());
  std::string dir = self.parent_path().string();
  // Only the flag skips this question and takes the program's own directory.
  // TOVRA_DISABLE_PROMPTS, which the tests set to skip the confirmation, still leaves it to be
  // answered.
  if (!app.flags.DisablePrompt) {
    TRY(app.print().Verbatim(
        "Please enter a searchable path to install the credential helper in, make sure the "
        "command is run with the appropriate privileges.\n"));
    // The prompt itself refuses only an empty answer. Whether the directory exists can be told
    // only after `~` is expanded, so that check comes later.
    auto answer = term::promptText(
        command::consoleOf(app),
        {.label = ">", .initial = dir, .validate = [](std::string_view s) -> base::Result<void> {
           if (s.empty()) return base::failf("the selected path cannot be empty");
           return {};
         }});
    if (!answer)
      return base::failf("the selected path ('{}') could not be validated, {}", dir,
                         answer.error().text());
    auto expanded = expandHomeDirectory(app, *answer);
    if (!expanded)
      return base::failf("unexpected error while expanding directory path '{}', {}", *answer,
                         expanded.error().text());
    dir = *expanded;
  }
  struct stat st;
  // Checked before writing, so that a mistyped directory gets its own message and not the one
  // about access rights. stat follows links, so a link to a directory will do.
  if (stat(dir.c_str(), &st) != 0)
    return base::failf("the selected path could not be found, stat {}: {}", dir,
                       std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::failf("the selected path ('{}') is not a directory", dir);
  std::string path = dir + "/" + std::string(tovraDockerCredentialHelper);
  if (!writeHelper(path))
    return base::failf(
        "unable to write the Tovra docker credential helper to '{}', you may need to run the "
        "command using elevated privileges matching the access rights on the directory",
        path);
  return {};
}

// The steps run from harmless to lasting: versions, regions and hosts are settled and the
// configuration is read before the helper is installed, so an unreadable configuration stops the
// command with nothing written.
base::Result<void> configureContainerRegistry(App& app, const Args&) {
  auto versions = getDockerVersion();
  if (!versions)
    return base::failf("unable to determine docker version (not installed or started?): {}",
                       versions.error().text());
  ReleaseNumbers minimum = releaseNumbers(kMinimumEngineVersion);
  // Both sides must reach the minimum. A version that cannot be read ranks below it, so it is
  // refused with this same message.
  if (releaseNumbers(versions->client) < minimum || releaseNumbers(versions->server) < minimum)
    return base::failf(
        "tovra container registry requires Docker '{}' or higher to be installed, you have "
        "Client: '{}' Server '{}'",
        kMinimumEngineVersion, versions->client, versions->server);

  auto regions =
      TRY(client::Users(*TRY(app.managementClient())).ListRegions(names::OrganizationName{}));
  std::set<std::string> hosts = TRY(registryHosts(regions));

  // The variable names a directory, not the file in it. The home directory is needed only when the
  // variable is empty.
  std::string variable = app.getenv("DOCKER_CONFIG");
  if (variable.empty() && app.home.empty())
    return base::failf("could not locate home directory of current user");
  std::string dir = dockerconfig::Dir(variable, app.home);
  auto load = [&dir]() -> base::Result<dockerconfig::ConfigFile> {
    auto file = dockerconfig::Load(dir);
    if (!file) return base::failf("unable to load docker config: {}", file.error().text());
    return file;
  };
  // Whether any host had to be pointed at the helper.
  auto pointAtHelper = [&hosts](dockerconfig::ConfigFile& file) {
    bool changed = false;
    for (const std::string& host : hosts) {
      // A host not listed yet yields an empty name here, which differs and is filled in. Another
      // helper set for one of our hosts is overwritten, while entries for foreign registries are
      // not visited.
      std::string& helper = file.CredentialHelpers[host];
      if (helper == kHelperName) continue;
      helper = kHelperName;
      changed = true;
    }
    return changed;
  };
  dockerconfig::ConfigFile file = TRY(load());

  // Independent of the configuration: an outdated helper is replaced even when every host already
  // points at it.
  if (!isCredentialHelperUpToDate()) TRY(installDockerCredentialHelper(app));

  // This pass changes only the copy in memory, to learn whether there is anything to ask. When
  // every host is set already, there is neither a question nor a save.
  if (pointAtHelper(file)) {
    bool yes = TRY(command::PromptGetConfirmation(
        app,
        fmt::format("This operation will update the Docker configuration file '{}', do you want "
                    "to continue?\n",
                    file.Filename),
        ">"));
    // Refusing ends the command with an error, but a helper installed a moment ago stays.
    if (!yes) return base::failf("operation cancelled by user");
    // The question may have waited long, while the engine's own login wrote the file: the
    // change is made to the file as it is now, and the save checks that it stayed so.
    file = TRY(load());
    // If someone else has made the same change meanwhile, nothing is left to save; the success
    // line still follows, since the file is as wanted.
    if (pointAtHelper(file)) {
      if (auto saved = dockerconfig::Save(file); !saved)
        return base::failf("failed saving the docker configuration file: {}", saved.error().text());
    }
    TRY(printStdoutLine(app, "Docker configuration file successfully updated."));
  }
  return printRegions(app, regions, "Available Tovra Container Registry hosts per region:");
}

// Arguments as shown in the error: `[get more]` for two, `[]` for none and also for a single empty
// one.
std::string listForm(const Args& args) { return fmt::format("[{}]", fmt::join(args, " ")); }

// The command behind the helper script. Because the script joins its arguments into one, the
// engine's action arrives here as a single word, or as a flag when it starts with dashes.
struct containerRegistryCredentialsOptions : commandOptions {
  explicit containerRegistryCredentialsOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  bool version = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(
        version, "version", 0, false,
        "return the version of the credential helper provided by this version of the CLI");
    project.addFlags(flags);
  }
  base::Result<void> run(Command&, const Args& args) {
    // Answered before any client is asked for, so it needs no token. isCredentialHelperUpToDate
    // compares this line with the running version, so nothing may be added to it.
    if (version || (args.size() == 1 && args[0] == "version"))
      return printStdoutLine(app, util::ProgramVersion());
    // No argument at all means `get`. The script run bare passes one empty argument, which is
    // refused as `[]`, and so are the engine's `store`, `erase` and `list`.
    if (!args.empty() && !(args.size() == 1 && args[0] == "get"))
      return base::failf("unknown command '{}'", listForm(args));
    auto token = TRY(app.httpClient())->GetCachedContainerRegistryToken();
    if (!token)
      return base::failf("could not retrieve container registry token: {}", token.error().text());
    // The engine reads the token from standard output; it is written nowhere else.
    nlohmann::ordered_json reply = {{"Username", "_"}, {"Secret", *token}};
    return printStdoutLine(app, reply.dump());
  }
};

// Forgets the stored token so that the next `credentials` call has to fetch one. Running it with
// nothing stored succeeds with the same line.
struct clearCachedContainerRegistryTokenOptions : commandOptions {
  explicit clearCachedContainerRegistryTokenOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    TRY(TRY(app.conf())->ClearContainerRegistryToken());
    return printStdoutLine(app,
                           "The cached container registry token was cleared, next operation will "
                           "request a new token.");
  }
};

}  // namespace

// Groups the four subcommands. `cr` is a short form for people; the helper script uses the long
// name.
Command containerRegistryAuthCommand(App& app) {
  Command cmd({
      .use = "container-registry",
      .aliases = {"cr"},
      .shortHelp = "Manage the Tovra Container Registry configuration.",
      .longHelp = "The Tovra Container Registry (TCR) can be used by all Tovra users to deploy "
                  "services and is available in all Tovra regions.",
  });
  cmd.AddCommand(plainCommand(
      app,
      {.use = "configure",
       .shortHelp = "Configure the Tovra Container Registry docker credential helper.",
       .longHelp = "Use the `tovra auth container-registry configure` command to configure a "
                   "credential helper for Tovra Container Registry hosts."},
      configureContainerRegistry));
  cmd.AddCommand(plainCommand(
      app,
      {.use = "install-helper",
       .shortHelp = "Installs the Tovra Docker credential helper in the selected directory.",
       .longHelp = "This command can be used to add the Tovra Docker credential helper to a "
                   "searchable path location without re-running the configuration step."},
      [](App& app, const Args&) { return installDockerCredentialHelper(app); }));
  // Scripts already installed call this command by its full path of names, so renaming it or its
  // parent would break them until the helper is installed again.
  cmd.AddCommand(newCommand<containerRegistryCredentialsOptions>(
      app, {.use = "credentials",
            .shortHelp = "Retrieves a Tovra Container Registry access token for the current "
                         "user."}));
  cmd.AddCommand(newCommand<clearCachedContainerRegistryTokenOptions>(
      app, {.use = "clear-cached-token",
            .shortHelp = "Clear the cached Tovra Container Registry access token."}));
  return cmd;
}

}  // namespace tovra::cmd
