/*
 * Builds the quickstart command, whose list and download subcommands both read the remote
 * catalogue. Listing prints the catalogue as one object. Downloading looks up the sample, settles
 * the output folder from the flag or the sample's own entry, examines that path on disk and asks
 * before overwriting. Only then does it fetch and unpack the archive, so a refusal or a bad path
 * leaves the disk as it was.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "cli/cmd/tovra/quickstart/quickstart.h"
#include "cli/internal/client/client.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/quickstart/quickstart.h"

namespace tovra::cmd {
namespace {

base::Result<void> listQuickstart(App& app, const Args&) {
  (void)TRY(app.managementClient())->Track();
  auto list = TRY(quickstart::ListQuickstart(quickstart::CatalogueURL(app.getenv),
                                             app.getenv("SSL_CERT_FILE")));
  return app.print().Object(list);
}

// A folder named by the remote catalogue stays below the current one, and has a name that a
// terminal shows as it is.
base::Result<void> checkCatalogueDir(const std::string& dir) {
  // Normalising exposes hidden climbs: "a/../../b" becomes "../b" and is refused, while "a/../b"
  // becomes "b". An empty name is tested first because it has no first component to read.
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  if (dir.empty() || p.is_absolute() || *p.begin() == ".." ||
      printer::escapeAllControls(dir) != dir)
    return base::failf("invalid output directory of the quickstart sample: '{}'", dir);
  return {};
}

// The first folder on the way to `dir` that is something else, for a `dir` that the system
// reports "not a directory" for.
std::string firstFileAbove(const std::string& dir) {
  struct stat st;
  // Starting at 1 skips the root slash. For "a/b/c" where "a/b" is a file, "a" passes and "a/b" is
  // returned.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string above = dir.substr(0, slash);
    if (stat(above.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return above;
  }
  return dir;
}

struct downloadQuickstartOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string outputDir;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(outputDir, "output-dir", 'd', "",
                    "set the output directory, if not set, use the default value from the "
                    "quickstart sample");
  }

  base::Result<void> run(Command&, const Args& args) {
    // The download command declares no argument rule, so the count is checked before args[0] is
    // read.
    if (args.size() != 1) return base::failf("please specify a quickstart sample id");
    auto sample = TRY(quickstart::Get(args[0], quickstart::CatalogueURL(app.getenv),
                                      app.getenv("SSL_CERT_FILE")));
    std::string dir = outputDir;
    if (dir.empty()) {
      // Only the catalogue's name is checked; a folder given with --output-dir may be absolute or
      // lie above this one.
      TRY(checkCatalogueDir(sample.Dir));
      dir = sample.Dir;
    }
    (void)TRY(app.managementClient())->Track();
    // Only a folder reported missing goes unasked; one that cannot be examined is asked for.
    // What cannot become the folder is no folder to overwrite.
    struct stat st;
    bool missing = false;
    // lstat sees a dangling link as something that exists, so it is asked about.
    if (lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOTDIR)
        return base::failf("the output directory '{}' cannot be made: '{}' is not a directory", dir,
                           firstFileAbove(dir));
      // Other errors, such as a denied lookup, leave `missing` false and lead to the question.
      missing = errno == ENOENT;
    } else if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // stat follows links, so a link to a folder is accepted and one to a file is refused.
      return base::failf("the output directory '{}' is not a directory", dir);
    }
    if (!missing) {
      bool yes = TRY(command::PromptGetConfirmation(
          app,
          fmt::format("\nThe output directory '{}' already exists. Are you sure you want to "
                      "overwrite it?\n",
                      dir),
          "Do you want to continue ?"));
      if (!yes) return base::failf("the output directory already exists");
    }
    return quickstart::UnzipFromURL(sample.URL, dir, app.getenv("SSL_CERT_FILE"), app.io.out);
  }
};

}  // namespace

Command quickstartCommand(App& app) {
  Command cmd({
      .use = "quickstart",
      .aliases = {},
      .shortHelp = "Tovra quickstart project samples.",
      .longHelp = "The quickstart commands list and download the Tovra quickstart project samples.",
  });
  cmd.AddCommand(plainCommand(app,
                              {.use = "list",
                               .shortHelp = "List all quickstart samples.",
                               .longHelp = "List a one-line summary of all quickstart samples."},
                              listQuickstart));
  cmd.AddCommand(newCommand<downloadQuickstartOptions>(
      app, {.use = "download",
            .shortHelp = "Download the quickstart sample.",
            .longHelp = "Download the quickstart sample SAMPLE_ID."}));
  return cmd;
}

}  // namespace tovra::cmd
