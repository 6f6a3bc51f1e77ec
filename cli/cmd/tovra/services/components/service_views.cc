// services views: the views of a running service, the description of one
// (its sources, queries and tables) and the drop of an inactive view's data.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "cli/cmd/tovra/services/components/service_components.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/backoffice/client.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/printer.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"

namespace tovra::cmd {

namespace {

// "tovra service views" or "tovra local service views".
std::string viewsPath(bool local) {
  // The space sits inside the "local " argument, so the remote form does not end up with two
  // spaces between its words.
  return fmt::format("tovra {}service views", local ? "local " : "");
}

// Serves both the remote and the local form of the command: `local` is only handed on to the
// region options, which decide how the backoffice client is obtained.
struct listViewsOptions : commandOptions {
  listViewsOptions(App& app, bool local) : commandOptions(app), region(app, local) {}

  serviceComponentsOpts region;
  static constexpr auto group = &listViewsOptions::region;

  // Reads args[0] without a check of its own, relying on the argument rule
  // validateServiceNameArgument that viewsCommand sets for this command.
  base::Result<void> run(Command&, const Args& args) {
    auto bo = TRY(region.getBackofficeClient(args[0]));
    return app.print().Object(TRY(bo->ListViews()));
  }
};

// The service name and a view's name or id, in that order; words after them
// are not looked at.
base::Result<void> takeServiceAndView(const Args& args, std::string_view missing,
                                      std::string& serviceName, std::string& view) {
  // The message goes through "{}" so that braces in it would be printed rather than read as format
  // fields.
  if (args.size() < 2) return base::failf("{}", missing);
  // Both outputs are set before the name is checked, so they are meaningful only when this returns
  // success. Only the service name is validated; the view goes on as typed.
  serviceName = args[0];
  view = args[1];
  return command::validateServiceNameAsDNS1123Label(serviceName);
}

// Works in two steps: validate stores the two words in the fields, and run reads the fields and
// ignores its own arguments. Calling run first would ask for a service with an empty name.
struct describeViewOptions : commandOptions {
  describeViewOptions(App& app, bool local) : commandOptions(app), region(app, local) {}

  serviceComponentsOpts region;
  static constexpr auto group = &describeViewOptions::region;

  std::string serviceName;
  std::string viewID;

  base::Result<void> validate(Command& cmd, const Args& args) {
    // The region options are validated first, so an error in them is reported ahead of a missing
    // service or view.
    TRY(region.validate(cmd, args));
    return takeServiceAndView(args, "please specify a service name and view id", serviceName,
                              viewID);
  }

  base::Result<void> run(Command&, const Args&) {
    auto bo = TRY(region.getBackofficeClient(serviceName));
    return app.print().Object(TRY(bo->DescribeView(viewID)));
  }
};

// Has the same two steps as describeViewOptions, with its own wording for missing arguments.
struct dropViewOptions : commandOptions {
  dropViewOptions(App& app, bool local) : commandOptions(app), region(app, local) {}

  serviceComponentsOpts region;
  static constexpr auto group = &dropViewOptions::region;

  std::string serviceName;
  std::string viewName;

  base::Result<void> validate(Command& cmd, const Args& args) {
    TRY(region.validate(cmd, args));
    return takeServiceAndView(args, "please specify a service name and view name", serviceName,
                              viewName);
  }

  base::Result<void> run(Command&, const Args&) {
    auto bo = TRY(region.getBackofficeClient(serviceName));
    // A failed drop returns here, so the success message below is printed only after the
    // backoffice has accepted the call.
    TRY(bo->DropView(viewName));
    app.print().Infof("The data for view '{}' of service '{}' has successfully been dropped.",
                      viewName, serviceName);
    return {};
  }
};

}  // namespace

// Builds the parent command with its three subcommands, passing the same `local` to each so that
// they agree on which kind of service they reach. The help texts are formatted here because the
// command path in them depends on it.
Command viewsCommand(App& app, bool local) {
  const std::string path = viewsPath(local);
  Command cmd({.use = "views", .aliases = {"view"}, .shortHelp = "Manage views."});
  cmd.AddCommand(newCommand<listViewsOptions>(
      app,
      {.use = "list SERVICE",
       .shortHelp = "List all views.",
       .longHelp = fmt::format(
           "The `{} list` command prints a one-line summary of all views of the selected "
           "service.",
           path),
       .example = fmt::format("  {} list customer-registry\n"
                              "  NAME              ACTIVE   LAST UPDATED\n"
                              "  CustomerByEmail   true     66m\n"
                              "  CustomerByName    true     66m",
                              path),
       .args = validateServiceNameArgument},
      local));
  // Sets no argument rule: a wrong count is caught by takeServiceAndView, which answers with a
  // message that names both words.
  cmd.AddCommand(newCommand<describeViewOptions>(
      app,
      {.use = "describe SERVICE VIEW_ID",
       .shortHelp = "Describe a view.",
       .longHelp = fmt::format(
           "The `{} describe` command shows a detailed description of one view of a service: its "
           "sources, its queries and the columns of its tables.",
           path),
       .example = fmt::format("  {} describe customer-registry CustomerByName", path)},
      local));
  // Spelled with "view", the alias registered on the parent above, so the path in the help text is
  // one that can be typed. With `local` set it reads "tovra local service view drop".
  const std::string dropPath = fmt::format("tovra {}service view drop", local ? "local " : "");
  cmd.AddCommand(newCommand<dropViewOptions>(
      app,
      {.use = "drop SERVICE VIEW_NAME",
       .shortHelp = "Delete the data for an inactive view.",
       .longHelp = fmt::format("The `{}` command triggers the deletion of the data of views "
                               "that are no longer active.",
                               dropPath),
       .example = fmt::format("  {} customer-registry CustomerByName\n"
                              "  The data for view 'CustomerByName' of service "
                              "'customer-registry' has successfully been dropped.",
                              dropPath)},
      local));
  return cmd;
}

}  // namespace tovra::cmd
