// The container-engine logins of a project: each is a secret holding an engine
// configuration document, and the project's container-registry configuration lists the
// secrets the platform pulls images with. The two change apart: add-credentials writes
// both (or one of them), remove-credentials only takes a name off the list.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/docker/docker.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "lib/base/depth.h"
#include "lib/base64/base64.h"
#include "lib/k8s/status.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// The type that writeSecret gives each secret it writes, and below it the one data key that it
// fills and that the listing reads back. Changing the key would make existing secrets show up as
// missing it.
constexpr const char* kDockerConfigKind = "kubernetes.io/dockerconfigjson";
constexpr const char* kDockerConfigKey = ".dockerconfigjson";

// The engine's own credentials format: {"auths": {SERVER: {email, username, password,
// auth}}}, empty members left out; "auth" is base64 of "username:password".
base::Result<std::string> generateDockerConfigJSON(const std::string& server,
                                                   const std::string& email,
                                                   const std::string& username,
                                                   const std::string& password) {
  // An ordered object keeps the members in the order they are added.
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  if (!email.empty()) entry["email"] = email;
  if (!username.empty()) entry["username"] = username;
  if (!password.empty()) entry["password"] = password;
  // Written even when username and password are empty. For the username u and the password p the
  // encoded text is u:p, which gives dTpw.
  entry["auth"] = base64::Encode(username + ":" + password);
  nlohmann::ordered_json doc = {{"auths", {{server, entry}}}};
  try {
    // dump throws on strings that are not valid UTF-8, which can come in through the flags, so the
    // exception is turned into an ordinary error.
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::failf("error marshalling docker config to json: {}", e.what());
  }
}

// What the listing shows of a login. The password has no field here, so it cannot reach these
// columns.
struct dockerConfigAuth {
  std::string server, username, email;
};

// The last entry of the document's "auths"; a document of another shape is an error.
base::Result<dockerConfigAuth> decodeDockerConfig(const std::string& text) {
  // Runs before the parse, so a document nested too deeply is refused without being parsed.
  TRY(base::CheckJSONDepth(text));
  // The false argument turns exceptions off: bad JSON comes back as a discarded value, tested
  // next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::failf("the document is not valid JSON");
  if (!doc.is_object()) return base::failf("the document is not a JSON object");
  dockerConfigAuth out;
  auto auths = doc.find("auths");
  // A missing or null "auths" is accepted and gives empty fields, not an error.
  if (auths == doc.end() || auths->is_null()) return out;
  if (!auths->is_object()) return base::failf("\"auths\" is not a JSON object");
  // A plain nlohmann::json object iterates by sorted key, so "last" means last in that order and
  // not in the text: with servers b.example and a.example the result is b.example.
  for (const auto& [server, entry] : auths->items()) {
    if (!entry.is_object()) return base::failf("the entry of {} is not a JSON object", server);
    auto text = [&](const char* key) -> base::Result<std::string> {
      auto it = entry.find(key);
      // Missing and null both count as empty, since the writer leaves out members without a value.
      if (it == entry.end() || it->is_null()) return std::string();
      if (!it->is_string()) return base::failf("\"{}\" of {} is not a string", key, server);
      return it->get<std::string>();
    };
    // Each round overwrites the result of the one before, while an error in any entry fails the
    // whole document.
    out = {server, TRY(text("username")), TRY(text("email"))};
    // Password and auth are checked for being strings and then dropped.
    TRY(text("password"));
    TRY(text("auth"));
  }
  return out;
}

// The add-credentials command. By default it writes the secret and puts its name on the project's
// list; --secret-only and --config-only each limit it to one of the two.
struct updateDockerCredentialsOpts : commandOptions {
  explicit updateDockerCredentialsOpts(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  // Must stay below `region`, because the initializer of a static member sees only members
  // declared before it.
  static constexpr auto group = &updateDockerCredentialsOpts::region;

  std::string secretName;
  std::string dockerServer;
  std::string dockerUsername;
  std::string dockerPassword;
  std::string dockerEmail;
  bool secretOnly = false;
  bool configOnly = false;

  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    flags.StringVar(secretName, "secret-name", 0, "docker-credentials",
                    "the name of the Zirn secret to place the Docker credentials in");
    flags.StringVar(dockerServer, "docker-server", 0, "",
                    "the Docker server, for example `https://registry.example.com`");
    flags.StringVar(dockerUsername, "docker-username", 0, "", "the Docker username");
    flags.StringVar(dockerPassword, "docker-password", 0, "", "the Docker password");
    flags.StringVar(dockerEmail, "docker-email", 0, "", "the Docker email address");
    flags.BoolVar(secretOnly, "secret-only", 0, false,
                  "only add or update the secret, do not change the container registry config");
    flags.BoolVar(configOnly, "config-only", 0, false,
                  "only update the config, do not add or change the secret");
  }

  // Refuses unusable flag combinations before anything is written. With --config-only no document
  // is made, so no server is needed.
  base::Result<void> validate(Command&, const Args&) {
    TRY(region.resolve());
    if (dockerServer.empty() && !configOnly)
      return base::failf("--docker-server is required unless --config-only is set");
    if (secretOnly && configOnly)
      return base::failf("--secret-only and --config-only are mutually exclusive");
    return {};
  }

  // Reads the registry configuration, writes the secret, then lists it. The secret comes first so
  // that, in the default mode, a failure to write it leaves the list unchanged and no name is
  // added for a secret that was not stored.
  base::Result<void> run(const RegionTarget& target, const Args&) {
    const client::ConfiguredK8sClient& k8s = target.client;
    v1::ContainerRegistryConfig config = TRY(k8s.GetDefaultContainerRegistryConfig());
    // Done before the secret is written, so an error here returns with nothing changed. With
    // --secret-only the configuration is not going to be sent, and the check is skipped.
    if (!secretOnly) TRY(region.validateAndUpdateResourceSync(target, config));
    if (!configOnly) TRY(writeSecret(target));
    if (secretOnly) return {};
    bool listed = false;
    // Adding the same name again must not list it twice, so repeating the command just replaces
    // the login. With --config-only the name is listed without a check that such a secret exists;
    // the listing then reports it as missing.
    for (const auto& ref : config.spec.credentials) listed = listed || ref.name == secretName;
    if (!listed) config.spec.credentials.push_back({.name = secretName});
    // Sent even if the name was already on the list.
    TRY(k8s.UpdateContainerRegistryConfig(config));
    app.print().Infof("Credentials updated.");
    return {};
  }

  // Creates the secret or overwrites the one of that name, depending on what the read returns.
  base::Result<void> writeSecret(const RegionTarget& target) {
    const client::ConfiguredK8sClient& k8s = target.client;
    std::string document =
        TRY(generateDockerConfigJSON(dockerServer, dockerEmail, dockerUsername, dockerPassword));
    auto existing = k8s.GetTovraSecret(secretName);
    if (!existing) {
      // Only "not found" leads to a creation. Another error, such as a failed connection, says
      // nothing about whether the secret exists and is returned.
      if (!k8s::IsNotFound(existing.error())) return base::fail(existing.error());
      v1::TovraSecret secret;
      secret.objectMeta.name = secretName;
      // The namespace of a secret is the ID of its project.
      secret.objectMeta.namespace_ = target.selection.project.name.ID();
      secret.spec.type = kDockerConfigKind;
      secret.spec.data = {{kDockerConfigKey, std::move(document)}};
      region.initResourceSync(target, secret);
      if (auto created = k8s.CreateTovraSecret(secret); !created)
        return base::fail(base::wrapf(created.error(),
                                      "error creating secret containing docker credentials: {}"));
      app.print().Infof("Credentials secret created.");
      return {};
    }
    TRY(region.validateAndUpdateResourceSync(target, *existing));
    // The platform pulls only with secrets of the engine's kind: a secret of another kind
    // under this name becomes one.
    existing->spec.type = kDockerConfigKind;
    // Replaces the whole data map: other keys the secret had are gone, and so are servers of an
    // earlier document, since the new one holds a single server.
    existing->spec.data = {{kDockerConfigKey, std::move(document)}};
    TRY(k8s.UpdateTovraSecret(*existing));
    app.print().Infof("Credentials secret updated.");
    return {};
  }
};

// Lists the names on the project's registry configuration, in its order, joined with the secrets
// they refer to. Secrets that are not on that list are not shown.
struct listDockerCredentialsOptions : commandOptions {
  explicit listDockerCredentialsOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &listDockerCredentialsOptions::region;

  base::Result<void> run(const RegionTarget& target, const Args&) {
    const client::ConfiguredK8sClient& k8s = target.client;
    v1::ContainerRegistryConfig config = TRY(k8s.GetDefaultContainerRegistryConfig());
    std::vector<printer::DockerCredential> records;
    // With no names there is nothing to join, so the secrets are not fetched and an empty list is
    // printed.
    if (config.spec.credentials.empty()) return app.print().Object(records);
    v1::TovraSecretList secrets = TRY(k8s.ListTovraSecrets());
    // The pointers refer into `secrets`, which must stay alive and unchanged until the records are
    // built.
    std::map<std::string, const v1::TovraSecret*> byName;
    if (secrets.items)
      for (const v1::TovraSecret& s : *secrets.items) byName[s.objectMeta.name] = &s;
    for (const auto& ref : config.spec.credentials) records.push_back(record(ref.name, byName));
    return app.print().Object(records);
  }

  // Makes one record and never fails: each problem with a secret becomes its SecretStatus, so one
  // broken secret does not hide the others. Server, username and email are filled only when the
  // status is OK.
  static printer::DockerCredential record(
      const std::string& name, const std::map<std::string, const v1::TovraSecret*>& byName) {
    printer::DockerCredential c;
    c.SecretName = name;
    auto found = byName.find(name);
    if (found == byName.end()) {
      c.SecretStatus = "Secret does not exist";
      return c;
    }
    // Set before the remaining checks, so a record with a missing key or an unreadable document
    // still carries its secret.
    c.Secret = *found->second;
    auto value = found->second->spec.data.find(kDockerConfigKey);
    if (value == found->second->spec.data.end()) {
      c.SecretStatus = fmt::format("Missing {} key", kDockerConfigKey);
      return c;
    }
    auto auth = decodeDockerConfig(value->second.str());
    if (!auth) {
      c.SecretStatus = fmt::format("Error decoding docker config json: {}", auth.error().text());
      return c;
    }
    c.SecretStatus = "OK";
    c.Server = auth->server;
    c.Username = auth->username;
    c.Email = auth->email;
    return c;
  }
};

// Takes a name off the project's list and leaves the secret itself in place, so services that
// still pull with it are not cut off.
struct deleteDockerCredentialsOptions : commandOptions {
  explicit deleteDockerCredentialsOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  static constexpr auto group = &deleteDockerCredentialsOptions::region;

  base::Result<void> run(Command&, const Args& args) {
    const std::string& name = args[0];
    // The callback uses `name` and `region` by reference, which holds as long as withK8sClient
    // runs it before returning.
    return region.withK8sClient([&](const RegionTarget& target) -> base::Result<void> {
      const client::ConfiguredK8sClient& k8s = target.client;
      v1::ContainerRegistryConfig config = TRY(k8s.GetDefaultContainerRegistryConfig());
      auto& list = config.spec.credentials;
      auto it =
          std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.name == name; });
      // Unknown names are an error, found before anything is changed or sent.
      if (it == list.end())
        return base::failf("secret {} is not configured as docker credentials for this project",
                           name);
      // From here on `it` is invalid; the change is local until the update below sends the
      // configuration.
      list.erase(it);
      TRY(region.validateAndUpdateResourceSync(target, config));
      TRY(k8s.UpdateContainerRegistryConfig(config));
      app.print().Infof("Secret {} removed as docker credentials for this project.", name);
      app.print().Infof("To remove the secret as well, run tovra secrets delete {}.", name);
      app.print().Infof(
          "It is recommended to not do this immediately as this may prevent services that have "
          "not yet picked up the docker config change from starting.");
      return {};
    });
  }
};

}  // namespace

// Builds the group with its three subcommands at once. Each newCommand call names the options type
// that carries the flags and the run method of that command.
Command dockerCommand(App& app) {
  Command cmd({
      .use = "docker",
      .aliases = {},
      .shortHelp = "Manage Docker credentials for Tovra projects.",
      .longHelp = "The docker commands manage the container-engine credentials with which your "
                  "services pull images from repositories that require download credentials.",
  });
  cmd.AddCommand(newCommand<listDockerCredentialsOptions>(
      app, {
               .use = "list-credentials",
               .shortHelp = "List all Docker credentials.",
               .longHelp = "The tovra docker list-credentials command lists the Docker "
                           "credentials of the project. Passwords are not displayed.",
               .example = "> tovra docker list-credentials",
           }));
  // The alias makes update-credentials the same command, which fits since adding under an existing
  // name overwrites the secret.
  cmd.AddCommand(newCommand<updateDockerCredentialsOpts>(
      app, {
               .use = "add-credentials",
               .aliases = {"update-credentials"},
               .shortHelp = "Add Docker credentials to a Tovra project.",
               .longHelp = "The tovra docker add-credentials command adds a set of Docker "
                           "credentials to the project.",
               .example = "> tovra docker add-credentials --docker-server "
                          "https://registry.example.com --docker-username my-user "
                          "--docker-password my-password",
               .args = cmdline::NoArgs(),
           }));
  // ExactArgs(1) is what lets run read args[0] without a check.
  cmd.AddCommand(newCommand<deleteDockerCredentialsOptions>(
      app, {
               .use = "remove-credentials SECRET",
               .shortHelp = "Remove Docker credentials",
               .longHelp = "The tovra docker remove-credentials command removes a set of Docker "
                           "credentials from the project. The secret holding them stays.",
               .example = "> tovra docker remove-credentials docker-credentials",
               .args = cmdline::ExactArgs(1),
           }));
  return cmd;
}

}  // namespace tovra::cmd
