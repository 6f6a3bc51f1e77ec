// `projects config`: shows, sets and removes the message broker of a project.
// Most of the work is done before anything is sent: each broker kind has its
// own set of flags, Kafka servers must read as host:port, and every secret the
// broker refers to must already exist, with the right kind and data key, in
// every region of the project, or the broker would fail there at run time.
#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/projects/project.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/client/projects.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/config/files.h"
#include "cli/internal/printer/printer.h"
#include "lib/k8s/status.h"
#include "lib/strings/strings.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {
namespace {

namespace pj = projects::v1alpha;

// These spellings do double duty: run compares --broker-service with them exactly, case included,
// and then sends the same text as the broker type. Changing one changes both the command line and
// the request.
constexpr std::string_view kafkaService = "kafka";
constexpr std::string_view googlePubSubService = "google-pubsub";
constexpr std::string_view eventHubsService = "eventhubs";

// The two halves of a '<secret-name>/<data-key>' flag value: "db/password" becomes secretName "db"
// and key "password". parseSecretNameKey builds it and setSecretNameKey copies it into the
// request.
struct secretNameKey {
  std::string secretName;
  std::string key;
};

// Kafka SASL settings after checking. validateKafkaSasl returns one only when the flags, the
// server list and the secrets have all passed, so run copies the fields into the request without
// further tests.
struct kafkaSaslOptions {
  std::string brokerAuth;     // the mechanism, upper case
  std::string brokerServers;  // blanks removed
  std::string brokerUser;
  secretNameKey brokerPassword;
  std::string brokerCACertSecret;  // a secret name, may be empty
};

// The Event Hubs counterpart of kafkaSaslOptions, returned by validateAzureEventHubs once its four
// flags are set and both secrets have been found in the project's regions.
struct azureEventHubsOptions {
  secretNameKey connectionString;
  secretNameKey checkpointStoreSasToken;
  std::string checkpointStoreEndpoint;
  std::string checkpointStoreContainerName;
};

// Raw flag values for every broker kind, in one object. An empty string stands for a flag that was
// not given, so passing --broker-user "" is treated the same as leaving it out. The checks work on
// these fields and put their results in separate structs instead of changing them.
struct setBrokerOptions : commandOptions {
  explicit setBrokerOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;

  std::string brokerService;
  std::string gcpKeyFile;
  std::string gcpKey;
  std::string brokerConfigFile;
  std::string brokerAuth;
  std::string brokerBootstrapServers;
  std::string brokerUser;
  std::string brokerPasswordSecret;
  std::string brokerCACertSecret;
  std::string eventHubsConnectionStringSecret;
  std::string eventHubsSasTokenSecret;
  std::string eventHubsEndpoint;
  std::string eventHubsContainerName;
  std::string description;

  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> run(Command&, const Args&);
};

// A list of words as Go prints one: "[a b c]".
std::string bracketed(const std::vector<std::string_view>& parts) {
  // Used for error texts only: the pieces of "host:90:91" are shown as "[host 90 91]", which lets
  // the user see where the value was split.
  return fmt::format("[{}]", fmt::join(parts, " "));
}

// Names of the flags in `flags` whose value is empty (`wantEmpty`) or set.
std::vector<std::string> flagsWhere(
    const std::vector<std::pair<std::string_view, const std::string*>>& flags, bool wantEmpty) {
  // The result keeps the order of the list passed in, so messages name flags in a fixed order. The
  // list holds pointers, not copies; the strings behind them must live until the call returns.
  std::vector<std::string> out;
  for (const auto& [name, value] : flags)
    if (value->empty() == wantEmpty) out.push_back(fmt::format("--{}", name));
  return out;
}

// A decimal integer the way Go's strconv.Atoi reads one: an optional sign,
// then digits only.
std::optional<long long> parseInteger(std::string_view text) {
  // The sign is taken off by hand because std::from_chars accepts a minus but not a plus. "+9092"
  // therefore gives 9092, and "-1" gives -1 instead of a parse failure, which leaves the range
  // check to the caller.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a second sign.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. "90x2" parses as 90 but stops at the x, so end falls short of the text;
  // a number too large for long long sets ec. Either way the result is nullopt, which the caller
  // reports as a bad format, not as a bad range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Checks a comma-separated list and stops at the first bad entry. Blanks must already be gone,
// since a port such as " 9092" would fail parseInteger; validateKafkaSasl strips them first.
// Nothing is resolved or contacted here.
base::Result<void> validateKafkaServers(const std::string& servers) {
  for (std::string_view server : strings::Split(servers, ',')) {
    std::vector<std::string_view> parts = strings::Split(server, ':');
    // Exactly one colon is allowed, so a bare "b1" fails, and so does an IPv6 literal such as
    // "[::1]:9092", whose own colons split it into more than two parts.
    if (parts.size() != 2)
      return base::failf("invalid <hostname:port> format for  {}", bracketed(parts));
    if (parts[0].empty()) return base::failf("invalid hostname {}", server);
    std::optional<long long> port = parseInteger(parts[1]);
    if (!port) return base::failf("invalid port format for  {}", bracketed(parts));
    // Both ends are accepted: 0 and 65535 pass, while 65536 and -1 parse as numbers and are turned
    // down here with the range message.
    if (*port < 0 || *port > 65535)
      return base::failf("invalid port number for  {}, it must be in the range 0 to 65535",
                         bracketed(parts));
  }
  return {};
}

// Splits the flag value on '/', which must give exactly two parts: "db/password" passes, "db" and
// "a/b/c" do not. The flag name is passed without its dashes and serves only the message, so the
// user learns which of several secret flags is malformed.
base::Result<secretNameKey> parseSecretNameKey(const std::string& value, std::string_view flag) {
  std::vector<std::string_view> parts = strings::Split(value, '/');
  if (parts.size() != 2)
    return base::failf(
        "incorrect --{} syntax. It needs to be in the format '<secret-name>/<data-key>'", flag);
  return secretNameKey{std::string(parts[0]), std::string(parts[1])};
}

// The checks of secrets against every region of the project.
class secretChecker {
 public:
  // Keeps a reference to the App, which must outlive the checker. Nothing is fetched yet, so the
  // broker kinds that need no secrets pay nothing for having one constructed.
  secretChecker(App& app, names::ProjectName project) : app_(app), project_(std::move(project)) {}

  // The lambda captures by reference, which works because eachRegion calls it before returning and
  // does not store it. The kind is tested before the key, so a secret of the wrong kind is
  // reported as such even when the key is absent too.
  base::Result<void> validateGenericSecret(const secretNameKey& ref) {
    return eachRegion(ref.secretName,
                      [&](const deployment::v1alpha1::TovraSecret& secret,
                          const std::string& region) -> base::Result<void> {
                        if (secret.spec.type != "generic")
                          return needsKind(ref.secretName, region, "generic");
                        if (!secret.spec.data.contains(ref.key))
                          return base::failf("secret {} in region {} does not contain key {}",
                                             ref.secretName, region, ref.key);
                        return {};
                      });
  }

  // Takes a plain secret name, not a name and key pair, and so checks the kind alone and no data
  // key.
  base::Result<void> validateTLSCASecret(const std::string& name) {
    return eachRegion(name,
                      [&](const deployment::v1alpha1::TovraSecret& secret,
                          const std::string& region) -> base::Result<void> {
                        if (secret.spec.type != "tls-ca") return needsKind(name, region, "tls-ca");
                        return {};
                      });
  }

 private:
  using Check = std::function<base::Result<void>(const deployment::v1alpha1::TovraSecret&,
                                                 const std::string& region)>;

  // Returns the bare error instead of a Result, so it can be returned directly from the checks,
  // whose Result type is built from it.
  static std::unexpected<base::Error> needsKind(const std::string& name, const std::string& region,
                                                std::string_view kind) {
    return base::failf(
        "secret {} in region {} needs to be a '{}' secret. You can check the secret type with "
        "the command `tovra secret list `",
        name, region, kind);
  }

  // Fetches the named secret in one region after another and runs the check on each copy. The
  // first failure ends the loop, so the message names one region even if others have the same
  // problem. With an empty region list there is nothing to check and the call succeeds.
  base::Result<void> eachRegion(const std::string& name, const Check& check) {
    // The list is loaded on the first check and kept for the later ones, so a Kafka password and a
    // CA certificate are tested against the same regions with one lookup. The optional separates
    // "not loaded" from "loaded but empty", which a plain vector could not.
    if (!regions_)
      regions_ = TRY(client::Projects(*TRY(app_.managementClient())).GetCachedRegions(project_));
    for (const pj::Region& region : *regions_) {
      // Takes the part after the last slash, so "a/b/eu" gives "eu". A name without a slash is
      // kept whole: rfind returns npos, and npos + 1 wraps round to 0. The short form is what the
      // error messages show.
      std::string realm = region.name().substr(region.name().rfind('/') + 1);
      client::ConfiguredK8sClient k8s =
          TRY(client::GetK8sClient(*TRY(app_.managementClient()), project_, &region, app_.io.out));
      auto secret = k8s.GetTovraSecret(name);
      if (!secret) {
        // Only a missing secret gets the friendlier text with its region. Other failures, such as
        // a refused or broken connection, are passed on unchanged so that they are not mistaken
        // for a missing secret.
        if (k8s::IsNotFound(secret.error()))
          return base::failf("secret {} not found in region {}", name, realm);
        return base::fail(secret.error());
      }
      TRY(check(*secret, realm));
    }
    return {};
  }

  App& app_;
  names::ProjectName project_;
  std::optional<std::vector<pj::Region>> regions_;
};

// Used on the --broker-config-file path, where a file and SASL flags exclude each other. It
// collects the SASL flags that are set, asking flagsWhere for the non-empty ones, so one message
// can name all the conflicts.
base::Result<void> validateKafkaConfig(const setBrokerOptions& o) {
  std::vector<std::string> set =
      flagsWhere({{"broker-auth", &o.brokerAuth},
                  {"broker-bootstrap-servers", &o.brokerBootstrapServers},
                  {"broker-user", &o.brokerUser},
                  {"broker-password-secret", &o.brokerPasswordSecret},
                  {"broker-ca-cert-secret", &o.brokerCACertSecret}},
                 false);
  if (!set.empty())
    return base::failf(
        "detected flag --broker-config-file, cannot set the following SASL flag(s) at the same "
        "time {}",
        fmt::join(set, " "));
  return {};
}

// Turns the raw SASL flags into checked settings. The order runs from cheap to costly: missing
// flags, mechanism and server syntax are settled locally before the first secret lookup goes out
// to the regions.
base::Result<kafkaSaslOptions> validateKafkaSasl(const setBrokerOptions& o,
                                                 secretChecker& secrets) {
  kafkaSaslOptions sasl;
  sasl.brokerServers = o.brokerBootstrapServers;
  // Lets users write "b1:9092, b2:9092", which becomes "b1:9092,b2:9092". The cleaned copy is also
  // what the checks below look at, so a value made only of blanks counts as missing.
  std::erase(sasl.brokerServers, ' ');
  std::vector<std::string> missing =
      flagsWhere({{"broker-auth", &o.brokerAuth},
                  {"broker-bootstrap-servers", &sasl.brokerServers},
                  {"broker-user", &o.brokerUser},
                  {"broker-password-secret", &o.brokerPasswordSecret}},
                 true);
  if (!missing.empty()) {
    // The CA certificate is optional and so never listed as missing, but giving it shows that SASL
    // was intended. With that flag alone the user is told which four SASL flags are missing; with
    // no SASL flag at all, the message offers the config file as well.
    bool anySasl = !o.brokerAuth.empty() || !sasl.brokerServers.empty() || !o.brokerUser.empty() ||
                   !o.brokerPasswordSecret.empty() || !o.brokerCACertSecret.empty();
    if (anySasl) return base::failf("missing {} for Kafka SASL auth", fmt::join(missing, " "));
    return base::failf("you need to provide either --broker-config-file or SASL auth settings {}",
                       fmt::join(missing, " "));
  }
  // The flag is matched in lower case only, so "PLAIN" is refused, and mapped to the upper-case
  // name that goes into the request. A new mechanism needs a branch here and a mention in both the
  // error text and the flag help.
  if (o.brokerAuth == "scram-sha-256")
    sasl.brokerAuth = "SCRAM-SHA-256";
  else if (o.brokerAuth == "scram-sha-512")
    sasl.brokerAuth = "SCRAM-SHA-512";
  else if (o.brokerAuth == "plain")
    sasl.brokerAuth = "PLAIN";
  else
    return base::failf(
        "--broker-auth supported types are scram-sha-256, scram-sha-512, plain. Invalid value "
        "specified: {}",
        o.brokerAuth);
  TRY(validateKafkaServers(sasl.brokerServers));
  sasl.brokerUser = o.brokerUser;
  sasl.brokerPassword = TRY(parseSecretNameKey(o.brokerPasswordSecret, "broker-password-secret"));
  TRY(secrets.validateGenericSecret(sasl.brokerPassword));
  // An empty name skips the lookup, and the empty string is then stored and sent as it is.
  if (!o.brokerCACertSecret.empty()) TRY(secrets.validateTLSCASecret(o.brokerCACertSecret));
  sasl.brokerCACertSecret = o.brokerCACertSecret;
  return sasl;
}

// Follows the pattern of validateKafkaSasl, except that all four flags are mandatory. The second
// secret flag is parsed only after the first secret has been looked up, so a syntax error in it
// shows up after those remote calls.
base::Result<azureEventHubsOptions> validateAzureEventHubs(const setBrokerOptions& o,
                                                           secretChecker& secrets) {
  if (!o.brokerConfigFile.empty())
    return base::failf("'--broker-service eventhubs' does not work with '--broker-config-file'");
  const std::vector<std::pair<std::string_view, const std::string*>> flags = {
      {"event-hubs-checkpoint-store-endpoint", &o.eventHubsEndpoint},
      {"event-hubs-checkpoint-store-container-name", &o.eventHubsContainerName},
      {"event-hubs-connection-string-secret", &o.eventHubsConnectionStringSecret},
      {"event-hubs-checkpoint-store-sas-token-secret", &o.eventHubsSasTokenSecret}};
  std::vector<std::string> missing = flagsWhere(flags, true);
  if (!missing.empty()) {
    // With one to three flags absent, the user has started on the settings and is told what is
    // missing. With all four absent, the message explains that the settings are needed at all.
    if (missing.size() < flags.size())
      return base::failf("missing {} for Azure Event Hubs auth", fmt::join(missing, " "));
    return base::failf("you need to provide Azure Event Hubs auth settings {}",
                       fmt::join(missing, " "));
  }
  azureEventHubsOptions azure;
  azure.connectionString = TRY(
      parseSecretNameKey(o.eventHubsConnectionStringSecret, "event-hubs-connection-string-secret"));
  TRY(secrets.validateGenericSecret(azure.connectionString));
  azure.checkpointStoreSasToken = TRY(parseSecretNameKey(
      o.eventHubsSasTokenSecret, "event-hubs-checkpoint-store-sas-token-secret"));
  TRY(secrets.validateGenericSecret(azure.checkpointStoreSasToken));
  azure.checkpointStoreEndpoint = o.eventHubsEndpoint;
  azure.checkpointStoreContainerName = o.eventHubsContainerName;
  return azure;
}

// Returns the key text from whichever of the two flags was given. Exactly one must be set: neither
// and both are errors, decided before a file is opened.
base::Result<std::string> googleKey(const setBrokerOptions& o) {
  if (o.gcpKey.empty() && o.gcpKeyFile.empty())
    return base::failf(
        "either --gcp-key or --gcp-key-file must be supplied when setting a google-pubsub broker");
  if (!o.gcpKey.empty() && !o.gcpKeyFile.empty())
    return base::failf("--gcp-key and --gcp-key-file are mutually exclusive");
  std::string key = o.gcpKey;
  if (!o.gcpKeyFile.empty()) {
    auto content = config::readFile(o.gcpKeyFile, config::kMaxKeyFile);
    if (!content)
      return base::fail(
          base::wrapf(content.error(), "error reading gcp key file {}: {}", o.gcpKeyFile));
    key = std::move(*content);
  }
  // Runs on the final text, so a key typed on the command line and one read from a file pass the
  // same validation.
  if (auto valid = command::validateGcpKey(key); !valid)
    return base::fail(base::wrapf(valid.error(), "error validating gcp key: {}"));
  return key;
}

// The target is a submessage obtained through a mutable_ accessor, so it belongs to the request
// and is written in place; there is nothing to free or hand back.
void setSecretNameKey(pj::SecretNameKey* out, const secretNameKey& in) {
  out->set_secretname(in.secretName);
  out->set_key(in.key);
}

// Picks one branch by broker kind, and each branch validates its flags before filling its part of
// the request. Errors return early through TRY, so a failed check leaves the stored configuration
// untouched.
base::Result<void> setBrokerOptions::run(Command&, const Args&) {
  const setBrokerOptions& o = *this;
  names::ProjectName projectName = TRY(project.currentProject());
  secretChecker secrets(app, projectName);
  pj::SetBrokerConfigRequest req;
  // This test must come before the plain Kafka one, which would otherwise match first and ignore
  // the config file. The file is read before conflicting SASL flags are looked for, so an
  // unreadable file is the error reported when both problems exist.
  if (o.brokerService == kafkaService && !o.brokerConfigFile.empty()) {
    auto content = config::readFile(o.brokerConfigFile, config::kMaxKeyFile);
    if (!content)
      return base::fail(base::wrapf(content.error(), "error reading broker-config-file {}: {}",
                                    o.brokerConfigFile));
    TRY(validateKafkaConfig(o));
    req.set_broker_config(std::move(*content));
  } else if (o.brokerService == kafkaService) {
    kafkaSaslOptions sasl = TRY(validateKafkaSasl(o, secrets));
    pj::KafkaSaslConfig* c = req.mutable_kafka_sasl_config();
    c->set_auth_mechanism(sasl.brokerAuth);
    c->set_servers(sasl.brokerServers);
    c->set_username(sasl.brokerUser);
    setSecretNameKey(c->mutable_password_secret(), sasl.brokerPassword);
    c->set_ca_cert_secret(sasl.brokerCACertSecret);
  } else if (o.brokerService == eventHubsService) {
    azureEventHubsOptions azure = TRY(validateAzureEventHubs(o, secrets));
    pj::AzureEventHubsConfig* c = req.mutable_azure_event_hubs_config();
    setSecretNameKey(c->mutable_connection_string_secret(), azure.connectionString);
    setSecretNameKey(c->mutable_checkpoint_store_sas_token_secret(), azure.checkpointStoreSasToken);
    c->set_checkpoint_store_endpoint(azure.checkpointStoreEndpoint);
    c->set_checkpoint_store_container_name(azure.checkpointStoreContainerName);
  } else if (o.brokerService == googlePubSubService) {
    // The Google key travels in the same broker_config field as the contents of a Kafka config
    // file. The broker type set below tells the two apart.
    req.set_broker_config(TRY(googleKey(o)));
  } else {
    return base::failf("unsupported broker service: {}, valid types are [{}, {}]",
                       cmdline::Quote(o.brokerService), googlePubSubService, kafkaService);
  }
  // Common to all branches. The value has matched one of the constants by now, since anything else
  // returned above.
  req.set_broker_type(o.brokerService);
  req.set_description(o.description);
  // The single call that changes anything. The success line is printed only after it returns
  // without error.
  TRY(client::Projects(*TRY(app.managementClient())).SetBrokerConfig(projectName, req));
  app.print().Infof("Broker configuration set.");
  return {};
}

// Ties each flag to a field of this object, with an empty default. The checks depend on that
// default: flagsWhere and the empty() tests could not tell an omitted flag from a given one if it
// were something else.
void setBrokerOptions::addFlags(cmdline::FlagSet& f) {
  setBrokerOptions& o = *this;
  f.StringVar(o.brokerService, "broker-service", 0, "",
              "The type of the broker service, one of: [google-pubsub, kafka]. Required.");
  f.MarkRequired("broker-service");
  f.StringVar(o.gcpKeyFile, "gcp-key-file", 0, "",
              "The GCP key file. Either this or --gcp-key is required if google-pubsub is the "
              "broker service.");
  f.StringVar(o.gcpKey, "gcp-key", 0, "",
              "The GCP key. Either this or --gcp-key-file is required if google-pubsub is the "
              "broker service.");
  f.StringVar(o.brokerConfigFile, "broker-config-file", 0, "",
              "(Deprecated) The broker configuration file. Required if kafka is the broker "
              "service and NOT using SASL auth.");
  f.StringVar(o.brokerAuth, "broker-auth", 0, "",
              "Select the Kafka authentication mechanism. Supported types are scram-sha-256, "
              "scram-sha-512, plain.");
  f.StringVar(o.brokerBootstrapServers, "broker-bootstrap-servers", 0, "",
              "Kafka bootstrap servers separated by commas. Each server is in the format "
              "'hostname:port'. ");
  f.StringVar(o.brokerUser, "broker-user", 0, "", "Kafka username.");
  f.StringVar(o.brokerPasswordSecret, "broker-password-secret", 0, "",
              "The Kafka password secret in format '<secret-name>/<data-key>'. NOTE: The secret "
              "can be generated by the command 'tovra secrets create generic'");
  f.StringVar(o.brokerCACertSecret, "broker-ca-cert-secret", 0, "",
              "The Kafka CA cert secret name. NOTE: The secret can be generated by the command "
              "'tovra secrets create tls-ca'");
  f.StringVar(o.eventHubsConnectionStringSecret, "event-hubs-connection-string-secret", 0, "",
              "The Azure Event Hubs connection string secret in format "
              "'<secret-name>/<data-key>'. NOTE: The secret can be generated by the command "
              "'tovra secrets create generic'");
  f.StringVar(o.eventHubsSasTokenSecret, "event-hubs-checkpoint-store-sas-token-secret", 0, "",
              "The Azure Event Hubs checkpoint store's SAS token secret in format "
              "'<secret-name>/<data-key>'. NOTE: The secret can be generated by the command "
              "'tovra secrets create generic'");
  f.StringVar(o.eventHubsEndpoint, "event-hubs-checkpoint-store-endpoint", 0, "",
              "The Azure Event Hubs checkpoint store's endpoint, such as "
              "https://mystorageaccount.blob.core.windows.net");
  f.StringVar(o.eventHubsContainerName, "event-hubs-checkpoint-store-container-name", 0, "",
              "The Azure Event Hubs checkpoint store's container-name");
  // Marks the Event Hubs flags as hidden. They stay registered, and the eventhubs branch of run
  // reads them like the others. A misspelt name here would not match its StringVar above, so the
  // two must be kept in step.
  for (std::string_view hidden :
       {"event-hubs-connection-string-secret", "event-hubs-checkpoint-store-sas-token-secret",
        "event-hubs-checkpoint-store-endpoint", "event-hubs-checkpoint-store-container-name"})
    f.MarkHidden(hidden);
  f.StringVar(o.description, "description", 0, "", "The description of the broker setting.");
  project.addFlags(f);
}

// Extra words after "broker" are accepted and have no effect, since run ignores its arguments. The
// same holds for the unset and get commands below.
Command setBrokerCommand(App& app) {
  return newCommand<setBrokerOptions>(
      app, {
               .use = "broker",
               .shortHelp = "Set the broker.",
               .longHelp = "Set the message broker that the services of the project publish "
                           "events to and consume events from.",
               .args = cmdline::ArbitraryArgs(),
           });
}

// Needs only the project flags. The removal is sent at once, without a prompt and without first
// reading what is configured.
struct unsetBrokerOptions : commandOptions {
  explicit unsetBrokerOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    TRY(client::Projects(*TRY(app.managementClient()))
            .DeleteBrokerConfig(TRY(project.currentProject())));
    app.print().Infof("Broker configuration unset.");
    return {};
  }
};

Command unsetBrokerCommand(App& app) {
  return newCommand<unsetBrokerOptions>(
      app, {
               .use = "broker",
               .shortHelp = "Unset the broker.",
               .longHelp = "Remove the message broker configuration of the project.",
               .args = cmdline::ArbitraryArgs(),
           });
}

// Reads the configuration and hands it to the printer as an object. The printer's result is
// returned, so a failure to print becomes the failure of the command.
struct getBrokerOptions : commandOptions {
  explicit getBrokerOptions(App& app) : commandOptions(app), project(app) {}

  projectOpts project;
  void addFlags(cmdline::FlagSet& flags) { project.addFlags(flags); }
  base::Result<void> run(Command&, const Args&) {
    auto broker = TRY(client::Projects(*TRY(app.managementClient()))
                          .GetBrokerConfig(TRY(project.currentProject())));
    return app.print().Object(broker);
  }
};

Command getBrokerCommand(App& app) {
  return newCommand<getBrokerOptions>(
      app, {
               .use = "broker",
               .shortHelp = "Display broker configuration.",
               .longHelp = "Display the message broker configuration of the project.",
               .args = cmdline::ArbitraryArgs(),
           });
}

}  // namespace

// Builds the tree `config set|unset|get broker`, with the verb before the resource. A further
// resource would need its own command under each verb that applies to it.
Command configProjectCommands(App& app) {
  Command cmd({
      .use = "config",
      .shortHelp = "Manage project configs.",
      .longHelp = "Manage the configuration of a project, such as its message broker.",
  });
  // AddCommand returns a reference to the subcommand just added, through which its child is
  // attached. Each reference is used before the next verb is added to cmd; keep that order, so
  // that nothing depends on older references surviving a later AddCommand.
  Command& set = cmd.AddCommand({
      .use = "set",
      .shortHelp = "Set project resources.",
      .longHelp = "Set and unset change one resource of the project.\n\n"
                  "To set the broker, use --broker-service with one of google-pubsub or kafka. "
                  "For google-pubsub, one of --gcp-key or --gcp-key-file is required.",
  });
  set.AddCommand(setBrokerCommand(app));
  Command& unset = cmd.AddCommand({
      .use = "unset",
      .shortHelp = "Unset project resources.",
      .longHelp = "Set and unset change one resource of the project.",
  });
  unset.AddCommand(unsetBrokerCommand(app));
  Command& get = cmd.AddCommand({
      .use = "get",
      .shortHelp = "Display project config information.",
      .longHelp = "Display configuration information of the project.",
  });
  get.AddCommand(getBrokerCommand(app));
  return cmd;
}

}  // namespace tovra::cmd
