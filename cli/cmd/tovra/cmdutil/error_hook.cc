#include "cli/cmd/tovra/cmdutil/error_hook.h"

#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/config/config.h"
#include "cli/internal/config/lookup.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/printer.h"
#include "lib/k8s/status.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

using cmdline::Command;

names::ProjectName maybeCurrentProject(App& app, Command& cmd) {
  auto loaded = app.conf();
  if (!loaded) return {};
  config::Config& conf = **loaded;
  // The command may have failed before its option group resolved anything,
  // so the flags are read as typed.
  const cmdline::Flag* projectFlag = cmd.LookupFlag("project");
  const cmdline::Flag* ownerFlag = cmd.LookupFlag("owner");
  if (!projectFlag || !ownerFlag) return {};
  std::string project = projectFlag->value->Text();
  std::string owner = ownerFlag->value->Text();
  if (project.empty()) {
    project = conf.GetProjectID();
    if (project.empty() || !owner.empty()) return {};
  }
  if (config::IsUUID(project)) return names::ProjectFromID(project);
  // The cache as it is: a failed command makes no remote call of its own.
  auto found = config::doCachedProjectIDLookup(conf.GetProjectCache(), project, owner, conf.Now());
  return found ? *found : names::ProjectName();
}

void handleK8sServiceError(App& app, const names::ProjectName& project, const base::Error& err) {
  auto loaded = app.conf();
  if (!loaded) return;
  config::Config& conf = **loaded;
  if (k8s::IsForbidden(err)) {
    // The project may be gone or the user's access withdrawn: check, and let
    // the next command fetch regions and names afresh.
    if (auto managementClient = app.managementClient()) {
      if (auto got = client::Projects(**managementClient).GetProject(project); !got)
        app.print().info(printer::messagef(
            "Could not load project with id {}, check that the project id is correct: {}\n",
            project.ID(), got.error().text()));
    }
    (void)conf.ClearRegionCache();
    (void)conf.UpdateProjectCache({});
  } else if (k8s::IsUnauthorized(err)) {
    (void)conf.ClearAccessToken();
  }
}

void runErrorHook(App& app, Command& cmd, const base::Error& err) {
  // A failed prompt has said all there is to say; what a region's API did not
  // refuse leaves the caches as they are. Either way the files stay unread
  // when the command did not read them.
  if (err.as<command::PromptFailed>() || !(k8s::IsForbidden(err) || k8s::IsUnauthorized(err)))
    return;
  names::ProjectName project = maybeCurrentProject(app, cmd);
  if (!project.empty()) handleK8sServiceError(app, project, err);
}

}  // namespace tovra::cmd
