// The exporter leaves of `projects observability set` and `config traces`: flags turned into
// one exporter record, put into the section of the command's scope.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cmd/tovra/projects/observability/observability.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;
using Spec = v1::TovraObservabilitySpec;

namespace {

// The exporter's own TLS settings. Its --insecure shadows the hidden global one on these
// leaves, so there a plain-text management connection comes only from the context.
struct observabilityTLSOpts {
  // Turns TLS off altogether, whereas insecureSkipVerify keeps TLS and gives up checking the
  // server's certificate. Both are copied into the record as given.
  bool insecure = false;
  std::string clientCertSecret;
  std::string serverCASecret;
  bool insecureSkipVerify = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(insecure, "insecure", 0, false, "If set to true, TLS will not be used.");
    flags.StringVar(clientCertSecret, "client-cert-secret", 0, "",
                    "If set, will use the given TLS secret for client TLS authentication.");
    flags.StringVar(serverCASecret, "server-ca-secret", 0, "",
                    "If set, will use the given TLS CA secret for server TLS verification.");
    flags.BoolVar(insecureSkipVerify, "insecure-skip-verify", 0, false,
                  "If set to true, the certificate supplied by the server will not be verified.");
  }

  // Builds a record even when no TLS flag was given; it then holds two false values and no
  // secrets.
  v1::TLSObservability record() const {
    v1::TLSObservability tls{.insecure = insecure, .insecureSkipVerify = insecureSkipVerify};
    // An empty flag leaves the reference unset instead of storing one with an empty name. With
    // --server-ca-secret ca alone, caSecret names ca and clientCertSecret stays unset.
    if (!serverCASecret.empty()) tls.caSecret = k8s::LocalObjectReference{.name = serverCASecret};
    if (!clientCertSecret.empty())
      tls.clientCertSecret = k8s::LocalObjectReference{.name = clientCertSecret};
    return tls;
  }
};

// Name and value pairs in the order of first appearance; a repeated name keeps its last value.
template <class V>
void putOrdered(std::vector<std::pair<std::string, V>>& entries, std::string name, V value) {
  // A linear search that keeps positions stable: A=1, B=2, A=3 gives A=3 and then B=2, as the
  // third pair overwrites the first in place.
  for (auto& [n, v] : entries)
    if (n == name) {
      v = std::move(value);
      return;
    }
  entries.emplace_back(std::move(name), std::move(value));
}

struct observabilityHeaderOpts {
  std::vector<std::string> rawHeaderValues;   // --header
  std::vector<std::string> rawHeaderSecrets;  // --header-secret
  // Filled by validate from the raw flag values above, and the source that records reads. Calling
  // records before validate would yield no headers, whatever was passed.
  std::vector<std::pair<std::string, std::string>> headerValues;
  std::vector<std::pair<std::string, k8s::SecretKeySelector>> headerSecrets;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringArrayVar(
        rawHeaderValues, "header", 0, {},
        "A key=value pair that will be added to the headers of outgoing requests. Can be passed "
        "multiple times, for example --header My-Header-1=value1 --header My-Header-2=\"value2 "
        "with spaces\".");
    flags.StringArrayVar(rawHeaderSecrets, "header-secret", 0, {},
                         "A key=secret/secret-key pair, for example --header-secret "
                         "X-Token=my-secret/token. Can be passed multiple times.");
  }

  // Parses both flag lists and gathers the problems instead of stopping at the first, so one run
  // reports each bad entry. A bad entry is skipped and makes the whole call fail at the end.
  base::Result<void> validate() {
    // Starting from empty lists keeps a second call from mixing in the entries of an earlier one.
    headerValues.clear();
    headerSecrets.clear();
    std::vector<std::string> problems;
    for (const std::string& entry : rawHeaderValues) {
      // The first '=' splits the pair, so a value may contain more of them: X=a=b gives the name X
      // and the value a=b. E= is accepted and gives an empty value.
      auto eq = entry.find('=');
      if (eq == std::string::npos) {
        problems.push_back(fmt::format(
            "Invalid key pair - header values must be an '=' separated pair, for example, "
            "My-Header=somevalue: '{}'",
            entry));
        continue;
      }
      putOrdered(headerValues, entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const std::string& entry : rawHeaderSecrets) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) {
        problems.push_back(
            fmt::format("Invalid key pair - header secret values must be an '=' separated pair, eg "
                        "My-Header=some-secret/some-key: '{}'",
                        entry));
        continue;
      }
      std::string ref = entry.substr(eq + 1);
      // The search runs on the part after '=', and the first '/' splits it.
      // X-Token=my-secret/token gives the secret my-secret and the key token, while X=a/b/c gives
      // the secret a and the key b/c.
      auto slash = ref.find('/');
      if (slash == std::string::npos) {
        problems.push_back(fmt::format(
            "Invalid header secret key reference - secret must be the secret name and secret key "
            "separated by a '/': '{}'",
            entry));
        continue;
      }
      putOrdered(
          headerSecrets, entry.substr(0, eq),
          k8s::SecretKeySelector{.name = ref.substr(0, slash), .key = ref.substr(slash + 1)});
    }
    if (problems.empty()) return {};
    // One message for the whole set: this heading, then a line for each problem, indented by a
    // tab.
    std::string text = "Invalid entries in options\n";
    for (const std::string& p : problems) text += "\t" + p + "\n";
    // The text goes in as an argument, not as the format, because it quotes user input in which
    // braces could be taken for placeholders.
    return base::failf("{}", text);
  }

  // Plain values come first and secret references after them, each group in its own order, however
  // the two flags were mixed on the command line. Exactly one of value and valueFrom is set here
  // for each header.
  std::vector<v1::Header> records() const {
    std::vector<v1::Header> out;
    for (const auto& [name, value] : headerValues) out.push_back({.name = name, .value = value});
    for (const auto& [name, ref] : headerSecrets)
      out.push_back({.name = name, .valueFrom = v1::ValueFrom{.secretKeySelector = ref}});
    return out;
  }
};

base::Result<void> required(const std::string& value, std::string_view flag) {
  // An empty value counts as not given, so --endpoint "" fails in the same way as leaving the flag
  // out.
  if (value.empty()) return base::failf("--{} is required", flag);
  return {};
}

// A section that becomes {record}: only `member` set, every other member of it gone.
template <class Section, class R>
void becomeOnly(Section& section, std::optional<R> Section::*member, R record) {
  // The reset must come before the assignment, or it would wipe the new record. It also removes an
  // exporter of another kind: metrics that went to Prometheus and are now set to OTLP hold otlp
  // alone. The validation of the whole spec refuses two exporters in one section.
  section = Section{};
  section.*member = std::move(record);
}

// Scope default starts a new spec, so every other section, the sampling, the log level and the
// heap dump settings go too; a traces exporter drops the sampling with the rest of its section.
Spec placeExporter(const observabilityScope& scope, Spec s, v1::Otlp r) {
  if (scope == "default") {
    // This clears resourceSync as well, which does no lasting harm because updateObservability
    // puts the stored one back into the result.
    s = Spec{};
    becomeOnly(s.globalExporter, &v1::TovraObservabilityGlobal::otlp, std::move(r));
  }
  // A scope is a single word, so at most one of these tests holds. A word that matches none
  // returns the spec as it came.
  if (scope == "metrics")
    becomeOnly(s.metricsExporter, &v1::TovraObservabilityMetrics::otlp, std::move(r));
  if (scope == "logs") becomeOnly(s.logsExporter, &v1::TovraObservabilityLogs::otlp, std::move(r));
  if (scope == "traces") becomeOnly(s.traces, &v1::TovraObservabilityTraces::otlp, std::move(r));
  return s;
}

// Splunk HEC records go into the default, metrics or logs section. There is no traces branch, so
// with that scope the spec would come back unchanged.
Spec placeExporter(const observabilityScope& scope, Spec s, v1::SplunkHec r) {
  if (scope == "default") {
    s = Spec{};
    becomeOnly(s.globalExporter, &v1::TovraObservabilityGlobal::splunkHec, std::move(r));
  }
  if (scope == "metrics")
    becomeOnly(s.metricsExporter, &v1::TovraObservabilityMetrics::splunkHec, std::move(r));
  if (scope == "logs")
    becomeOnly(s.logsExporter, &v1::TovraObservabilityLogs::splunkHec, std::move(r));
  return s;
}

// Has the same four branches as the OTLP overload, with the same resets. For traces, the sampling
// settings are lost and have to be configured again afterwards.
Spec placeExporter(const observabilityScope& scope, Spec s, v1::GoogleCloud r) {
  if (scope == "default") {
    s = Spec{};
    becomeOnly(s.globalExporter, &v1::TovraObservabilityGlobal::googleCloud, std::move(r));
  }
  if (scope == "metrics")
    becomeOnly(s.metricsExporter, &v1::TovraObservabilityMetrics::googleCloud, std::move(r));
  if (scope == "logs")
    becomeOnly(s.logsExporter, &v1::TovraObservabilityLogs::googleCloud, std::move(r));
  if (scope == "traces")
    becomeOnly(s.traces, &v1::TovraObservabilityTraces::googleCloud, std::move(r));
  return s;
}

// The scope is ignored, as the record has one possible place, the metrics section. The parameter
// is there so that storeExporter can call each overload in the same way.
Spec placeExporter(const observabilityScope&, Spec s, v1::PrometheusWrite r) {
  becomeOnly(s.metricsExporter, &v1::TovraObservabilityMetrics::prometheusWrite, std::move(r));
  return s;
}

// Stores `record` in the section of `scope`.
template <class Record>
base::Result<void> storeExporter(observabilityOpts& observability, const observabilityScope& scope,
                                 const Record& record) {
  // The type of the record picks the placeExporter overload at compile time, so a new kind of
  // exporter needs an overload of its own. The spec passed in is moved from, so only the returned
  // one counts afterwards. The record is copied on each call and stays whole for another.
  return observability.updateObservability(
      [&](Spec& s) -> base::Result<Spec> { return placeExporter(scope, std::move(s), record); });
}

// The flags OTLP and Prometheus remote write share, after the region options.
struct endpointHeadersOpts {
  std::string endpoint;
  observabilityTLSOpts tls;
  observabilityHeaderOpts headers;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(endpoint, "endpoint", 0, "", "The endpoint to export to.");
    tls.addFlags(flags);
    headers.addFlags(flags);
  }
  // The endpoint is checked first, so without one the header entries are not looked at. The header
  // check also does the parsing, so this must succeed before headers.records() is used.
  base::Result<void> validate() {
    TRY(required(endpoint, "endpoint"));
    return headers.validate();
  }
};

// OTLP (`Record` v1::Otlp) and Prometheus remote write (v1::PrometheusWrite).
template <class Record>
struct setEndpointObservabilityOptions : commandOptions {
  // The scope is fixed when the command is built and is not a flag: it decides in run which
  // section of the spec is replaced.
  setEndpointObservabilityOptions(App& app, observabilityScope scope)
      : commandOptions(app), observability(app), scope(std::move(scope)) {}

  observabilityOpts observability;
  observabilityScope scope;
  endpointHeadersOpts exporter;

  void addFlags(cmdline::FlagSet& flags) {
    observability.addFlags(flags);
    exporter.addFlags(flags);
  }
  // Resolves the region first and then checks the flags. Run depends on both: the update uses the
  // resolved region, and the record uses the parsed headers.
  base::Result<void> validate(Command&, const Args&) {
    TRY(observability.resolve());
    return exporter.validate();
  }
  base::Result<void> run(Command&, const Args&) {
    // The same initializer serves both record types, so each must declare endpoint, headers and
    // tls in this order. The temporary record lives until storeExporter returns, which covers the
    // transform that refers to it.
    return storeExporter(observability, scope,
                         Record{.endpoint = exporter.endpoint,
                                .headers = exporter.headers.records(),
                                .tls = exporter.tls.record()});
  }
};

using setOtlpObservabilityOptions = setEndpointObservabilityOptions<v1::Otlp>;
using setPrometheusObservabilityOptions = setEndpointObservabilityOptions<v1::PrometheusWrite>;

struct setSplunkHecObservabilityOptions : commandOptions {
  setSplunkHecObservabilityOptions(App& app, observabilityScope scope)
      : commandOptions(app), observability(app), scope(std::move(scope)) {}

  observabilityOpts observability;
  observabilityScope scope;
  // The first three are required by validate. The last three may stay empty and are then stored as
  // empty strings in the record.
  std::string tokenSecretName, tokenSecretKey, endpoint, source, sourceType, index;
  observabilityTLSOpts tls;

  void addFlags(cmdline::FlagSet& flags) {
    observability.addFlags(flags);
    flags.StringVar(tokenSecretName, "token-secret-name", 0, "",
                    "The name of the Tovra secret to read the Splunk token from.");
    flags.StringVar(
        tokenSecretKey, "token-secret-key", 0, "",
        "The name of the key that the Splunk token is configured at in the Tovra secret.");
    flags.StringVar(endpoint, "endpoint", 0, "", "The endpoint to export to.");
    flags.StringVar(source, "source", 0, "",
                    "The name of the source, optional, will use the source configured for the "
                    "HEC connector in Splunk if not configured.");
    flags.StringVar(sourceType, "source-type", 0, "",
                    "The type of the source, optional, will use the source type configured for "
                    "the HEC connector in Splunk if not configured.");
    flags.StringVar(index, "index", 0, "",
                    "The index to target, optional, will use the indexes configured for the HEC "
                    "connector in Splunk if not configured.");
    tls.addFlags(flags);
  }
  // Stops at the first problem: with neither token flag given, only --token-secret-name is
  // reported.
  base::Result<void> validate(Command&, const Args&) {
    TRY(observability.resolve());
    TRY(required(tokenSecretName, "token-secret-name"));
    TRY(required(tokenSecretKey, "token-secret-key"));
    return required(endpoint, "endpoint");
  }
  base::Result<void> run(Command&, const Args&) {
    // The token itself is never read here: the record holds the secret's name and key. With the
    // name splunk and the key token, tokenSecret is {splunk, token}.
    return storeExporter(
        observability, scope,
        v1::SplunkHec{.tokenSecret = {.name = tokenSecretName, .key = tokenSecretKey},
                      .endpoint = endpoint,
                      .source = source,
                      .sourceType = sourceType,
                      .index = index,
                      .tls = tls.record()});
  }
};

struct setGoogleCloudObservabilityOptions : commandOptions {
  setGoogleCloudObservabilityOptions(App& app, observabilityScope scope)
      : commandOptions(app), observability(app), scope(std::move(scope)) {}

  observabilityOpts observability;
  observabilityScope scope;
  // Only the secret's name is stored. Unlike the Splunk token there is no flag for the key inside
  // it, which the help text fixes as key.json.
  std::string serviceAccountKeySecret;

  void addFlags(cmdline::FlagSet& flags) {
    observability.addFlags(flags);
    flags.StringVar(serviceAccountKeySecret, "service-account-key-secret", 0, "",
                    "The name of a Tovra Secret to read the service account secret key from. The "
                    "key should be in a property called 'key.json'.");
  }
  base::Result<void> validate(Command&, const Args&) {
    TRY(observability.resolve());
    return required(serviceAccountKeySecret, "service-account-key-secret");
  }
  base::Result<void> run(Command&, const Args&) {
    return storeExporter(
        observability, scope,
        v1::GoogleCloud{.serviceAccountKeySecret = {.name = serviceAccountKeySecret}});
  }
};

struct configTracesObservabilityOptions : commandOptions {
  explicit configTracesObservabilityOptions(App& app) : commandOptions(app), observability(app) {}

  observabilityOpts observability;
  // Kept as text and passed on unparsed: 10 on the command line is stored as the string "10", the
  // form the descriptor shows in quotes.
  std::string samplingPercentage;

  void addFlags(cmdline::FlagSet& flags) {
    observability.addFlags(flags);
    flags.StringVar(samplingPercentage, "probabilistic-sampling-percentage", 0, "",
                    "The percentage of traces to sample, for example set to \"10\" to sample "
                    "`10%` of the traces.");
  }
  base::Result<void> validate(Command&, const Args&) {
    TRY(observability.resolve());
    return required(samplingPercentage, "probabilistic-sampling-percentage");
  }
  base::Result<void> run(Command&, const Args&) {
    // Goes to updateObservability directly and not through storeExporter, since no exporter is
    // placed and no section is reset.
    return observability.updateObservability([&](Spec& s) -> base::Result<Spec> {
      // Replaces the sampling alone, so the traces exporter and the other sections stay. The order
      // of commands matters: setting a traces exporter after this one clears the sampling again.
      s.traces.sampling =
          v1::TovraTracesSampling{.probabilistic = {.samplingPercentage = samplingPercentage}};
      return s;
    });
  }
};

}  // namespace

// The scope serves twice, as a word in the help text and as the key that placeExporter compares.
// With "metrics" the help reads "export metrics to an OTLP collector" and the record goes into the
// metrics section. Rewording it for the help would change where the record is stored.
Command observabilitySetOtlpCommand(App& app, const observabilityScope& scope) {
  return newCommand<setOtlpObservabilityOptions>(
      app,
      {.use = "otlp",
       .shortHelp = fmt::format("Set your project to export {} to an OTLP collector.", scope)},
      scope);
}

Command observabilitySetSplunkHecCommand(App& app, const observabilityScope& scope) {
  return newCommand<setSplunkHecObservabilityOptions>(
      app,
      {.use = "splunk-hec",
       .shortHelp = fmt::format("Set your project to export {} to a Splunk HEC endpoint.", scope)},
      scope);
}

Command observabilitySetGoogleCloudCommand(App& app, const observabilityScope& scope) {
  return newCommand<setGoogleCloudObservabilityOptions>(
      app,
      {.use = "google-cloud",
       .shortHelp = fmt::format("Set your project to export {} to Google Cloud.", scope)},
      scope);
}

// Takes no scope from the caller. The "metrics" below fills the constructor's parameter, and the
// section is chosen by the type of the record.
Command observabilitySetPrometheusRemoteWriteCommand(App& app) {
  return newCommand<setPrometheusObservabilityOptions>(
      app,
      {.use = "prometheus",
       .shortHelp = "Set your project to export metrics to a Prometheus instance via the "
                    "Prometheus remote write protocol."},
      "metrics");
}

Command observabilityConfigTracesCommand(App& app) {
  return newCommand<configTracesObservabilityOptions>(
      app, {.use = "traces", .shortHelp = "Configure traces sampling for your Tovra project"});
}

}  // namespace tovra::cmd
