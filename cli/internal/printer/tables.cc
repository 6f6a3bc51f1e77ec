// The result tables that `formatText` finds by the type of the list printed.
#include <google/protobuf/descriptor.h>

#include "cli/internal/names/names.h"
#include "cli/internal/printer/enums.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/table.h"
#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/billing/v1alpha/billing.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::printer {
namespace {

namespace admin = tovra::admin::v1alpha;
namespace billing = tovra::billing::v1alpha;
namespace orgs = tovra::organizations::v1alpha;
namespace proj = tovra::projects::v1alpha;
namespace users = tovra::users::v1alpha;
namespace component = tovra::backoffice::component;

// The presence flag travels beside the value because a protobuf getter returns a default message
// for an unset field. Its seconds are 0, which alone could not be told from a real time at the
// epoch. Nanoseconds are dropped.
Cell ts(bool present, const google::protobuf::Timestamp& t) {
  return Cell::timestamp(present, t.seconds());
}

// A repeated enum field holds plain ints, so each number is looked up in the enum's descriptor.
// Order and duplicates are kept, and an empty field gives an empty list.
std::vector<std::string> scopeNames(const google::protobuf::RepeatedField<int>& scopes) {
  std::vector<std::string> out;
  for (int s : scopes) out.push_back(enumName(auth::v1alpha::TokenScope_descriptor(), s));
  return out;
}

void billingIdentifiers() {
  // The reference matters here and in the functions below: a plain auto would copy the formatter,
  // and the columns would land on the copy instead of the registered one.
  auto& t = registerTableFormatter<billing::BillingIdentifier>();
  t.col("Type", [](const billing::BillingIdentifier& b) {
    return enumName(billing::BillingIdentifierType_descriptor(), b.type());
  });
  t.col("ID", [](const billing::BillingIdentifier& b) { return b.payload(); });
  // Rows that this comparison does not rank keep an order by payload, then type.
  t.sortBy([](const billing::BillingIdentifier& a, const billing::BillingIdentifier& b) {
    // Types compare by enum number and not by the name shown, so for equal payloads NO_CHARGE
    // comes before CHARGE.
    if (a.payload() != b.payload()) return a.payload() < b.payload();
    return a.type() < b.type();
  });
}

void billingContacts() {
  auto& t = registerTableFormatter<billing::BillingContact>();
  t.col("Name", [](const billing::BillingContact& c) { return c.name(); })
      .col("Email", [](const billing::BillingContact& c) { return c.email(); })
      .col("Phone", [](const billing::BillingContact& c) { return c.phone(); })
      .col("Address", [](const billing::BillingContact& c) { return c.address(); });
  // Names compare bytewise, upper case before lower case. Contacts with the same name keep the
  // order of the list.
  t.sortBy([](const billing::BillingContact& a, const billing::BillingContact& b) {
    return a.name() < b.name();
  });
}

void cachedExternalAuthDetails() {
  using D = admin::CachedExternalAuthDetails;
  auto& t = registerTableFormatter<D>();
  t.col("USER ID", [](const D& d) { return d.user_name(); })
      .resourceName(names::UserResourceName, "userId")
      .col("SUBJECT", [](const D& d) { return d.subject(); })
      .col("REFRESH",
           [](const D& d) -> Cell {
             // Without this check the default OIDC message would answer false, and asBool would
             // print "false" for a user who has no OIDC details. Absent leaves the cell blank.
             if (!d.has_oidc()) return Cell::absent();
             // Despite its prefix this reads a bool field named has_refresh_token; it is not a
             // presence check.
             return d.oidc().has_refresh_token();
           })
      .asBool()
      .col("ACCESS EXPIRED", [](const D& d) -> Cell {
        // The cell is blank in two cases: no OIDC details, or details without an expiry, which ts
        // handles.
        if (!d.has_oidc()) return Cell::absent();
        return ts(d.oidc().has_access_token_expiry(), d.oidc().access_token_expiry());
      });
}

void adminSecrets() {
  // No sort is set, so the rows print in the order of the list.
  auto& t = registerTableFormatter<admin::Secret>();
  t.col("NAME", [](const admin::Secret& s) { return s.name(); })
      .col("PARENT", [](const admin::Secret& s) { return s.parent_id(); })
      .col("DEK ID", [](const admin::Secret& s) { return s.dek_id(); });
}

void organizations() {
  using O = orgs::OrganizationAndRoles;
  auto& t = registerTableFormatter<O>();
  t.col("NAME",
        [](const O& o) -> Cell {
          if (!o.has_organization()) return Cell::absent();
          return o.organization().friendly_name();
        })
      .col("ID",
           [](const O& o) -> Cell {
             // A missing organization has no name to parse. Absent keeps an empty string from
             // reaching resourceName, which otherwise has to turn "organizations/o1" into "o1".
             if (!o.has_organization()) return Cell::absent();
             return o.organization().name();
           })
      .resourceName(names::OrganizationResourceName, "organizationId")
      .col("ROLES",
           [](const O& o) { return std::vector<std::string>(o.role().begin(), o.role().end()); })
      .commaSeparatedString()
      .col("ENFORCE MFA",
           [](const O& o) -> Cell {
             // No check of has_organization is needed: an unset organization reads as a default
             // message, which has no security settings either. "false" therefore means that
             // settings exist and do not enforce MFA.
             if (!o.organization().has_security_settings()) return Cell::absent();
             return o.organization().security_settings().enforce_mfa();
           })
      .asBool()
      .col("BILLING TYPE",
           [](const O& o) -> Cell {
             // Tests presence because the default type has a name of its own. Without the check,
             // an organization lacking a billing identifier would be shown with that type.
             if (!o.organization().has_billing_identifier()) return Cell::absent();
             return enumName(billing::BillingIdentifierType_descriptor(),
                             o.organization().billing_identifier().type());
           })
      .col("BILLING ID", [](const O& o) -> Cell {
        if (!o.organization().has_billing_identifier()) return Cell::absent();
        return o.organization().billing_identifier().payload();
      });
  // A row without organization sorts as one with an empty name.
  t.sortBy([](const O& a, const O& b) {
    // Bytewise and case-sensitive: "Alpha", "alpha", "beta".
    return a.organization().friendly_name() < b.organization().friendly_name();
  });
}

// "SelfDeleted(3d4h)": why and how long ago a project was suspended or deleted.
Cell removal(bool present, const google::protobuf::Timestamp& when, const proj::Project& p) {
  if (!present) return "";
  // Copied out together with the reason, since the closure below runs later and must not refer to
  // the project or its timestamp.
  std::int64_t seconds = when.seconds();
  // Suspension and deletion share this one field, so a project with both shows the same reason in
  // both columns. "billing$Unpaid" is shown as "Unpaid", and an unset field as "SelfDeleted".
  std::string reason = parseDeleteReason(p.system_deletion_reason());
  // The age needs the printer's clock, which a column's lambda does not get. The lazy cell puts
  // off the text until a printer is at hand.
  return Cell::Lazy{[seconds, reason](TextPrinter& w) {
    return reason + "(" + ageOfSeconds(w.now(), seconds) + ")";
  }};
}

void projects() {
  using P = proj::Project;
  auto& t = registerTableFormatter<P>();
  // The marker starts as the full resource name and is narrowed in steps: resourceName turns
  // "projects/p2" into "p2", and the next formatter turns that into "*" or a space. Swapping the
  // two would compare "projects/p2" with "p2" and mark nothing. The column is fixed so that the
  // mark touches the name. SUSPENDED and DELETED at the end appear only if some project has that
  // timestamp.
  t.col(" ", [](const P& p) { return p.name(); })
      .resourceName(names::ProjectResourceName, "projectId")
      .withStringFormatter([](const std::string& id, TextPrinter& w) -> std::string {
        return id == w.currentProject() ? "*" : " ";
      })
      .isFixed()
      .col("NAME", [](const P& p) { return p.friendly_name(); })
      .col("DESCRIPTION", [](const P& p) { return p.description(); })
      .truncateAt(50)
      .col("ID", [](const P& p) { return p.name(); })
      .resourceName(names::ProjectResourceName, "projectId")
      .col("OWNER",
           [](const P& p) -> Cell {
             // A user owner counts only with a name. One without falls through to the
             // organization, and then to an empty cell.
             if (p.has_user_owner() && !p.user_owner().friendly_name().empty())
               return p.user_owner().friendly_name();
             if (p.has_organization_owner()) return p.organization_owner().friendly_name();
             return "";
           })
      .col("REGION",
           [](const P& p) {
             return std::vector<std::string>(p.execution_cluster_names().begin(),
                                             p.execution_cluster_names().end());
           })
      .commaSeparatedString()
      .col("SUSPENDED", [](const P& p) { return removal(p.has_suspended(), p.suspended(), p); })
      .includeIf([](const P& p) { return p.has_suspended(); })
      .col("DELETED", [](const P& p) { return removal(p.has_deleted(), p.deleted(), p); })
      .includeIf([](const P& p) { return p.has_deleted(); });
}

void projectRegions() {
  using R = proj::Region;
  auto& t = registerTableFormatter<R>();
  // The names have the form "projects/p1/regions/eu-1", of which the "realm" part, "eu-1", is
  // printed.
  t.col("NAME", [](const R& r) { return r.name(); })
      .resourceName(names::ProjectRealmResourceName, "realm")
      .col("CLOUD", [](const R& r) { return r.provider(); })
      .col("REGION", [](const R& r) { return r.data_center(); })
      .col("API HOST", [](const R& r) { return r.api_host(); })
      .col("APPS HOST", [](const R& r) { return r.apps_domain_name(); })
      .col("PRIMARY", [](const R& r) { return r.primary(); })
      .asBool();
}

// "Ready", the reason of a failed condition, or "Unknown".
std::string routeStatus(const std::vector<k8s::Condition>& conditions) {
  // A failed host validation outranks Ready wherever it stands in the list, hence a pass of its
  // own. With Ready "True" followed by HostValidation "False" and reason "NoDNS", the result is
  // "NoDNS".
  for (const k8s::Condition& c : conditions)
    if (c.type == "HostValidation" && c.status == "False") return c.reason;
  // Only "False" yields the reason; a Ready condition with status "Unknown" still reads "Ready".
  // The first Ready condition decides.
  for (const k8s::Condition& c : conditions)
    if (c.type == "Ready") return c.status == "False" ? c.reason : "Ready";
  // Reached when the list is empty or holds no Ready condition and no failed host validation.
  return "Unknown";
}

void routes() {
  auto& t = registerTableFormatter<RouteInfo>();
  t.col("NAME", [](const RouteInfo& r) { return r.Name; })
      .col("HOSTNAME",
           [](const RouteInfo& r) -> Cell {
             if (!r.Spec) return Cell::absent();
             return r.Spec->host;
           })
      .col("PATHS",
           [](const RouteInfo& r) -> Cell {
             if (!r.Spec) return Cell::absent();
             // Joins the routes as "/a->s1,/b->s2". The comma depends on paths being non-empty, so
             // none leads the text. A spec without routes gives an empty text.
             std::string paths;
             if (r.Spec->routes)
               for (const v1::HTTPRoute& h : *r.Spec->routes)
                 paths += (paths.empty() ? "" : ",") + h.prefix + "->" + h.route.service;
             return paths;
           })
      .truncateAt(50)
      .col("CORS ENABLED",
           [](const RouteInfo& r) -> Cell {
             if (!r.Spec) return Cell::absent();
             // The mere presence of a policy counts, even one with no fields set.
             return r.Spec->corsPolicy.has_value();
           })
      .asBool()
      .col("STATUS", [](const RouteInfo& r) -> Cell {
        // A route without status stays blank, whereas a status without conditions reads "Unknown".
        if (!r.Status) return Cell::absent();
        return routeStatus(r.Status->conditions);
      });
}

void secrets() {
  auto& t = registerTableFormatter<v1::TovraSecret>();
  // The sync cell further down takes the address of the row, so its lambda must keep a reference
  // parameter; by value it would pass the address of a local copy.
  t.col("NAME", [](const v1::TovraSecret& s) { return s.objectMeta.name; })
      .col("TYPE", [](const v1::TovraSecret& s) { return s.spec.type; })
      .col("KEYS",
           [](const v1::TovraSecret& s) {
             std::vector<std::string> keys;
             // Only the keys are collected; the values of the secret do not enter the table.
             for (const auto& [k, _] : s.spec.data) keys.push_back(k);
             return keys;
           })
      .commaSeparatedString()
      .col("SYNC STATUS", [](const v1::TovraSecret& s) { return Cell::Resource(&s); })
      .asSyncStatus();
}

void dockerCredentials() {
  // A credential whose Secret is unset passes a null resource to the sync cell, which prints blank
  // and does not by itself make the SYNC STATUS column appear.
  auto& t = registerTableFormatter<DockerCredential>();
  t.col("NAME", [](const DockerCredential& c) { return c.SecretName; })
      .col("STATUS", [](const DockerCredential& c) { return c.SecretStatus; })
      .col("SERVER", [](const DockerCredential& c) { return c.Server; })
      .col("EMAIL", [](const DockerCredential& c) { return c.Email; })
      .col("USERNAME", [](const DockerCredential& c) { return c.Username; })
      .col(
          "SYNC STATUS",
          [](const DockerCredential& c) { return Cell::Resource(c.Secret ? &*c.Secret : nullptr); })
      .asSyncStatus();
}

void services() {
  auto& t = registerTableFormatter<ServiceInfo>();
  // Created is already a text such as "5m", so AGE prints it unchanged.
  t.col("NAME", [](const ServiceInfo& s) { return s.Name; })
      .col("AGE", [](const ServiceInfo& s) { return s.Created; })
      .col("INSTANCES",
           [](const ServiceInfo& s) -> Cell {
             if (!s.Status) return Cell::absent();
             return s.Status->replicas;
           })
      .col("STATUS",
           [](const ServiceInfo& s) -> Cell {
             if (!s.Spec) return Cell::absent();
             // The order sets the priority: deletion hides a pause, and both hide the summary.
             // They come from the spec, so they show even when the service has no status yet.
             if (s.Spec->softDeleted) return "Deleted";
             if (s.Spec->paused) return "Paused";
             if (!s.Status) return Cell::absent();
             return s.Status->summary;
           })
      .col("IMAGE TAG", [](const ServiceInfo& s) -> Cell {
        // Only the first container's image is looked at. The emptiness check must come before
        // front(), which is undefined on an empty vector.
        if (!s.Spec || !s.Spec->containers || s.Spec->containers->empty()) return Cell::absent();
        const std::string& image = s.Spec->containers->front().image;
        // A tag is shown only if the image has exactly one colon: "app:1.2" gives "1.2", while
        // "app" and "reg:5000/app:3" give an empty cell.
        std::size_t colon = image.find(':');
        if (colon == std::string::npos || image.find(':', colon + 1) != std::string::npos)
          return "";
        return image.substr(colon + 1);
      });
}

void views() {
  using V = component::View;
  auto& t = registerTableFormatter<V>();
  t.col("NAME", [](const V& v) { return v.name(); })
      .col("ACTIVE", [](const V& v) { return v.active(); })
      .asBool()
      .col("LAST UPDATED", [](const V& v) { return ts(v.has_last_updated(), v.last_updated()); });
}

void userTokens() {
  using T = users::UserToken;
  auto& t = registerTableFormatter<T>();
  // A name of another shape is not dropped but printed as "<invalid userToken: tokens/x>". Further
  // down, a token with no type set falls back to the default "REFRESH".
  t.col("ID", [](const T& u) { return u.name(); })
      .resourceName(names::UserTokenResourceName, "tokenId")
      .col("DESCRIPTION", [](const T& u) { return u.description(); })
      .col("TYPE",
           [](const T& u) { return enumName(users::UserTokenType_descriptor(), u.token_type()); })
      .withDefault("REFRESH")
      .col("AGE", [](const T& u) { return ts(u.has_created_time(), u.created_time()); })
      .col("SCOPES", [](const T& u) { return scopeNames(u.scopes()); })
      .commaSeparatedString();
}

template <class U>
TableFormatter<U>& userColumns(std::string (*fullName)(const U&)) {
  // The two user messages spell the full name getter differently, fullname and full_name, so the
  // caller passes it in. The column's lambda captures that pointer by value because it outlives
  // this call.
  auto& t = registerTableFormatter<U>();
  t.col("ID", [](const U& u) { return u.name(); })
      .resourceName(names::UserResourceName, "userId")
      .col("EMAIL", [](const U& u) { return u.email(); })
      .truncateAt(50)
      .col("USERNAME", [](const U& u) { return u.friendly_name(); })
      .truncateAt(30)
      .col("FULL NAME", [fullName](const U& u) { return fullName(u); })
      .truncateAt(30)
      .col("MFA ENABLED", [](const U& u) { return u.mfa_enabled(); })
      .asBool();
  // Returned so that a caller can append columns after MFA ENABLED.
  return t;
}

// The trailing underscore keeps the function apart from the namespace alias users in the same
// scope. The explicit template arguments are needed, since U cannot be deduced from a lambda,
// which converts to the function pointer only once U is known.
void users_() {
  userColumns<users::User>([](const users::User& u) { return u.fullname(); });
  userColumns<admin::User>([](const admin::User& u) {
    return u.full_name();
  }).col("TRIAL ENDED", [](const admin::User& u) -> Cell {
    // A user without a trial and a trial without an end date both leave the cell blank.
    if (!u.has_trial()) return Cell::absent();
    return ts(u.trial().has_end_date(), u.trial().end_date());
  });
}

}  // namespace

void registerResultTables() {
  // A static local is initialized once, even with concurrent callers, so repeated calls do not add
  // the columns twice. A new table function has to be called in this list, or its type is not
  // registered.
  static const bool done = [] {
    billingIdentifiers();
    billingContacts();
    cachedExternalAuthDetails();
    adminSecrets();
    organizations();
    projects();
    projectRegions();
    routes();
    secrets();
    dockerCredentials();
    services();
    views();
    userTokens();
    users_();
    return true;
  }();
  (void)done;
}

}  // namespace tovra::printer
