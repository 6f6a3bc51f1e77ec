// `stores`: the databases the services of a project keep their state in.
// The group is hidden; its three messages go straight to standard output, so
// --quiet does not silence them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/stores/stores.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/printer.h"
#include "lib/k8s/status.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// One word at least, a DNS-1123 label; further words are ignored.
base::Result<void> validateStoreNameArgument(const cmdline::Command&, const cmdline::Args& args) {
  // The empty case must be handled first, because the next line reads args[0]. deployStore and
  // undeployStore also index args[0] without a check and rely on this validator being set as their
  // command's `.args`.
  if (args.empty()) return base::failf("please specify a store name");
  return command::validateServiceNameAsDNS1123Label(args[0]);
}

// The services of the region that keep their state in `store`, soft-deleted
// ones included: their data waits in the store for a restore.
base::Result<std::vector<std::string>> servicesUsingStore(const client::ConfiguredK8sClient& k8s,
                                                          const std::string& store) {
  // A failed listing is returned to the caller, so undeployStore stops before its delete instead
  // of taking the failure for "no users".
  v1::TovraServiceList services = TRY(k8s.GetTovraServices());
  std::vector<std::string> users;
  // An absent item list counts as empty, and a service without a storeConfig is skipped before its
  // store name is read. Names are quoted here so the caller only has to join them: services cart
  // and orders end up as 'cart', 'orders' in its message.
  for (const v1::TovraService& s : services.items.value_or(std::vector<v1::TovraService>{}))
    if (s.spec.storeConfig && s.spec.storeConfig->store.name == store)
      users.push_back("'" + s.objectMeta.name + "'");
  return users;
}

// Only creates: a store that already exists is reported as an error and left as it is. For
// "my-store" both the object's name and its part-of label become my-store.
base::Result<void> deployStore(regionBodyOptions& o, const RegionTarget& target, const Args& args) {
  const client::ConfiguredK8sClient& k8s = target.client;
  const std::string& name = args[0];
  v1::TovraStore store;
  store.objectMeta.name = name;
  store.objectMeta.labels[std::string(v1::PartOfLabel)] = name;
  // Setting this member, even with nothing filled in, is what makes the store a Postgres one; the
  // command takes no settings for it beyond the name.
  store.spec.postgres = v1::PostgresStore{};
  // There is no lookup beforehand. The create call itself reports a duplicate, so two deploys of
  // one name cannot both pass an earlier check.
  if (auto created = k8s.CreateTovraStore(store); !created) {
    if (k8s::IsAlreadyExists(created.error()))
      return base::failf("there is already a store named '{}' deployed", name);
    return created;
  }
  (void)o.app.print().Verbatim(fmt::format("Store '{}' was successfully deployed\n", name));
  // The printer's result is dropped above because the store has been created by then, so a failed
  // write does not turn the deploy into an error.
  return {};
}

// Deleting a store deletes its data, so a store that services still name is
// kept, whatever state they are in.
base::Result<void> undeployStore(regionBodyOptions& o, const RegionTarget& target,
                                 const Args& args) {
  const client::ConfiguredK8sClient& k8s = target.client;
  const std::string& name = args[0];
  // Has to run before the delete. The search goes through the same client as the delete, so it
  // covers the services that this target's client lists.
  std::vector<std::string> users = TRY(servicesUsingStore(k8s, name));
  if (!users.empty())
    return base::failf("cannot undeploy the store '{}': it is used by the services {}", name,
                       fmt::join(users, ", "));
  // A store that is not found counts as success, so undeploying can be repeated: once my-store is
  // gone, a second run prints that it does not exist and still succeeds. Other errors are returned
  // unchanged.
  if (auto deleted = k8s.DeleteTovraStore(name); !deleted) {
    if (!k8s::IsNotFound(deleted.error())) return deleted;
    (void)o.app.print().Verbatim(fmt::format("Store '{}' does not exist\n", name));
    return {};
  }
  (void)o.app.print().Verbatim(fmt::format("Successfully removed the store '{}'\n", name));
  return {};
}

base::Result<void> listStores(regionBodyOptions& o, const RegionTarget& target, const Args&) {
  const client::ConfiguredK8sClient& k8s = target.client;
  v1::TovraStoreList stores = TRY(k8s.GetTovraStores());
  // Unlike the messages of the other two commands, the list is the whole output here, so a
  // printing error becomes the command's result.
  return o.app.print().Object(stores);
}

}  // namespace

Command deployStoresCommand(App& app) {
  return newCommand<regionBodyOptions>(
      app,
      {
          .use = "deploy STORE",
          .shortHelp = "Deploy a store.",
          .longHelp = "Deploys a store to the currently configured "
                      "cluster.",
          .example = "> tovra stores deploy my-store",
          .args = validateStoreNameArgument,
      },
      deployStore);
}

Command undeployStoresCommand(App& app) {
  return newCommand<regionBodyOptions>(app,
                                       {
                                           .use = "undeploy STORE",
                                           .shortHelp = "Undeploy a store.",
                                           .longHelp = "Undeploy a store from the currently "
                                                       "configured cluster.",
                                           .example = "> tovra stores undeploy my-store",
                                           .args = validateStoreNameArgument,
                                       },
                                       undeployStore);
}

// Extra words are accepted and then ignored, since listStores leaves its Args parameter unnamed.
Command listStoresCommand(App& app) {
  return newCommand<regionBodyOptions>(
      app,
      {
          .use = "list",
          .shortHelp = "List all stores.",
          .longHelp = "Get a list of stores in the current project "
                      "with status.",
          .args = cmdline::ArbitraryArgs(),
      },
      listStores);
}

// The group has no run function of its own; the work is done by the three subcommands added below.
// The aliases lead to the same group, so `tovra st list` ends up in listStores.
Command storesCommand(App& app) {
  Command cmd({
      .use = "stores",
      .aliases = {"store", "st"},
      .shortHelp = "Manage and deploy stores.",
      .longHelp = "",
      .hidden = true,
  });
  cmd.AddCommand(deployStoresCommand(app));
  cmd.AddCommand(undeployStoresCommand(app));
  cmd.AddCommand(listStoresCommand(app));
  return cmd;
}

}  // namespace tovra::cmd
