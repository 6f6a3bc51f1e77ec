// The detail layouts of a route, a secret and a project's stores.
#include <fmt/format.h>

#include <cctype>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"
#include "lib/strings/strings.h"

namespace tovra::printer::internal {

// Writes directly to the printer with hand-placed tabs, except for the path table. The service
// layout calls it too, for each route of a service. A route without a spec is read as an empty
// one, so the name, an empty host and the "Paths:" heading still appear.
base::Result<void> printTovraRouteInfo(TextPrinter& w, const RouteInfo& r) {
  static const v1::TovraRouteSpec kNoSpec;
  const v1::TovraRouteSpec& spec = r.Spec ? *r.Spec : kNoSpec;
  w.Printf("TovraRoute: \t{}\n", r.Name);
  w.Printf("Host: \t\t{}\n", spec.host);
  if (spec.tls.serverCertificate)
    w.Printf("TLS certificate:\t{}\n", spec.tls.serverCertificate->name);
  if (spec.tls.clientValidationCA) w.Printf("Client CA: \t{}\n", spec.tls.clientValidationCA->name);
  if (spec.validation) {
    w.Print("\nValidation:\n");
    if (const auto& cc = spec.validation->clientCertificate) {
      w.Print("\tAllow client certificate subjects:\n");
      if (cc->subjectMatches) {
        for (const v1::SubjectMatch& m : *cc->subjectMatches) {
          // Only the first non-empty kind is shown, in the order exact, prefix, suffix, regex. A
          // match with none of them prints no line.
          if (!m.exact.empty())
            w.Printf("\t\tExact:  {}\n", m.exact);
          else if (!m.hasPrefix.empty())
            w.Printf("\t\tPrefix: {}\n", m.hasPrefix);
          else if (!m.hasSuffix.empty())
            w.Printf("\t\tSuffix: {}\n", m.hasSuffix);
          else if (!m.regex.empty())
            w.Printf("\t\tRegex:  {}\n", m.regex);
        }
      }
    }
    if (const auto& basic = spec.validation->httpBasic) {
      w.Print("\tHTTP Basic:\n");
      w.Printf("\t\tRealm: {}\n", basic->realm);
      // The names only: the hashes stay unprinted.
      std::vector<std::string> users;
      for (const auto& [user, _] : basic->passwordHashes) users.push_back(user);
      w.Printf("\t\tUsers: {}\n", joined(users, ","));
    }
  }
  if (spec.corsPolicy) {
    w.Printf("Allow CORS origins: \t{}\n", joined(spec.corsPolicy->allowOrigins, ","));
    w.Printf("Allow CORS methods: \t{}\n", joined(spec.corsPolicy->allowMethods, ","));
  }
  w.Print("\nPaths:\n");
  tabwriter::Writer tw = w.aligner();
  if (spec.routes)
    for (const v1::HTTPRoute& h : *spec.routes)
      TRY(tw.Write(textf("      \t{}\t{}\t\n", h.prefix, h.route.service)));
  // The path rows are held until this flush. It has to come before the status, which is written
  // directly and would otherwise appear above the paths.
  TRY(tw.Flush());
  if (r.Status) {
    w.Print("\nStatus:\n");
    for (const k8s::Condition& c : r.Status->conditions) {
      w.Printf("\t{}: {}\n", c.type, c.status);
      w.Printf("\t\tLast Transition: \t{}\n",
               localANSIC({c.lastTransitionTime.seconds().time_since_epoch().count(), 0}));
      // The reason and message explain a condition that does not hold, so they are printed for
      // "False" and "Unknown" alike and left out for "True".
      if (c.status != "True") {
        w.Printf("\t\tReason: \t{}\n", c.reason);
        w.Printf("\t\tMessage: \t{}\n", c.message);
      }
    }
  }
  return {};
}

namespace {

base::Result<void> route(TextPrinter& w, const Value& v) {
  if (v.absent()) return {};
  return printTovraRouteInfo(w, *v.as<RouteInfo>());
}

// Lists the names of the keys without their values.
base::Result<void> secret(TextPrinter& w, const Value& v) {
  if (v.absent()) return {};
  const v1::TovraSecret& s = *v.as<v1::TovraSecret>();
  tabwriter::Writer tw = w.aligner();
  TRY(tw.Write(textf("NAME: {}\nKEYS:\n\t", s.objectMeta.name)));
  // Each key ends with a newline and the tab that indents the next one; the first gets its tab
  // from the "KEYS:" line. Only the key is escaped, before the layout's own newline and tab are
  // added, so those keep their effect.
  for (const auto& [key, _] : s.spec.data) TRY(tw.Write(escapeAllControls(key) + "\n\t"));
  return tw.Flush();
}

// The header is printed even when the list is absent or has no items.
base::Result<void> stores(TextPrinter& w, const Value& v) {
  tabwriter::Writer tw = w.aligner();
  TRY(tw.Write("NAME\tSTATUS\tMESSAGE\t\n"));
  if (!v.absent() && v.as<v1::TovraStoreList>()->items) {
    for (const v1::TovraStore& s : *v.as<v1::TovraStoreList>()->items) {
      // Only the first condition's message is shown. The check for an empty list must come first,
      // as there is no element to read otherwise.
      std::string message = s.status.conditions.empty() ? "" : s.status.conditions[0].message;
      // Names are limited to 60 by ellipsize, and the status and message are put in lower case.
      // The two line ends leave an empty line after each store.
      TRY(tw.Write(textf("{}\t{}\t{}\n\n", ellipsize(s.objectMeta.name, 60),
                         strings::ToLower(s.status.summary), strings::ToLower(message))));
    }
  }
  return tw.Flush();
}

}  // namespace

// All three are registered for single values. The stores are one too, as TovraStoreList is a type
// that holds its own items.
void routeLayouts(LayoutTable& t) {
  t.push_back({one<RouteInfo>(), route});
  t.push_back({one<v1::TovraSecret>(), secret});
  t.push_back({one<v1::TovraStoreList>(), stores});
}

}  // namespace tovra::printer::internal
