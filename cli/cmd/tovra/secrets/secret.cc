// The secrets of a project: list, get, delete, and create (or replace) one of each kind. Every
// kind reads and checks its files before it calls the platform, so that a bad file writes
// nothing.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/secrets/secret.h"
#include "cli/cmd/tovra/secrets/secret_files.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/printer.h"
#include "lib/k8s/status.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// --- list, get, delete

void notFound(App& app, const std::string& name) {
  // Callers print this and then return success, so a missing secret does not make get or delete
  // fail.
  app.print().Infof("Secret '{}' not found.", name);
}

// Works on one region at a time: `run` is handed a RegionTarget whose client is already
// configured, so it neither picks a region nor connects by itself.
struct listSecretsOptions : commandOptions {
  explicit listSecretsOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &listSecretsOptions::region;
  base::Result<void> run(const RegionTarget& target, const Args&) {
    const client::ConfiguredK8sClient& k8s = target.client;
    auto list = k8s.ListTovraSecrets();
    // The trailing {} has no argument of its own. wrapf fills it with the text of the wrapped
    // error, and the same pattern holds for the other wrapf calls here.
    if (!list)
      return base::fail(base::wrapf(list.error(), "unexpected error while listing secrets: {}"));
    // `items` may be absent from the reply. It then becomes an empty vector, so the printer is
    // given a list in either case.
    std::vector<v1::TovraSecret> items = list->items.value_or(std::vector<v1::TovraSecret>{});
    return app.print().Object(items);
  }
};

// Prints one secret by name. As with list, the region handling lies outside `run`, which sees one
// target and reads args[0].
struct getSecretOptions : commandOptions {
  explicit getSecretOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &getSecretOptions::region;
  base::Result<void> run(const RegionTarget& target, const Args& args) {
    const client::ConfiguredK8sClient& k8s = target.client;
    auto secret = k8s.GetTovraSecret(args[0]);
    if (!secret) {
      // Only "not found" is softened into a message. Another error, such as a failed connection,
      // is passed up unchanged, so that it is not mistaken for an absent secret.
      if (!k8s::IsNotFound(secret.error())) return base::fail(secret.error());
      notFound(app, args[0]);
      return {};
    }
    return app.print().Object(*secret);
  }
};

// Unlike list and get, this `run` takes the Command instead of a RegionTarget and calls
// region.withK8sClient itself. That is what lets the question come before the visits to the
// regions, and the command's path is needed for the abort message.
struct deleteSecretOptions : commandOptions {
  explicit deleteSecretOptions(App& app) : commandOptions(app), region(app) {}

  allRegionsResourceOpts region;
  static constexpr auto group = &deleteSecretOptions::region;

  // The question is asked once, before any region is visited.
  base::Result<void> run(Command& cmd, const Args& args) {
    const std::string& name = args[0];
    // TRY returns a prompt error at once, so when no answer can be had the code below, and with it
    // the deletion, is not reached.
    bool yes = TRY(command::PromptGetConfirmation(
        app,
        fmt::format("\nAre you sure you want to permanently delete the secret \"{}\"? \nThe "
                    "services using this secret may fail to run after re-deployment.\nThis "
                    "action cannot be reversed.\n",
                    name),
        "Do you want to continue ?"));
    // A refusal is returned as an error, while a missing secret further down is a success. The
    // caller can thus tell that the user stopped the command.
    if (!yes) {
      app.print().Infof("Secret {} not deleted", name);
      return base::failf("({}) Aborted by user", cmd.CommandPath());
    }
    return region.withK8sClient([&](const RegionTarget& target) -> base::Result<void> {
      const client::ConfiguredK8sClient& k8s = target.client;
      // The whole object is fetched although deletion needs only the name, because the sync check
      // below has to look at the secret itself.
      auto secret = k8s.GetTovraSecret(name);
      if (!secret) {
        if (!k8s::IsNotFound(secret.error())) return base::fail(secret.error());
        notFound(app, name);
        return {};
      }
      // This has to stay ahead of DeleteTovraSecret: when the check fails, the callback returns
      // and the secret of this target is left in place.
      TRY(region.validateAllRegionsResourceSync(target, *secret, "delete"));
      if (auto deleted = k8s.DeleteTovraSecret(name); !deleted) {
        // The secret can disappear between the read above and this call. That ends like a secret
        // that was missing from the start: a message and success.
        if (!k8s::IsNotFound(deleted.error())) return deleted;
        notFound(app, name);
        return {};
      }
      app.print().Infof("");
      app.print().Infof("'{}' deleted successfully.", name);
      return {};
    });
  }
};

// --- create

// The write step every kind shares: create the secret, or replace the kind and the whole
// data of the one there.
base::Result<void> createOrUpdateSecret(App& app, singleRegionResourceOpts& region,
                                        const std::string& name, const std::string& kind,
                                        SecretData data) {
  // The secret is read first, and the outcome picks the path: an error other than "not found"
  // stops, "not found" creates, and a found secret is updated. Both writing paths move `data`
  // away, so the callback can do its work only once; a second run would write an emptied map. That
  // fits the single-region options it is called with.
  return region.withK8sClient([&](const RegionTarget& target) -> base::Result<void> {
    const client::ConfiguredK8sClient& k8s = target.client;
    auto existing = k8s.GetTovraSecret(name);
    // Past this check, a failed `existing` can only mean "not found", which is what the next test
    // relies on.
    if (!existing && !k8s::IsNotFound(existing.error()))
      return base::fail(base::wrapf(existing.error(), "error checking for existing secret: {}"));
    if (!existing) {
      v1::TovraSecret secret;
      secret.objectMeta.name = name;
      // The project's ID serves as the Kubernetes namespace, so equal secret names in two projects
      // do not collide.
      secret.objectMeta.namespace_ = target.selection.project.name.ID();
      secret.spec.type = kind;
      secret.spec.data = std::move(data);
      // A new secret gets its sync settings here, before it is sent. An existing one goes through
      // validateAndUpdateResourceSync instead, which can refuse the change.
      region.initResourceSync(target, secret);
      if (auto created = k8s.CreateTovraSecret(secret); !created)
        return base::fail(base::wrapf(created.error(), "error creating secret: {}"));
      app.print().Infof("Secret '{}' created.", name);
      return {};
    }
    // The fetched object is changed and sent back, so its name and other metadata stay as they
    // were read. The data is not merged: if the stored secret has keys a and b and the new data
    // holds only a, then b is gone afterwards. The kind may change too, for example from generic
    // to tls.
    existing->spec.type = kind;
    existing->spec.data = std::move(data);
    // Runs before the update is sent, so a refusal leaves the stored secret with its old kind and
    // data; only the local copy has changed by then.
    TRY(region.validateAndUpdateResourceSync(target, *existing));
    if (auto updated = k8s.UpdateTovraSecret(*existing); !updated)
      return base::fail(base::wrapf(updated.error(), "error updating secret: {}"));
    app.print().Infof("Secret '{}' updated.", name);
    return {};
  });
}

// Values pass through three stages: the flags fill the two raw vectors, `validate` splits the
// entries into the two maps, and `run` reads only the maps. `validate` must therefore come before
// `run`, or the secret would be written without data.
struct genericSecretOptions : commandOptions {
  explicit genericSecretOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;

  std::vector<std::string> rawStringData;         // --literal
  std::vector<std::string> rawFileData;           // --from-file
  std::map<std::string, std::string> stringData;  // key -> literal text
  std::map<std::string, std::string> fileData;    // key -> file path

  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    // One --literal may hold several pairs, so a=1,b=2 yields two entries. The flag is marked
    // secret because the values themselves stand on the command line, whereas --from-file below
    // carries only a path.
    flags
        .StringSliceVar(
            rawStringData, "literal", 0, {},
            "A key=value pair. Can be passed multiple times, for example --literal MY_VAR1=value1 "
            "--literal MY_VAR2=\"value2 with spaces\". Multiple key/value pairs can also be passed "
            "separated by commas.")
        .secret = true;
    flags.StringArrayVar(rawFileData, "from-file", 0, {},
                         "A key=filename pair. The secret value will be read from the passed in "
                         "file name. Can be passed multiple times.");
  }

  // Resolves the region first and stops there on failure. After that, problems are collected
  // instead of returned one by one, so a single run reports the bad entries of both flags
  // together.
  base::Result<void> validate(Command&, const Args&) {
    TRY(region.resolve());
    std::vector<std::string> problems;
    auto take = [&](const std::vector<std::string>& entries,
                    std::map<std::string, std::string>& into, bool files) {
      for (const std::string& entry : entries) {
        // The split is at the first '=', so later ones belong to the value: k=a=b gives key k and
        // value a=b. An entry k= is accepted with an empty value, while =v gives an empty key,
        // which is left to the key name check below.
        size_t eq = entry.find('=');
        if (eq == std::string::npos) {
          problems.push_back(
              files ? fmt::format("Invalid key pair - file values must be an '=' separated pair, "
                                  "eg secretKey=path/to/secret/file: '{}'",
                                  entry)
                    : fmt::format("Invalid key pair - literal values must be an '=' separated "
                                  "pair, for example, secretKey=secretValue: '{}'",
                                  entry));
          // Without an '=' there is no key to check or store, so the loop goes on to the next
          // entry.
          continue;
        }
        std::string key = entry.substr(0, eq);
        // One key may add several problems. The entry is still stored below, which has no effect
        // on the secret, because a non-empty problem list makes `validate` fail.
        for (std::string& p : command::ValidateSecretKeyName(key)) problems.push_back(p);
        // Assignment lets the last duplicate within one flag win: a=1 followed by a=2 leaves 2.
        into[key] = entry.substr(eq + 1);
      }
    };
    take(rawStringData, stringData, false);
    take(rawFileData, fileData, true);
    if (problems.empty()) return {};
    // The result is one message: this heading, then a tab-indented line for each problem, in the
    // order found, with literals before files.
    std::string text = "Invalid entries in options\n";
    for (const std::string& p : problems) text += fmt::format("\t{}\n", p);
    return base::fail(base::Error(text));
  }

  base::Result<void> run(Command&, const Args& args) { return createGenericSecret(args[0]); }

  // Joins both maps into the data to store. Files are opened only here, so `validate` can succeed
  // for a path that does not exist.
  base::Result<void> createGenericSecret(const std::string& name) {
    SecretData data;
    // Literals go in first and files after them, so a key given both ways ends up with the content
    // of the file.
    for (const auto& [key, text] : stringData) data[key] = text;
    for (const auto& [key, path] : fileData) {
      // Opening and reading are separate steps so that each failure gets its own wording;
      // readWholeFile would merge the two.
      auto fd = openForReading(path);
      if (!fd) return base::fail(base::wrapf(fd.error(), "error reading secret file {}: {}", path));
      // readToEnd takes over the descriptor and closes it whether or not the read succeeds, so it
      // must not be closed again here.
      auto content = readToEnd(*fd, path);
      if (!content)
        return base::fail(
            base::wrapf(content.error(), "error reading secret from file {}: {}", path));
      data[key] = std::move(*content);
    }
    return createOrUpdateSecret(app, region, name, "generic", std::move(data));
  }
};

// `validate` checks only that a path was given; whether the file holds certificates is found out
// in `run`.
struct tlsCASecretOptions : commandOptions {
  explicit tlsCASecretOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  std::string caCert;  // --cert

  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    flags.StringVar(caCert, "cert", 0, "",
                    "A path to the PEM certificate chain for the certificate authority.");
  }
  base::Result<void> validate(Command&, const Args&) {
    TRY(region.resolve());
    if (caCert.empty()) return base::failf("--cert is required");
    return {};
  }
  base::Result<void> run(Command&, const Args& args) {
    // The certificates are parsed only as a check. What is stored under ca.crt is the file's own
    // bytes, with each certificate of the chain and the text around them unchanged.
    certFile ca = TRY(loadAndValidateCertFile(caCert));
    return createOrUpdateSecret(app, region, args[0], "tls-ca", {{"ca.crt", std::move(ca.bytes)}});
  }
};

// Stores up to three files under fixed keys: tls.crt and tls.key are required, ca.crt is optional.
// Each file is checked by itself before the shared write step.
struct tlsSecretOptions : commandOptions {
  explicit tlsSecretOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  std::string key;   // --key
  std::string cert;  // --cert
  std::string ca;    // --ca

  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    flags.StringVar(cert, "cert", 0, "",
                    "A path to the PEM certificate chain for the certificate.");
    flags.StringVar(key, "key", 0, "",
                    "A path to the PEM encoded private key for the certificate.");
    flags.StringVar(ca, "ca", 0, "",
                    "An optional path to the PEM encoded CA that issued the certificate.");
  }
  base::Result<void> validate(Command&, const Args&) {
    TRY(region.resolve());
    if (cert.empty()) return base::failf("--cert is required");
    if (key.empty()) return base::failf("--key is required");
    return {};
  }
  // The certificate and the key are not compared: a chain may name its leaf anywhere.
  base::Result<void> run(Command&, const Args& args) {
    SecretData data;
    data["tls.crt"] = TRY(loadAndValidateCertFile(cert)).bytes;
    // The first false means that no conversion is offered: an EC key in SEC 1 form is stored as it
    // is, without a question. The second one, the default answer, then has no effect.
    data["tls.key"] = TRY(loadAndValidatePrivateKeyFile(app, key, false, false)).bytes;
    // Without --ca there is no ca.crt entry at all. Since an update replaces the whole data,
    // leaving the flag out also removes a ca.crt stored earlier.
    if (!ca.empty()) data["ca.crt"] = TRY(loadAndValidateCertFile(ca)).bytes;
    return createOrUpdateSecret(app, region, args[0], "tls", std::move(data));
  }
};

// Takes the key from exactly one of two sources, a file or a literal, and stores it under
// secret.key in either case.
struct symmetricSecretOptions : commandOptions {
  explicit symmetricSecretOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  std::string secretKey;         // --secret-key
  std::string secretKeyLiteral;  // --secret-key-literal

  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    flags.StringVar(secretKey, "secret-key", 0, "", "A path to a file containing the secret key.");
    flags.StringVar(secretKeyLiteral, "secret-key-literal", 0, "",
                    "The secret key as a literal string.");
  }
  base::Result<void> validate(Command&, const Args&) {
    TRY(region.resolve());
    // An empty string counts as not given, so passing --secret-key-literal with an empty value
    // ends here too.
    if (secretKey.empty() && secretKeyLiteral.empty())
      return base::failf("one of --secret-key or --secret-key-literal is needed");
    if (!secretKey.empty() && !secretKeyLiteral.empty())
      return base::failf("one of, but not both --secret-key or --secret-key-literal is needed");
    return {};
  }
  base::Result<void> run(Command&, const Args& args) {
    // `validate` has made sure that just one source is set, so the literal is either the key or an
    // empty string that the file's content replaces.
    std::string bytes = secretKeyLiteral;
    if (!secretKey.empty()) {
      auto read = readWholeFile(secretKey);
      if (!read)
        return base::fail(
            base::wrapf(read.error(), "unable to load secret key file {}: {}", secretKey));
      // Nothing is trimmed here. A file with the text abc and a final newline gives a key of four
      // bytes, which differs from the literal abc.
      bytes = std::move(*read);
    }
    return createOrUpdateSecret(app, region, args[0], "symmetric",
                                {{"secret.key", std::move(bytes)}});
  }
};

// Accepts a public key, a private key or both, and can derive the public key from the private one.
// The checks of the files and of the pair are in readAsymmetricKeys; this type only rules out flag
// combinations that make no sense.
struct asymmetricSecretOptions : commandOptions {
  explicit asymmetricSecretOptions(App& app) : commandOptions(app), region(app) {}

  singleRegionResourceOpts region;
  std::string publicKey;          // --public-key
  std::string privateKey;         // --private-key
  bool extractPublicKey = false;  // --extract-public-key

  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    flags.StringVar(publicKey, "public-key", 0, "", "A path to a PEM encoded public key.");
    flags.BoolVar(extractPublicKey, "extract-public-key", 0, false,
                  "Extract the public key from the private key.");
    flags.StringVar(privateKey, "private-key", 0, "", "A path to a PEM encoded private key.");
  }
  base::Result<void> validate(Command&, const Args&) {
    TRY(region.resolve());
    if (publicKey.empty() && privateKey.empty())
      return base::failf("at least one of --public-key or --private-key is required");
    // Both flags would fill the same public.key entry. Together with the check above this also
    // ensures that extraction has a source: with --public-key empty, --private-key must be set.
    if (extractPublicKey && !publicKey.empty())
      return base::failf("only one of --extract-public-key and --public-key may be specified");
    return {};
  }
  // Kept apart from `run` so that the default reply to the conversion questions is a parameter.
  // `run` passes false, which means keeping a file as it is.
  base::Result<SecretData> readKeys(bool defaultAnswer) {
    return readAsymmetricKeys(app, publicKey, privateKey, extractPublicKey, defaultAnswer);
  }
  base::Result<void> run(Command&, const Args& args) {
    SecretData data = TRY(readKeys(false));
    return createOrUpdateSecret(app, region, args[0], "asymmetric", std::move(data));
  }
};

// Gives each kind the same name check. The `run` methods read args[0] without looking at the size,
// so a command built without validateSecretNameArg could read past the end of the arguments.
template <class Opts>
Command createKindCommand(App& app, std::string use, std::string shortHelp, std::string longHelp,
                          std::string example) {
  return newCommand<Opts>(app, {
                                   .use = std::move(use),
                                   .shortHelp = std::move(shortHelp),
                                   .longHelp = std::move(longHelp),
                                   .example = std::move(example),
                                   .args = validateSecretNameArg,
                               });
}

Command listSecretsCommand(App& app) {
  // Has no argument check, since its `run` ignores the arguments.
  return newCommand<listSecretsOptions>(
      app, {
               .use = "list",
               .shortHelp = "List the secrets in the current project.",
               .longHelp = "The tovra secrets list command lists the secrets in the current "
                           "project, with their types and keys.",
               .example = "> tovra secrets list",
           });
}

Command deleteSecretCommand(App& app) {
  // The argument check is what allows `run` to use args[0] directly, both in the question and in
  // the calls.
  return newCommand<deleteSecretOptions>(
      app, {
               .use = "delete SECRET_NAME",
               .shortHelp = "Delete a secret from the current project.",
               .longHelp = "The tovra secrets delete command deletes a secret from the current "
                           "project. Services that use it may fail to run after re-deployment.",
               .example = "> tovra secrets delete my-secret",
               .args = validateSecretNameArg,
           });
}

Command getSecretCommand(App& app) {
  // As with delete, `run` depends on the argument check for args[0].
  return newCommand<getSecretOptions>(
      app, {
               .use = "get SECRET_NAME",
               .shortHelp = "Get a secret and its keys in the current project.",
               .longHelp = "The tovra secrets get command shows a secret of the current project "
                           "and the names of its keys; the values are not shown.",
               .example = "> tovra secrets get my-secret",
               .args = validateSecretNameArg,
           });
}

// Builds the command only. The member function of the same name in genericSecretOptions is the one
// that writes the secret.
Command createGenericSecret(App& app) {
  return createKindCommand<genericSecretOptions>(
      app, "generic SECRET_NAME", "Create or update a generic secret.",
      "The tovra secrets create generic command creates or updates a secret of named values, "
      "given literally or read from files, for services to read as environment variables or "
      "mounted files.",
      "> tovra secrets create generic my-secret --literal key1=value1 --from-file "
      "key2=path/to/file");
}

Command createTLSCASecretCommand(App& app) {
  return createKindCommand<tlsCASecretOptions>(
      app, "tls-ca SECRET_NAME", "Create or update a TLS CA secret.",
      "The tovra secrets create tls-ca command creates or updates a secret holding a "
      "certificate authority, for validating TLS certificates.",
      "> tovra secrets create tls-ca my-ca --cert /path/to/ca.pem");
}

Command createSymmetricSecretCommand(App& app) {
  return createKindCommand<symmetricSecretOptions>(
      app, "symmetric SECRET_NAME", "Create or update a symmetric key secret.",
      "The tovra secrets create symmetric command creates or updates a secret holding a key "
      "for symmetric JWT algorithms.",
      "> tovra secrets create symmetric my-key --secret-key /path/to/secret.key");
}

Command createAsymmetricSecretCommand(App& app) {
  return createKindCommand<asymmetricSecretOptions>(
      app, "asymmetric SECRET_NAME", "Create or update an asymmetric key secret.",
      "The tovra secrets create asymmetric command creates or updates a secret holding a key "
      "pair, or one of its keys, for asymmetric JWT algorithms.",
      "> tovra secrets create asymmetric my-keys --public-key /path/to/public.pem "
      "--private-key /path/to/private.pem");
}

Command createTLSSecretCommand(App& app) {
  return createKindCommand<tlsSecretOptions>(
      app, "tls SECRET_NAME", "Create or update a TLS secret.",
      "The tovra secrets create tls command creates or updates a secret holding a certificate "
      "and its private key, for providing client or server certificates.",
      "> tovra secrets create tls my-cert --cert /path/to/cert.pem --key /path/to/key.pem");
}

}  // namespace

// Assembles the command tree: list, delete and get sit directly under `secrets`, while the five
// kinds sit one level deeper under `create`.
Command secretCommand(App& app) {
  Command cmd({
      .use = "secrets",
      .aliases = {"secret"},
      .shortHelp = "Manage secrets for a Tovra project.",
      .longHelp = "The secrets commands manage the secrets of the currently configured project.",
  });
  cmd.AddCommand(listSecretsCommand(app));
  cmd.AddCommand(deleteSecretCommand(app));
  cmd.AddCommand(getSecretCommand(app));
  // `update` can be a mere alias, because createOrUpdateSecret decides between creating and
  // replacing by what it finds on the platform, not by the word the user typed.
  Command create({
      .use = "create SECRET_TYPE SECRET_NAME",
      .aliases = {"update"},
      .shortHelp = "Creates or updates a secret in the current project.",
      .longHelp = "The tovra secrets create commands create a secret of the given type in the "
                  "current project, or replace the one of that name.",
  });
  create.AddCommand(createGenericSecret(app));
  create.AddCommand(createTLSCASecretCommand(app));
  create.AddCommand(createSymmetricSecretCommand(app));
  create.AddCommand(createAsymmetricSecretCommand(app));
  create.AddCommand(createTLSSecretCommand(app));
  // `create` is moved into its parent here, so its subcommands have to be added before this point.
  cmd.AddCommand(std::move(create));
  return cmd;
}

}  // namespace tovra::cmd
