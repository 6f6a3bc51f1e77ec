// Inline tables of organizations, their members, invitations and domains.
#include <fmt/format.h>

#include "cli/internal/printer/enums.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/layouts.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"

namespace tovra::printer::internal {
namespace {

namespace orgs = tovra::organizations::v1alpha;

// Rows are ordered by friendly name, byte by byte, so "Acme" comes before "acme".
base::Result<void> organizations(TextPrinter& w, const Value& v) {
  auto rows = sortedBy(v.rows<orgs::Organization>(),
                       [](const orgs::Organization& o) { return o.friendly_name(); });
  return inlineTable<orgs::Organization>(
      w, rows, "NAME\tID\tENFORCE_MFA\tBILLING_TYPE\tCONTRACT#\t", [](const orgs::Organization& o) {
        // Segments count from zero: "organizations/o2" split at the slash gives "o2" at index 1.
        return textf("{}\t{}\t{}\t{}\t{}\t\n", o.friendly_name(), segment(o.name(), 1),
                     o.security_settings().enforce_mfa(),
                     enumName(billing::v1alpha::BillingIdentifierType_descriptor(),
                              o.billing_identifier().type()),
                     o.contract_number());
      });
}

// Rows are ordered by user email, even for a principal whose printed text does not show it.
base::Result<void> roleBindings(TextPrinter& w, const Value& v) {
  auto rows = sortedBy(v.rows<orgs::RoleBinding>(),
                       [](const orgs::RoleBinding& b) { return b.user_email(); });
  return inlineTable<orgs::RoleBinding>(
      w, rows, "ROLE BINDING ID\tROLE\tPRINCIPAL\tMFA ENABLED\t", [](const orgs::RoleBinding& b) {
        // For "organizations/o1/roles/admin/bindings/b1", segment 5 is the binding "b1" and
        // segment 3 is the role "admin".
        return textf("{}\t{}\t{}\t{}\t\n", segment(b.name(), 5), segment(b.name(), 3),
                     principalText(b.principal(), b.user_full_name(), b.user_email(),
                                   b.principal_friendly_name()),
                     b.mfa_enabled());
      });
}

base::Result<void> invitations(TextPrinter& w, const Value& v) {
  auto rows =
      sortedBy(v.rows<orgs::Invitation>(), [](const orgs::Invitation& i) { return i.email(); });
  return inlineTable<orgs::Invitation>(
      w, rows, "EMAIL\tROLE\tINVITED AT\t", [](const orgs::Invitation& i) {
        // An invitation with no creation time reads as zero seconds and prints as 1970-01-01
        // 00:00:00, not as a blank cell.
        return textf("{}\t{}\t{}\t\n", i.email(), i.role(),
                     localDateTime({i.created_at().seconds(), i.created_at().nanos()}));
      });
}

// Domains keep the order they arrive in, unlike the three sorted tables above.
base::Result<void> authDomains(TextPrinter& w, const Value& v) {
  return inlineTable<orgs::AuthenticationDomain>(
      w, v.rows<orgs::AuthenticationDomain>(), "ID\tEMAIL DOMAIN\tTYPE\tVERIFIED\t",
      [](const orgs::AuthenticationDomain& d) {
        // The issuer may be read here because has_oidc() was tested first; a domain of another
        // kind, or of none, prints as Unknown.
        std::string type =
            d.has_oidc() ? textf("OpenID Connect Issuer {}", d.oidc().issuer()) : "Unknown";
        // VERIFIED is derived from the verification data: empty data prints true, and a domain
        // that still carries data, such as "txt", prints false.
        return textf("{}\t{}\t{}\t{}\t\n", segment(d.name(), 3), d.email_domain(), type,
                     d.domain_verification_data().empty());
      });
}

}  // namespace

// These entries match lists, so a single organization or binding is not claimed by them.
void organizationLayouts(LayoutTable& t) {
  t.push_back({listOf<orgs::Organization>(), organizations});
  t.push_back({listOf<orgs::RoleBinding>(), roleBindings});
  t.push_back({listOf<orgs::Invitation>(), invitations});
  t.push_back({listOf<orgs::AuthenticationDomain>(), authDomains});
}

}  // namespace tovra::printer::internal
