// Inline tables of users, projects and their members, tokens and regions.
#include <fmt/format.h>

#include <cctype>

#include "cli/internal/names/names.h"
#include "cli/internal/printer/current.h"
#include "cli/internal/printer/enums.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/table.h"
#include "lib/strings/strings.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::printer::internal {
namespace {

namespace proj = tovra::projects::v1alpha;
namespace users = tovra::users::v1alpha;

// The role is the fourth part of its name: a/b/c/d shows d, and a name with fewer parts leaves the
// cell empty.
base::Result<void> roles(TextPrinter& w, const Value& v) {
  return inlineTable<proj::Role>(w, v.rows<proj::Role>(), "NAME\t", [](const proj::Role& r) {
    return textf("{}\t\n", segment(r.name(), 3));
  });
}

// The binding's id and its role both come out of the one resource name: a/b/c/d/e/f shows f as the
// id and d as the role. principalText makes one cell of the principal and the three user fields.
base::Result<void> projectRoleBindings(TextPrinter& w, const Value& v) {
  return inlineTable<proj::RoleBinding>(
      w, v.rows<proj::RoleBinding>(), "ROLE BINDING ID\tROLE\tPRINCIPAL\tMFA\t",
      [](const proj::RoleBinding& b) {
        return textf("{}\t{}\t{}\t{}\t\n", segment(b.name(), 5), segment(b.name(), 3),
                     principalText(b.principal(), b.user_full_name(), b.user_email(),
                                   b.principal_friendly_name()),
                     b.mfa_enabled());
      });
}

// The role is printed as role_id holds it, not cut out of a resource name as in the two tables
// above.
base::Result<void> projectInvitations(TextPrinter& w, const Value& v) {
  return inlineTable<proj::Invitation>(
      w, v.rows<proj::Invitation>(), "EMAIL\tROLE\t",
      [](const proj::Invitation& i) { return textf("{}\t{}\t\n", i.email(), i.role_id()); });
}

base::Result<void> registryCredentials(TextPrinter& w, const Value& v) {
  return inlineTable<proj::DockerCredentials>(
      w, v.rows<proj::DockerCredentials>(), "ID\tSERVER\tUSERNAME\tEMAIL\t",
      [](const proj::DockerCredentials& c) {
        return textf("{}\t{}\t{}\t{}\t\n", segment(c.name(), 3), c.server(), c.username(),
                     c.email());
      });
}

base::Result<void> currentUser(TextPrinter& w, const Value& v) {
  return inlineTable<CurrentUser>(
      w, rowsOf<CurrentUser>(v),
      "ID\tUSERNAME\tNAME\tEMAIL\tVERIFIED\tTOKEN DESCRIPTION\tTOKEN CREATED\t",
      [&w](const CurrentUser& c) {
        // A missing user is replaced by the empty default message, so its text cells stay empty
        // and VERIFIED reads false instead of a null pointer being followed. The token is treated
        // the same way.
        const users::User& u = c.User ? *c.User : users::User::default_instance();
        const auto& t = c.Token ? *c.Token : auth::v1alpha::CurrentToken::default_instance();
        return textf("{}\t{}\t{}\t{}\t{}\t{}\t{}\t\n", segment(u.name(), 1), u.friendly_name(),
                     u.fullname(), u.email(), u.email_verified(), t.description(),
                     ageOf(w, t.has_created_time(), t.created_time()));
      });
}

// Built like currentUser, with the project in place of the user. The token's id is the fourth part
// of its token_name. The row function holds w by reference for ageOf, so it must not outlive this
// call.
base::Result<void> currentProject(TextPrinter& w, const Value& v) {
  return inlineTable<CurrentProject>(
      w, rowsOf<CurrentProject>(v),
      "ID\tPROJECT NAME\tTOKEN ID\tTOKEN DESCRIPTION\tTOKEN CREATED\t",
      [&w](const CurrentProject& c) {
        const proj::Project& p = c.Project ? *c.Project : proj::Project::default_instance();
        const auto& t = c.Token ? *c.Token : auth::v1alpha::CurrentToken::default_instance();
        return textf("{}\t{}\t{}\t{}\t{}\t\n", segment(p.name(), 1), p.friendly_name(),
                     segment(t.token_name(), 3), t.description(),
                     ageOf(w, t.has_created_time(), t.created_time()));
      });
}

// Registered below both for one hostname and for a list, so the rows come from rowsOf and not from
// v.rows.
base::Result<void> hostnames(TextPrinter& w, const Value& v) {
  return inlineTable<PrintableHostname>(
      w, rowsOf<PrintableHostname>(v), "HOSTNAME\tGENERATED\tREGION\tCNAME\t",
      [](const PrintableHostname& h) {
        return textf("{}\t{}\t{}\t{}\t\n", h.Hostname, h.IsGenerated, h.Region,
                     h.IngressCnameAddress);
      });
}

base::Result<void> userRegions(TextPrinter& w, const Value& v) {
  return inlineTable<users::Region>(
      w, v.rows<users::Region>(), "REGION\tORGANIZATION\tTOVRA CONTAINER REGISTRY",
      [](const users::Region& r) {
        // A region without an organization id is shown as PUBLIC, so this cell is not left empty.
        return textf("{}\t{}\t{}\t\n", r.name(),
                     r.organization_id().empty() ? "PUBLIC" : r.organization_id(),
                     r.container_registry());
      });
}

// Declared afresh on every print, replacing the registry's earlier entry.
base::Result<void> regionInfo(TextPrinter& w, const Value& v) {
  auto& t = registerTableFormatter<RegionInfo>();
  // The order of the col calls is the order of the columns. They have to start from a fresh entry:
  // added to one kept from an earlier print, the six columns would appear twice.
  t.col("PROVIDER", [](const RegionInfo& r) { return r.Provider; })
      .col("CLOUD", [](const RegionInfo& r) { return r.DataCenter; })
      .col("REGION", [](const RegionInfo& r) { return r.Name; })
      .col("ORGANIZATION", [](const RegionInfo& r) { return r.OrgName; })
      .col("ORGANIZATION_ID", [](const RegionInfo& r) { return r.OrgID; })
      .col("TOVRA CONTAINER REGISTRY", [](const RegionInfo& r) { return r.ContainerRegistryHost; });
  return t.WriteTo(w, v);
}

base::Result<void> serviceTokens(TextPrinter& w, const Value& v) {
  return inlineTable<proj::ServiceToken>(
      w, v.rows<proj::ServiceToken>(), "ID\tDESCRIPTION\tSCOPES\tCREATED\t",
      [&w](const proj::ServiceToken& t) {
        std::vector<std::string> scopes;
        // A repeated enum field yields plain ints, so each name is looked up through the enum's
        // descriptor. Names A and B end up as [a b], and a token without scopes shows [].
        for (int s : t.scopes()) {
          scopes.push_back(strings::ToLower(enumName(auth::v1alpha::TokenScope_descriptor(), s)));
        }
        return textf("{}\t{}\t[{}]\t{}\t\n", segment(t.name(), 3), t.description(),
                     joined(scopes, " "), ageOf(w, t.has_created_time(), t.created_time()));
      });
}

// Two lower-case digits for each byte, high half first: 0xa5 gives a5. The loop variable is
// unsigned because a negative char from 0x80 upwards would index in front of kDigits.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The kind of method decides where the id and the description come from. The return type is
// spelled out because the branches return std::string and the last line a literal. The switch has
// no default, so a compiler can point out a kind added to the message later.
base::Result<void> authenticationMethods(TextPrinter& w, const Value& v) {
  return inlineTable<users::AuthenticationMethod>(
      w, v.rows<users::AuthenticationMethod>(), "TYPE\tID\tDESCRIPTION\t",
      [&w](const users::AuthenticationMethod& m) -> std::string {
        using M = users::AuthenticationMethod;
        switch (m.sealed_value_case()) {
          case M::kTotp:
            return textf("totp\t{}\t{}\t\n", m.totp().id(), m.totp().device_description());
          case M::kOrganizationDomain: {
            // The id is not a field of its own: it is taken out of the domain's resource name,
            // which is normalized first.
            const auto& d = m.organization_domain();
            const names::ResourceName& n = names::OrganizationAuthDomainResourceName;
            return textf("organization\t{}\t{}\t\n",
                         n.field(n.normalize(d.authentication_domain_name()), "authDomainId"),
                         d.organization_friendly_name());
          }
          case M::kOidc:
            // Issuer and subscriber together form the id, joined by a slash in a single cell.
            return textf("oidc\t{}/{}\t{}\t\n", m.oidc().issuer_id(), m.oidc().subscriber_id(),
                         m.oidc().description());
          case M::kPassword:
            // There is no id for a password; the two tabs in a row leave that cell empty and keep
            // the sentence under DESCRIPTION.
            return textf("password\t\tLast changed {} ago\t\n",
                         ageOf(w, m.password().has_last_changed(), m.password().last_changed()));
          case M::kWebAuthn:
            // A key id of 15 bytes gives 30 digits and is shown whole; one of 16 bytes gives 32
            // and is cut to 29 digits and the ellipsis, which again fills 30 places.
            return textf("webauthn\t{}\t{}\t\n",
                         cut(hex(m.web_authn().key_id()), 30, 29, kEllipsis),
                         m.web_authn().device_description());
          case M::SEALED_VALUE_NOT_SET:
            break;
        }
        // Reached only when no kind is set; the row text is then empty, without cells or a line
        // end.
        return "";
      });
}

// One project prints as the project table of a list holding it.
base::Result<void> project(TextPrinter& w, const Value& v) {
  // An absent value becomes an empty list, and the value is read only after that check. formatText
  // then looks for the layout of the list type, so it does not come back to this function.
  std::vector<proj::Project> list;
  if (!v.absent()) list.push_back(*v.as<proj::Project>());
  return w.formatText(Value::Of(list));
}

}  // namespace

// Ties each type to the function that prints it. The functions above are local to this file, so
// one without an entry here cannot be reached from outside. A single record and a list of them are
// separate keys, which is why hostnames has two entries.
void accountLayouts(LayoutTable& t) {
  t.push_back({one<proj::Project>(), project});
  t.push_back({listOf<proj::Role>(), roles});
  t.push_back({listOf<proj::RoleBinding>(), projectRoleBindings});
  t.push_back({listOf<proj::Invitation>(), projectInvitations});
  t.push_back({listOf<proj::DockerCredentials>(), registryCredentials});
  t.push_back({one<CurrentUser>(), currentUser});
  t.push_back({one<CurrentProject>(), currentProject});
  t.push_back({one<PrintableHostname>(), hostnames});
  t.push_back({listOf<PrintableHostname>(), hostnames});
  t.push_back({listOf<users::Region>(), userRegions});
  t.push_back({listOf<RegionInfo>(), regionInfo});
  t.push_back({listOf<proj::ServiceToken>(), serviceTokens});
  t.push_back({listOf<users::AuthenticationMethod>(), authenticationMethods});
}

}  // namespace tovra::printer::internal
