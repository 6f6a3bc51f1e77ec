// Results printed as a few labelled lines or bare lines rather than a table.
#include <fmt/format.h>

#include <cctype>

#include "cli/internal/printer/enums.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"
#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::printer::internal {
namespace {

namespace admin = tovra::admin::v1alpha;
namespace dm = tovra::datamanagement::v1alpha;
namespace orgs = tovra::organizations::v1alpha;
namespace proj = tovra::projects::v1alpha;
namespace users = tovra::users::v1alpha;

// Joins the two halves of a secret reference with a slash, so secret "kafka" with key "pw" reads
// "kafka/pw". An unset reference has two empty halves and still yields the bare "/".
std::string secretKey(const proj::SecretNameKey& s) { return s.secretname() + "/" + s.key(); }

// Writes one label and value per row into a single aligner, so the longest label in the whole
// block sets where the values start. Fields that are unset keep their row with an empty value.
// Escaping happens in textf: a line break inside the description is shown as a backslash and n,
// and cannot split the row.
base::Result<void> broker(TextPrinter& w, const Value& v) {
  tabwriter::Writer tw = w.aligner();
  // Absence is a normal answer here, not an error: the user gets a sentence and the call succeeds.
  // The sentence has no tab, so the aligner passes it through as plain text.
  if (v.absent()) {
    (void)tw.Write("A broker is not configured.\n");
    return tw.Flush();
  }
  const proj::GetBrokerConfigResponse& b = *v.as<proj::GetBrokerConfigResponse>();
  (void)tw.Write(
      textf("Type:\t{}{}\t\n", b.broker_type(), b.has_kafkasaslconfig() ? " (SASL)" : ""));
  (void)tw.Write(textf("Description:\t{}\t\n", ellipsize(b.description(), 60)));
  // The SASL and Event Hubs sections are tested separately, and a broker with neither prints just
  // its type and description. Presence of this submessage also adds the " (SASL)" suffix to the
  // type above.
  if (b.has_kafkasaslconfig()) {
    const proj::KafkaSaslConfig& k = b.kafkasaslconfig();
    (void)tw.Write(textf("Auth Mechanism:\t{}\t\n", k.auth_mechanism()));
    (void)tw.Write(textf("Bootstrap servers:\t{}\t\n", k.servers()));
    (void)tw.Write(textf("Username:\t{}\t\n", k.username()));
    (void)tw.Write(textf("Password Secret:\t{}\t\n", secretKey(k.password_secret())));
    (void)tw.Write(textf("CA Cert Secret:\t{}\t\n", k.ca_cert_secret()));
  }
  if (b.has_azureeventhubsconfig()) {
    const proj::AzureEventHubsConfig& a = b.azureeventhubsconfig();
    (void)tw.Write(
        textf("Connection String Secret:\t{}\t\n", secretKey(a.connection_string_secret())));
    (void)tw.Write(textf("Checkpoint Store SAS Token Secret:\t{}\t\n",
                         secretKey(a.checkpoint_store_sas_token_secret())));
    (void)tw.Write(textf("Checkpoint Store Endpoint:\t{}\t\n", a.checkpoint_store_endpoint()));
    (void)tw.Write(
        textf("Checkpoint Store Container Name:\t{}\t\n", a.checkpoint_store_container_name()));
  }
  return tw.Flush();
}

base::Result<void> cliLogin(TextPrinter& w, const Value& v) {
  if (!v.absent()) w.Println(v.as<users::CliLogin>()->ui_redirect_url());
  return {};
}

// Shared by the user and service token messages; T needs only a value() accessor. The token itself
// is printed in full, since showing it is the purpose of the result.
template <class T>
base::Result<void> tokenValue(TextPrinter& w, const Value& v) {
  if (!v.absent()) w.Printf("Token created: {}\n", v.as<T>()->value());
  return {};
}

// An absent value is replaced by the message's default instance, so the heading and counters still
// appear with empty and zero values. Both arms of the conditional are lvalues, so the reference
// binds without copying the message.
base::Result<void> projection(TextPrinter& w, const Value& v) {
  const admin::Projection& p =
      v.absent() ? admin::Projection::default_instance() : *v.as<admin::Projection>();
  // The resource name carries its collection first: segment 1 of "projections/orders" is "orders".
  w.Printf("Projection {}\n", segment(p.name(), 1));
  w.Printf("  State:        {}\n", enumName(admin::ProjectionRunState_descriptor(), p.run_state()));
  w.Printf("  Offset:       {}\n", p.offset());
  w.Printf("  Total errors: {}\n", p.nr_of_errors());
  w.Println();
  // A negative offset stands for "no error" and hides the whole block. Zero is a real offset, so
  // the test must stay >= 0.
  if (p.last_error_offset() >= 0) {
    w.Println("Last error details");
    w.Printf("  Offset:       {}\n", p.last_error_offset());
    // The time is optional even when an error exists; without it the row is left out instead of
    // showing the epoch.
    if (p.has_last_error_since())
      w.Printf("  First failed: {}\n",
               localDateTimeZone({p.last_error_since().seconds(), p.last_error_since().nanos()}));
    w.Printf("  Times failed: {}\n", p.last_error_times());
    w.Println("  Message:");
    w.Println();
    // The message may span several lines, so the escape that keeps tabs and line breaks is used
    // here. Other control characters are still written out as visible text.
    w.Print(escapeControlsInLines(p.last_error_message()) + "\n");
  }
  return {};
}

base::Result<void> currentConfig(TextPrinter& w, const Value& v) {
  if (!v.absent()) w.Println(v.as<CurrentConfig>()->Name);
  return {};
}

// Prints one event as a fixed-width line without an aligner, so events can be printed one at a
// time and still line up. The widths 3, 19, 30 and 36 must match the header that printText writes
// for the AuditLogEvent token.
base::Result<void> auditLogEvent(TextPrinter& w, const Value& v) {
  if (v.absent()) return {};
  const AuditLogEvent& e = *v.as<AuditLogEvent>();
  // An event without a timestamp gets an empty string, which the format pads to 19 blanks so the
  // later columns stay in place.
  std::string when = e.Timestamp ? utcDateTime({e.Timestamp->seconds, e.Timestamp->nanos}) : "";
  // The widths are minimums: a longer value is printed whole and pushes the rest of its line to
  // the right.
  w.Printf("{:>3}  {:>19}  {:<30}  {:>36}\n", e.SequenceNr, when, e.Type, e.RequesterID);
  return {};
}

base::Result<void> images(TextPrinter& w, const Value& v) {
  if (!v.absent())
    for (const std::string& i : v.as<ListImagesResp>()->Images) w.Println(i);
  return {};
}

base::Result<void> tags(TextPrinter& w, const Value& v) {
  if (!v.absent())
    for (const std::string& t : v.as<ListTagsResp>()->Tags) w.Println(t);
  return {};
}

// An absent result prints nothing, while an empty list still prints the header row. TRY leaves at
// the first failed write, before the flush.
base::Result<void> quickstarts(TextPrinter& w, const Value& v) {
  if (v.absent()) return {};
  tabwriter::Writer tw = w.aligner();
  TRY(tw.Write("ID\tNAME\tLANGUAGE\tOUTPUT_DIR\t\n"));
  for (const Quickstart& q : v.as<ListQuickstartResp>()->Quickstarts)
    TRY(tw.Write(textf("{}\t{}\t{}\t{}\t\n", q.ID, q.Title, q.Language, q.Dir)));
  return tw.Flush();
}

base::Result<void> imageDeleted(TextPrinter& w, const Value& v) {
  if (!v.absent()) w.Println(v.as<DeleteImageResp>()->Image + " has been deleted");
  return {};
}

// Works without null checks: an absent value becomes the default Task, and progress() on a task
// without progress returns a default message. Such a task shows status UNSPECIFIED and 0%.
base::Result<void> task(TextPrinter& w, const Value& v) {
  const dm::Task& t = v.absent() ? dm::Task::default_instance() : *v.as<dm::Task>();
  const dm::TaskProgress& p = t.progress();
  tabwriter::Writer tw = w.aligner();
  TRY(tw.Write(textf("Id:\t{}\t\n", t.name())));
  TRY(tw.Write(textf("Status:\t{}\t\n", taskStatusName(p.current_status()))));
  TRY(tw.Write(textf("Total operations:\t{}\t\n", p.total_tasks())));
  TRY(tw.Write(textf("Current operation no:\t{}\t\n", p.current_task_number())));
  TRY(tw.Write(textf("Current operation:\t{}\t\n", p.current_task_name())));
  TRY(tw.Write(textf("Estimate complete:\t{}%\t\n", p.estimate_percent_complete())));
  TRY(tw.Write(textf("Last error:\t{}\t\n", p.last_error())));
  return tw.Flush();
}

// none, basic, post, jwt, private-key-jwt.
std::string authenticationMethod(int method) {
  // enumName returns a decimal number for a value the schema does not list. That text lacks the
  // prefix and has no letters or underscores, so 9 comes out as "9". A listed value such as
  // OIDC_CLIENT_AUTHENTICATION_METHOD_PRIVATE_KEY_JWT loses the prefix and becomes
  // "private-key-jwt".
  std::string name = enumName(
      orgs::OIDCAuthenticationProvider_OIDCClientAuthenticationMethod_descriptor(), method);
  constexpr std::string_view kPrefix = "OIDC_CLIENT_AUTHENTICATION_METHOD_";
  if (name.starts_with(kPrefix)) name = name.substr(kPrefix.size());
  // The cast to unsigned char is required because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : name)
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Prints the domain's state first and its OpenID Connect settings after it when there are any. The
// ID is segment 3 of the name: "organizations/o1/domains/d1" gives "d1".
base::Result<void> authDomain(TextPrinter& w, const Value& v) {
  const orgs::AuthenticationDomain& d = v.absent() ? orgs::AuthenticationDomain::default_instance()
                                                   : *v.as<orgs::AuthenticationDomain>();
  tabwriter::Writer tw = w.aligner();
  (void)tw.Write(textf("ID:\t{}\t\n", segment(d.name(), 3)));
  (void)tw.Write(textf("Email Domain:\t{}\t\n", d.email_domain()));
  // There is no separate status field in use here: leftover verification data means the domain is
  // still unverified, and the TXT record to create is shown with it. Empty data reads as verified.
  if (!d.domain_verification_data().empty()) {
    (void)tw.Write("Status:\tUnverified\t\n");
    // This record name differs from the one `organizations auth add openid`
    // prints; each command keeps its own text.
    (void)tw.Write(
        textf("Verification TXT record name:\t_tovra-challenge.{}\t\n", d.email_domain()));
    (void)tw.Write(textf("Verification TXT record data:\t{}\t\n", d.domain_verification_data()));
  } else {
    (void)tw.Write("Status:\tVerified\t\n");
  }
  // The provider message also holds a client secret, which is deliberately not among the printed
  // rows; keep it out when adding fields.
  if (d.has_oidc()) {
    const orgs::OIDCAuthenticationProvider& o = d.oidc();
    // joined takes a vector of strings, so the repeated field is copied into one first.
    std::vector<std::string> scopes(o.scopes().begin(), o.scopes().end());
    (void)tw.Write("Type:\tOpenID Connect\t\n");
    (void)tw.Write(textf("OIDC Issuer:\t{}\t\n", o.issuer()));
    (void)tw.Write(textf("OIDC Client ID:\t{}\t\n", o.client_id()));
    (void)tw.Write(textf("OIDC Groups Claim:\t{}\t\n", o.groups_claim()));
    (void)tw.Write(textf("OIDC Custom Scopes:\t{}\t\n", joined(scopes, ", ")));
    (void)tw.Write(textf("OIDC Authentication Method:\t{}\t\n",
                         authenticationMethod(o.authentication_method())));
  }
  return tw.Flush();
}

}  // namespace

// Adds this group's layouts to the table that printText searches. Each function casts the value
// with as<T>() to the type in its own key, so a key and its function must be changed together. The
// image, tag and quickstart lists are registered with one<>() because each is a single response
// object that contains a list, not a list value itself.
void blockLayouts(LayoutTable& t) {
  t.push_back({one<proj::GetBrokerConfigResponse>(), broker});
  t.push_back({one<users::CliLogin>(), cliLogin});
  t.push_back({one<users::UserTokenValue>(), tokenValue<users::UserTokenValue>});
  t.push_back({one<proj::ServiceTokenValue>(), tokenValue<proj::ServiceTokenValue>});
  t.push_back({one<admin::Projection>(), projection});
  t.push_back({one<CurrentConfig>(), currentConfig});
  t.push_back({one<AuditLogEvent>(), auditLogEvent});
  t.push_back({one<ListImagesResp>(), images});
  t.push_back({one<DeleteImageResp>(), imageDeleted});
  t.push_back({one<ListTagsResp>(), tags});
  t.push_back({one<ListQuickstartResp>(), quickstarts});
  t.push_back({one<dm::Task>(), task});
  t.push_back({one<orgs::AuthenticationDomain>(), authDomain});
}

}  // namespace tovra::printer::internal
