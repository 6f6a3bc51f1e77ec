// The text form of a project region's telemetry settings.
#include <fmt/format.h>

#include "cli/internal/printer/layouts.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"

namespace tovra::printer::internal {
namespace {

namespace v1 = deployment::v1alpha1;

// Adds rows to the caller's aligner, so they line up with the exporter's other settings; the
// caller flushes. The heading has the same two tab-ended cells as the rows below it. Both flags
// are printed even when false, while the certificate rows appear only when a secret is set and
// show its name, not its contents.
base::Result<void> printObservabilityTLS(tabwriter::Writer& tw, const v1::TLSObservability& tls) {
  TRY(tw.Write("  TLS Config:\t\t\n"));
  TRY(tw.Write(textf("    Insecure:\t{}\t\n", tls.insecure)));
  if (tls.clientCertSecret)
    TRY(tw.Write(textf("    Client cert secret:\t{}\t\n", tls.clientCertSecret->name)));
  if (tls.caSecret) TRY(tw.Write(textf("    Server CA secret:\t{}\t\n", tls.caSecret->name)));
  TRY(tw.Write(textf("    Skip TLS server verification:\t{}\t\n", tls.insecureSkipVerify)));
  return {};
}

// An empty list writes nothing, not even the heading.
base::Result<void> printObservabilityHeaders(tabwriter::Writer& tw,
                                             const std::vector<v1::Header>& headers) {
  if (headers.empty()) return {};
  TRY(tw.Write("  Headers:\t\t\n"));
  for (const v1::Header& h : headers) {
    // A literal value wins over a reference. The test is for presence, so a value set to an empty
    // string prints an empty cell and not "<no value>". A reference to key "k" of secret "s"
    // prints "Secret <s/k>", so the value itself is not looked up.
    if (h.value) {
      TRY(tw.Write(textf("    {}:\t{}\t\n", h.name, *h.value)));
    } else if (h.valueFrom) {
      const k8s::SecretKeySelector& s = h.valueFrom->secretKeySelector;
      TRY(tw.Write(textf("    {}:\tSecret <{}/{}>\t\n", h.name, s.name, s.key)));
    } else {
      TRY(tw.Write(textf("    {}:\t<no value>\t\n", h.name)));
    }
  }
  return {};
}

// The title directly, the settings through an aligner of their own, then an
// empty line once they are out.
template <class Fn>
base::Result<void> exporter(TextPrinter& w, const std::string& title, Fn settings) {
  // The title bypasses the aligner and is out before the settings run. If the settings fail, the
  // function returns before the flush, so the title stands without any rows.
  w.Print(title);
  tabwriter::Writer tw = w.aligner();
  TRY(settings(tw));
  TRY(tw.Flush());
  w.Println();
  return {};
}

// The kind names the signal in the title, so "Logs" gives "Logs Exporter: OTLP". The lambda can
// capture by reference because exporter calls it before returning.
base::Result<void> printObservabilityOtlp(TextPrinter& w, std::string_view kind,
                                          const v1::Otlp& o) {
  return exporter(w, textf("{} Exporter: OTLP\n", kind),
                  [&](tabwriter::Writer& tw) -> base::Result<void> {
                    TRY(tw.Write(textf("  Endpoint:\t{}\t\n", o.endpoint)));
                    TRY(printObservabilityTLS(tw, o.tls));
                    return printObservabilityHeaders(tw, o.headers);
                  });
}

base::Result<void> printObservabilitySplunkHec(TextPrinter& w, std::string_view kind,
                                               const v1::SplunkHec& s) {
  return exporter(
      w, textf("{} Exporter: Splunk HEC\n", kind),
      [&](tabwriter::Writer& tw) -> base::Result<void> {
        // The token is identified by its secret and key, as in "splunk/token"; its value is not
        // part of the output.
        TRY(tw.Write(textf("  Token secret:\t{}/{}\t\n", s.tokenSecret.name, s.tokenSecret.key)));
        TRY(tw.Write(textf("  Endpoint:\t{}\t\n", s.endpoint)));
        // Source, source type and index are skipped when empty, unlike the endpoint, which gets
        // its row in any case.
        if (!s.source.empty()) TRY(tw.Write(textf("  Source:\t{}\t\n", s.source)));
        if (!s.sourceType.empty()) TRY(tw.Write(textf("  Source type:\t{}\t\n", s.sourceType)));
        if (!s.index.empty()) TRY(tw.Write(textf("  Index:\t{}\t\n", s.index)));
        return printObservabilityTLS(tw, s.tls);
      });
}

// The title is fixed because this exporter is used for metrics only.
base::Result<void> printObservabilityPrometheusWrite(TextPrinter& w, const v1::PrometheusWrite& p) {
  return exporter(w, "Metrics Exporter: Prometheus Remote Write\n",
                  [&](tabwriter::Writer& tw) -> base::Result<void> {
                    TRY(tw.Write(textf("  Endpoint:\t{}\t\n", p.endpoint)));
                    TRY(printObservabilityTLS(tw, p.tls));
                    return printObservabilityHeaders(tw, p.headers);
                  });
}

// The one setting is the name of the secret that holds the key, so there are no TLS or header
// rows.
base::Result<void> printObservabilityGoogleCloud(TextPrinter& w, std::string_view kind,
                                                 const v1::GoogleCloud& g) {
  return exporter(w, textf("{} Exporter: Google Cloud\n", kind),
                  [&](tabwriter::Writer& tw) -> base::Result<void> {
                    return tw.Write(textf("  Service Account Key Secret:\t{}\t\n",
                                          g.serviceAccountKeySecret.name));
                  });
}

// An absent value is shown as an empty configuration: the heading is printed and no exporter
// follows. The empty spec is static so that the reference to it stays valid.
base::Result<void> printObservability(TextPrinter& w, const Value& v) {
  static const v1::TovraObservabilitySpec kNone;
  const v1::TovraObservabilitySpec& s = v.absent() ? kNone : *v.as<v1::TovraObservabilitySpec>();
  w.Println("Tovra Observability Configuration");
  // 33 is the length of the heading above, so the rule must change along with the text.
  w.Println(std::string(33, '='));
  w.Println();
  // The groups come in the order default, metrics, logs. The conditions are independent, so a
  // group with several exporters prints each of them. An error ends the output there, with the
  // earlier exporters already written.
  const auto& d = s.globalExporter;
  // The console has no settings to align, so the title and the empty line are written directly.
  if (d.tovraConsole) w.Print("Default Exporter: Tovra Console\n\n");
  if (d.otlp) TRY(printObservabilityOtlp(w, "Default", *d.otlp));
  if (d.splunkHec) TRY(printObservabilitySplunkHec(w, "Default", *d.splunkHec));
  if (d.googleCloud) TRY(printObservabilityGoogleCloud(w, "Default", *d.googleCloud));
  const auto& m = s.metricsExporter;
  if (m.otlp) TRY(printObservabilityOtlp(w, "Metrics", *m.otlp));
  if (m.prometheusWrite) TRY(printObservabilityPrometheusWrite(w, *m.prometheusWrite));
  if (m.splunkHec) TRY(printObservabilitySplunkHec(w, "Metrics", *m.splunkHec));
  if (m.googleCloud) TRY(printObservabilityGoogleCloud(w, "Metrics", *m.googleCloud));
  const auto& l = s.logsExporter;
  if (l.otlp) TRY(printObservabilityOtlp(w, "Logs", *l.otlp));
  if (l.splunkHec) TRY(printObservabilitySplunkHec(w, "Logs", *l.splunkHec));
  if (l.googleCloud) TRY(printObservabilityGoogleCloud(w, "Logs", *l.googleCloud));
  return {};
}

}  // namespace

void observabilityLayouts(LayoutTable& t) {
  t.push_back({one<v1::TovraObservabilitySpec>(), printObservability});
}

}  // namespace tovra::printer::internal
