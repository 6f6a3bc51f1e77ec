/*
 * Pins the exact error texts of observability validation, first through Validate on a whole
 * TovraObservability, then by calling the OTLP, TLS, header and sampling validators directly. Most
 * checks compare the complete text, so they fix the order of the errors as well as their wording.
 * An empty expected text means the input is accepted, a lone error stands bare, and several errors
 * are joined by commas inside square brackets. A change to a message or to the order of checks in
 * the validators therefore has to be matched here.
 */
#include <functional>

#include <gtest/gtest.h>

#include "operators/deployment/apis/tovra/v1alpha1/observability.h"

namespace tovra::deployment::v1alpha1 {
namespace {

constexpr const char* kOtlpEndpointHelp =
    "OTLP endpoints must be a hostname or IPv4 address, and a port number, separated by a colon, "
    "eg otel-collector.example.com:4317";

// An empty list aggregates to a successful result and comes back as an empty string, so one
// comparison covers both accepted and refused input.
std::string aggregateText(const k8s::field::ErrorList& errs) {
  auto r = k8s::field::toAggregate(errs);
  return r ? "" : r.error().text();
}

// Each case changes a default-constructed spec, so the first one, which changes nothing, shows
// that no section is mandatory. The exporter limit is counted per section and reported at the
// section's path, not at one of the exporters.
TEST(ObservabilityValidation, SectionsAndExporters) {
  struct Case {
    const char* name;
    std::function<void(TovraObservabilitySpec&)> change;
    std::string want;
  } cases[] = {
      {"nothing set", [](auto&) {}, ""},
      {"otlp and splunk as default exporter",
       [](auto& s) {
         // Both exporters are complete on their own, which leaves the count as the only error.
         s.globalExporter.otlp = Otlp{.endpoint = "otel:4317"};
         s.globalExporter.splunkHec = SplunkHec{.tokenSecret = {"t", "k"}, .endpoint = "https://s"};
       },
       "spec.exporter: Invalid value: At most one default exporter may be specified"},
      {"each exporter validated before the count",
       [](auto& s) {
         // Both exporters lack a required field and there are two of them, so three errors are
         // expected: the field errors first, the count last. An early return after the first error
         // would break this case.
         s.globalExporter.otlp = Otlp{};
         s.globalExporter.googleCloud = GoogleCloud{};
       },
       "[spec.exporter.otlp.endpoint: Required value, "
       "spec.exporter.googleCloud.serviceAccountKeySecret.name: Required value, spec.exporter: "
       "Invalid value: At most one default exporter may be specified]"},
      {"console and prometheus as metrics exporters",
       [](auto& s) {
         s.metricsExporter.tovraConsole = TovraConsole{};
         s.metricsExporter.prometheusWrite = PrometheusWrite{.endpoint = "http://p:9090/write"};
       },
       "spec.metrics: Invalid value: At most one metrics exporter may be specified"},
      {"prometheus endpoint path element",
       [](auto& s) { s.metricsExporter.prometheusWrite = PrometheusWrite{.endpoint = "%"}; },
       "spec.metrics.prometheusWrite.endpoint: Invalid value: \"%\": Unable to parse URL: parse "
       "\"%\": invalid URL escape \"%\""},
      {"two logs exporters",
       [](auto& s) {
         // The nested braces fill in the name of the key secret, so this exporter is complete and
         // only the count is reported.
         s.logsExporter.googleCloud = GoogleCloud{{"g"}};
         s.logsExporter.otlp = Otlp{.endpoint = "otel:4318"};
       },
       "spec.logs: Invalid value: At most one logs exporter may be specified"},
      {"two traces exporters",
       [](auto& s) {
         s.traces.tovraConsole = TovraConsole{};
         s.traces.googleCloud = GoogleCloud{{"g"}};
       },
       "spec.traces: Invalid value: At most one traces exporter may be specified"},
      {"splunk token and endpoint",
       [](auto& s) {
         // Three independent faults in one exporter: an upper-case secret name, an empty key and
         // an endpoint without a scheme. They are expected in the order name, key, endpoint.
         s.logsExporter.splunkHec = SplunkHec{.tokenSecret = {"T", ""}, .endpoint = ":x"};
       },
       "[spec.logs.splunkHec.tokenSecret.name: Invalid value: \"T\": a DNS-1035 label must "
       "consist of lower case alphanumeric characters or '-', start with an alphabetic "
       "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex "
       "used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?'), spec.logs.splunkHec.tokenSecret."
       "key: Required value, spec.logs.splunkHec.endpoint: Invalid value: \":x\": Unable to parse "
       "URL: parse \":x\": missing protocol scheme]"},
      {"sampling after the traces count",
       [](auto& s) {
         s.traces.tovraConsole = TovraConsole{};
         s.traces.otlp = Otlp{.endpoint = "otel:4317"};
         // 101 is a number but lies just above the range, so the range error appears, and it
         // follows the error for the two exporters.
         s.traces.sampling = TovraTracesSampling{{"101"}};
       },
       "[spec.traces: Invalid value: At most one traces exporter may be specified, "
       "spec.traces.sampling: Invalid value: must be between 0 and 100, inclusive]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case keeps the changes of one case out of the next.
    TovraObservability o;
    c.change(o.spec);
    auto r = o.Validate();
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
}

// Splits the endpoint rules by their messages. 70000 and 0 are not usable port numbers and get the
// general help, whereas 8080 is a usable port that is merely outside the supported four and gets
// its own text. Once the port has been read as a number it is quoted as one, without quotation
// marks. For "my_host:8080" the port error comes before the host error, and a text without a colon
// gets the general help alone, even when its host is malformed, as in "Bad_Host".
TEST(ObservabilityValidation, OtlpEndpoints) {
  auto endpointIn = [](std::string e) {
    Otlp otlp{.endpoint = std::move(e)};
    return aggregateText(validateOtlp(k8s::field::Path("spec").child("exporter", "otlp"), otlp));
  };
  // The path passed in ends at "otlp", and the validator adds "endpoint" itself.
  const std::string p = "spec.exporter.otlp.endpoint: ";
  struct Case {
    const char* endpoint;
    std::string want;
  } cases[] = {
      {"otel.example.com:4317", ""},
      {"10.0.0.1:80", ""},
      {"collector:+443", ""},
      {"", p + "Required value"},
      {"otel.example.com", p + "Invalid value: \"otel.example.com\": " + kOtlpEndpointHelp},
      {"Bad_Host", p + "Invalid value: \"Bad_Host\": " + kOtlpEndpointHelp},
      {"otel:", p + "Invalid value: \"otel:\": Port '' is not a number. " + kOtlpEndpointHelp},
      {"otel:http",
       p + "Invalid value: \"otel:http\": Port 'http' is not a number. " + kOtlpEndpointHelp},
      {"otel:8080", p + "Invalid value: 8080: Invalid port number. Only ports 80, 443, 4317 and "
                        "4318 are supported for OTLP (other ports are blocked in Tovra)."},
      {"otel:70000", p + "Invalid value: 70000: Invalid port number. " + kOtlpEndpointHelp},
      {"otel:0", p + "Invalid value: 0: Invalid port number. " + kOtlpEndpointHelp},
      {":4317", p + "Invalid value: \"\": Must either be a hostname, or IPv4 address"},
      {"my_host:8080",
       "[" + p +
           "Invalid value: 8080: Invalid port number. Only ports 80, 443, 4317 and 4318 "
           "are supported for OTLP (other ports are blocked in Tovra)., " +
           p + "Invalid value: \"my_host\": Must either be a hostname, or IPv4 address]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(endpointIn(c.endpoint), c.want);
  }
}

TEST(ObservabilityValidation, TLSAndHeaders) {
  k8s::field::Path tls("t");
  // Insecure mode conflicts with each of the other three settings, giving three errors. The names
  // "Ca" and "" add one each, which makes the five expected below.
  TLSObservability all{.insecure = true,
                       .caSecret = k8s::LocalObjectReference{"Ca"},
                       .clientCertSecret = k8s::LocalObjectReference{""},
                       .insecureSkipVerify = true};
  auto errs = validateTls(tls, all);
  // Has to be an ASSERT, since the lines below index the list and would read past its end if it
  // were shorter.
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_EQ(errs[0].text(),
            "t.insecureSkipVerify: Invalid value: true: insecureSkipVerify cannot be used when "
            "insecure is true");
  EXPECT_EQ(errs[1].text(),
            "t.caSecret: Invalid value: caSecret cannot be used when insecure is true");
  EXPECT_EQ(errs[2].text(),
            "t.clientCertSecret: Invalid value: clientCertSecret cannot be used when insecure is "
            "true");
  // Only the path is compared here, so the wording for a malformed name is left open by this test.
  EXPECT_EQ(errs[3].field, "t.caSecret.name");
  EXPECT_EQ(errs[4].text(), "t.clientCertSecret.name: Required value");
  // Without insecure, a CA secret may be combined with insecureSkipVerify; the conflicts above
  // come from insecure alone.
  EXPECT_EQ(aggregateText(validateTls(tls, {.caSecret = {{"ca"}}, .insecureSkipVerify = true})),
            "");

  k8s::field::Path h("h");
  // The first header is the valid one. The second has an empty value that is set, which counts as
  // a value, so only its name is refused. The third sets nothing and fails on both name and value;
  // the fourth sets both value and valueFrom, which is refused just like neither. The last has a
  // single source, but its secret reference lacks both name and key.
  std::vector<Header> headers{
      {.name = "X-Token", .value = "v"},
      {.name = "X Bad", .value = ""},
      {},
      {.name = "A", .value = "", .valueFrom = ValueFrom{{.name = "s", .key = "k"}}},
      {.name = "B", .valueFrom = ValueFrom{{.name = "", .key = ""}}},
  };
  EXPECT_EQ(aggregateText(validateHeaders(h, headers)),
            "[h[1].name: Invalid value: \"X Bad\": a valid HTTP header must consist of "
            "alphanumeric characters or '-' (e.g. 'X-Header-Name', regex used for validation is "
            "'[-A-Za-z0-9]+'), h[2].name: Required value, h[2]: Invalid value: Either a value or "
            "valueFrom must be specified for a header, h[3]: Invalid value: Either a value or "
            "valueFrom must be specified for a header, h[4].valueFrom.secretKeyRef.name: "
            "Required value, h[4].valueFrom.secretKeyRef.key: Required value]");
}

// Percentages arrive as text and can fail in two ways: not a number, or out of range. "abc" gives
// only the number error, while 1e40 overflows single precision and gives both. "Inf" and "nan" are
// read as numbers and fail only the range, but "+nan" is not read at all. Surrounding spaces and a
// percent sign are refused, and a single underscore between digits is accepted but a double one is
// not.
TEST(ObservabilityValidation, SamplingPercentages) {
  const std::string number =
      "s: Invalid value: invalid service descriptor: traces.sampling.probabilistic.percentage "
      "must be a number";
  const std::string range = "s: Invalid value: must be between 0 and 100, inclusive";
  struct Case {
    const char* percentage;
    std::string want;
  } cases[] = {
      {"0", ""},
      {"100", ""},
      {"12.5", ""},
      {"1e1", ""},
      {"0x1p4", ""},
      {"1_0", ""},
      {"100.000001", ""},  // rounds to 100 in single precision
      {"1e-50", ""},       // below the smallest float: zero, a number
      {"100.5", range},
      {"-1", range},
      {"abc", number},
      {"", number},
      {" 5", number},
      {"5%", number},
      {"1__0", number},
      {"+nan", number},
      {"1e40", "[" + number + ", " + range + "]"},
      {"-1e40", "[" + number + ", " + range + "]"},
      {"Inf", range},
      {"NaN", range},  // refused: a value that is no number lies in no range
      {"nan", range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percentage);
    EXPECT_EQ(aggregateText(validateProbabilisticSampling(k8s::field::Path("s"), c.percentage)),
              c.want);
  }
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
