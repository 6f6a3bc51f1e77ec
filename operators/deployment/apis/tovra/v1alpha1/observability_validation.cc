/*
 * Checks an observability spec and gathers the problems, each with the path of its field, into one
 * list. validateSpec opens a Section for the default exporter, metrics, logs and traces in turn;
 * the Section runs the matching validator for each exporter that is set, counts it, and reports a
 * section with more than one. The exporter validators share the TLS and header checks. The
 * Sections append to the same list, so the order of calls is the order of the errors.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lib/k8s/validation.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/validation.h"

namespace tovra::deployment::v1alpha1 {
namespace field = k8s::field;
namespace {

// Added to the end of the messages about a missing colon, a port that is not a number and a port
// out of range.
constexpr std::string_view kOtlpHelp =
    "OTLP endpoints must be a hostname or IPv4 address, and a port number, separated by a colon, "
    "eg otel-collector.example.com:4317";

// Counts the exporters of one section as it validates them; more than one is an error on the
// section itself.
class Section {
 public:
  // Copies the path but keeps a reference to the list, which must therefore outlive the section.
  Section(const Path& path, ErrorList& errs) : path_(path), errs_(errs) {}

  void otlp(const std::optional<Otlp>& e) { check(e, "otlp", validateOtlp); }
  void splunkHec(const std::optional<SplunkHec>& e) { check(e, "splunkHec", validateSplunkHec); }
  void googleCloud(const std::optional<GoogleCloud>& e) {
    check(e, "googleCloud", validateGoogleCloud);
  }
  void prometheusWrite(const std::optional<PrometheusWrite>& e) {
    check(e, "prometheusWrite", validatePrometheusWrite);
  }
  // The console exporter has no settings to check.
  void tovraConsole(const std::optional<TovraConsole>& e) { count_ += e.has_value(); }
  // The three exporters that the default, metrics and logs sections share, in their order.
  template <class S>
  void shared(const S& section) {
    // Needs a section type with all three members, so it cannot be used for traces, which has no
    // splunkHec.
    otlp(section.otlp);
    splunkHec(section.splunkHec);
    googleCloud(section.googleCloud);
  }
  // Call it last, once the exporters have been counted. Three exporters still give one error,
  // because only the total is looked at.
  void finish(std::string_view detail) {
    if (count_ > 1)
      errs_.push_back(field::Invalid(path_, field::Value::omitted(), std::string(detail)));
  }

 private:
  // The optional and the validator must agree on the exporter type, so a mismatched pair does not
  // compile.
  template <class E>
  void check(const std::optional<E>& e, std::string_view name,
             ErrorList (*validate)(const Path&, const E&)) {
    if (!e) return;
    // Counts the exporter whether or not its settings are valid; a broken one still uses up the
    // section's single place.
    ++count_;
    field::append(errs_, validate(path_.child(name), *e));
  }

  Path path_;
  ErrorList& errs_;
  int count_ = 0;
};

// An optional sign and decimal digits, within the range of a 64-bit integer.
std::optional<std::int64_t> atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // from_chars takes a minus sign but no plus, so the sign is split off here and only a minus is
  // put back: "+80" is parsed as "80", and "-5" as "-5".
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text, so "80x" is not read as 80; a number too large for 64
  // bits fails through the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// A bad endpoint does not end the checks; TLS and headers are still looked at.
ErrorList validateOtlp(const Path& path, const Otlp& otlp) {
  ErrorList errs;
  Path endpoint = path.child("endpoint");
  if (otlp.endpoint.empty()) {
    errs.push_back(field::Required(endpoint));
  } else if (auto colon = otlp.endpoint.find(':'); colon == std::string::npos) {
    errs.push_back(field::Invalid(endpoint, otlp.endpoint, std::string(kOtlpHelp)));
  } else {
    // Splits at the first colon. "a:b:80" gives host "a" and port text "b:80", which then fails as
    // not being a number.
    std::string_view host = std::string_view(otlp.endpoint).substr(0, colon);
    std::string_view portText = std::string_view(otlp.endpoint).substr(colon + 1);
    auto port = atoi(portText);
    if (!port) {
      errs.push_back(
          field::Invalid(endpoint, otlp.endpoint,
                         fmt::format("Port '{}' is not a number. {}", portText, kOtlpHelp)));
    } else if (*port < 1 || *port > 65535) {
      // The parse is 64 bits wide, so 70000 gets here and is reported as out of range, not as text
      // that is no number.
      errs.push_back(
          field::Invalid(endpoint, *port, fmt::format("Invalid port number. {}", kOtlpHelp)));
    } else if (*port != 80 && *port != 443 && *port != 4317 && *port != 4318) {
      // The port is valid in general but not on the supported list: 8080 ends up here, 4317
      // passes.
      errs.push_back(field::Invalid(endpoint, *port,
                                    "Invalid port number. Only ports 80, 443, 4317 and 4318 are "
                                    "supported for OTLP (other ports are blocked in Tovra)."));
    }
    // Runs whatever the port turned out to be, so a bad host and a bad port are both reported at
    // once.
    field::append(errs, validateHostOrIPv4(endpoint, host));
  }
  field::append(errs, validateTls(path.child("tls"), otlp.tls));
  field::append(errs, validateHeaders(path.child("headers"), otlp.headers));
  return errs;
}

ErrorList validateSplunkHec(const Path& path, const SplunkHec& hec) {
  // The list starts with the errors of the token selector, and those of the endpoint and TLS
  // follow.
  ErrorList errs = validateTovraSecretKeyRef(path.child("tokenSecret"), hec.tokenSecret.name,
                                             hec.tokenSecret.key);
  field::append(errs, validateURL(path.child("endpoint"), hec.endpoint));
  field::append(errs, validateTls(path.child("tls"), hec.tls));
  return errs;
}

ErrorList validateGoogleCloud(const Path& path, const GoogleCloud& gc) {
  // The error points at the name inside the secret reference, not at the exporter.
  return validateLabelWithLength(path.child("serviceAccountKeySecret", "name"), 60,
                                 gc.serviceAccountKeySecret.name);
}

ErrorList validatePrometheusWrite(const Path& path, const PrometheusWrite& pw) {
  // Unlike the OTLP endpoint, this one is a full URL, so the list of permitted ports does not
  // apply.
  ErrorList errs = validateURL(path.child("endpoint"), pw.endpoint);
  field::append(errs, validateTls(path.child("tls"), pw.tls));
  field::append(errs, validateHeaders(path.child("headers"), pw.headers));
  return errs;
}

ErrorList validateTls(const Path& path, const TLSObservability& tls) {
  ErrorList errs;
  // Each clash is tested on its own: insecure together with the other three settings gives three
  // errors.
  if (tls.insecure) {
    if (tls.insecureSkipVerify)
      errs.push_back(field::Invalid(path.child("insecureSkipVerify"), true,
                                    "insecureSkipVerify cannot be used when insecure is true"));
    if (tls.caSecret)
      errs.push_back(field::Invalid(path.child("caSecret"), field::Value::omitted(),
                                    "caSecret cannot be used when insecure is true"));
    if (tls.clientCertSecret)
      errs.push_back(field::Invalid(path.child("clientCertSecret"), field::Value::omitted(),
                                    "clientCertSecret cannot be used when insecure is true"));
  }
  // Not tied to insecure, so a secret that is both out of place and badly named is reported for
  // each reason.
  if (tls.caSecret)
    field::append(errs,
                  validateLabelWithLength(path.child("caSecret", "name"), 60, tls.caSecret->name));
  if (tls.clientCertSecret)
    field::append(errs, validateLabelWithLength(path.child("clientCertSecret", "name"), 60,
                                                tls.clientCertSecret->name));
  return errs;
}

ErrorList validateHeaders(const Path& path, const std::vector<Header>& headers) {
  ErrorList errs;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Header& h = headers[i];
    Path p = path.index(i);
    // An empty name gets only the "required" error; the header name syntax is checked just for
    // names that have text.
    if (h.name.empty()) {
      errs.push_back(field::Required(p.child("name")));
    } else {
      field::append(
          errs, toErrorList(p.child("name"), h.name, k8s::validation::IsHTTPHeaderName(h.name)));
    }
    // The two are equal when both are present or both are absent, and either case is wrong. Only
    // presence counts, so a header with the value "" is accepted.
    if (h.value.has_value() == h.valueFrom.has_value())
      errs.push_back(field::Invalid(p, field::Value::omitted(),
                                    "Either a value or valueFrom must be specified for a header"));
    // Looks at the selector even when a plain value is set too, so that its own errors are not
    // hidden behind the one above.
    if (h.valueFrom)
      field::append(errs, validateTovraSecretKeyRef(p.child("valueFrom", "secretKeyRef"),
                                                    h.valueFrom->secretKeySelector.name,
                                                    h.valueFrom->secretKeySelector.key));
  }
  return errs;
}

ErrorList validateProbabilisticSampling(const Path& path, std::string_view percentage) {
  ErrorList errs;
  // For example, "12.5" passes both tests below, while "101" is a number and fails only the range.
  Float32 f = parseFloat32(percentage);
  if (!f.ok)
    errs.push_back(field::Invalid(path, field::Value::omitted(),
                                  "invalid service descriptor: traces.sampling.probabilistic."
                                  "percentage must be a number"));
  // "NaN" reads as a number but lies in no range, so it is refused with the others.
  if (f.value > 100 || f.value < 0 || std::isnan(f.value))
    errs.push_back(field::Invalid(path, field::Value::omitted(),
                                  k8s::validation::InclusiveRangeError(0, 100)));
  return errs;
}

// Goes through exporter, metrics, logs and traces in that order, then the sampling percentage.
ErrorList TovraObservability::validateSpec() const {
  ErrorList errs;
  Path path("spec");
  // The list is declared before the sections because each of them writes into it through a
  // reference.
  Section exporter(path.child("exporter"), errs);
  exporter.shared(spec.globalExporter);
  exporter.tovraConsole(spec.globalExporter.tovraConsole);
  exporter.finish("At most one default exporter may be specified");

  // The only section with a Prometheus exporter, so that one is added to the shared three by hand.
  Section metrics(path.child("metrics"), errs);
  metrics.shared(spec.metricsExporter);
  metrics.tovraConsole(spec.metricsExporter.tovraConsole);
  metrics.prometheusWrite(spec.metricsExporter.prometheusWrite);
  metrics.finish("At most one metrics exporter may be specified");

  Section logs(path.child("logs"), errs);
  logs.shared(spec.logsExporter);
  logs.finish("At most one logs exporter may be specified");

  const auto& traces = spec.traces;
  // Calls the checks one by one because traces has no Splunk exporter for shared() to read.
  Section t(path.child("traces"), errs);
  t.otlp(traces.otlp);
  t.googleCloud(traces.googleCloud);
  t.tovraConsole(traces.tovraConsole);
  t.finish("At most one traces exporter may be specified");
  // Outside the section's count: sampling may go with any traces exporter, or with none. Its
  // errors carry the path of the sampling record, not of the percentage inside it.
  if (traces.sampling)
    field::append(errs,
                  validateProbabilisticSampling(path.child("traces", "sampling"),
                                                traces.sampling->probabilistic.samplingPercentage));
  return errs;
}

base::Result<void> TovraObservability::Validate() const {
  return field::toAggregate(validateSpec());
}

}  // namespace tovra::deployment::v1alpha1
