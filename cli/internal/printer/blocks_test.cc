// Results printed as a few labelled lines or bare lines.
#include <gtest/gtest.h>

#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"
#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::printer {
namespace {

using testing::secondsAgo;
using testing::textOf;

namespace proj = tovra::projects::v1alpha;
namespace orgs = tovra::organizations::v1alpha;
namespace users = tovra::users::v1alpha;
namespace admin = tovra::admin::v1alpha;

// Covers the four outcomes of the broker layout: absent, SASL, Event Hubs, and neither.
TEST(BrokerBlock, AbsentSaslAzureAndBare) {
  EXPECT_EQ(textOf(std::optional<proj::GetBrokerConfigResponse>()),
            "A broker is not configured.\n");

  proj::GetBrokerConfigResponse sasl;
  sasl.set_broker_type("kafka");
  // One character over the limit of 60: the result is 59 characters plus the ellipsis, which takes
  // up the sixtieth column.
  sasl.set_description(std::string(61, 'd'));
  auto* k = sasl.mutable_kafkasaslconfig();
  k->set_auth_mechanism("PLAIN");
  k->set_servers("b1:9092,b2:9092");
  k->set_username("svc");
  k->mutable_password_secret()->set_secretname("kafka");
  k->mutable_password_secret()->set_key("pw");
  // "Bootstrap servers:" has 18 characters and the padding adds 3, so values start at column 21,
  // counting from 0. The 60-column description likewise sets the width of the value cells. The CA
  // certificate secret was never set and keeps its label with an empty value.
  EXPECT_TEXT(
      textOf(sasl),
      "Type:                kafka (SASL)                                                   \n"
      "Description:         " +
          std::string(59, 'd') +
          "\u2026   \n"
          "Auth Mechanism:      PLAIN                                                          \n"
          "Bootstrap servers:   b1:9092,b2:9092                                                \n"
          "Username:            svc                                                            \n"
          "Password Secret:     kafka/pw                                                       \n"
          "CA Cert Secret:                                                                     \n");

  // Both secret references are left unset, which is why their rows show only the "/" that
  // secretKey puts between two empty strings. Setting the endpoint alone is enough to make the
  // submessage present.
  proj::GetBrokerConfigResponse azure;
  azure.set_broker_type("azure");
  azure.mutable_azureeventhubsconfig()->set_checkpoint_store_endpoint("https://e");
  EXPECT_TEXT(textOf(azure),
              "Type:                                azure       \n"
              "Description:                                     \n"
              "Connection String Secret:            /           \n"
              "Checkpoint Store SAS Token Secret:   /           \n"
              "Checkpoint Store Endpoint:           https://e   \n"
              "Checkpoint Store Container Name:                 \n");

  // With neither submessage set only the two common rows remain, and the label column shrinks to
  // fit "Description:".
  proj::GetBrokerConfigResponse bare;
  bare.set_broker_type("gcp");
  EXPECT_TEXT(textOf(bare), "Type:          gcp   \nDescription:         \n");
}

// Results that print as bare lines, each compared in full so that an added label or a missing line
// break fails.
TEST(Lines, LoginTokensContextAndRegistry) {
  users::CliLogin login;
  login.set_ui_redirect_url("https://console/login/1");
  EXPECT_EQ(textOf(login), "https://console/login/1\n");

  users::UserTokenValue user;
  user.set_value("tok-1");
  EXPECT_EQ(textOf(user), "Token created: tok-1\n");
  proj::ServiceTokenValue service;
  service.set_value("tok-2");
  EXPECT_EQ(textOf(service), "Token created: tok-2\n");

  EXPECT_EQ(textOf(CurrentConfig{.Name = "dev"}), "dev\n");
  EXPECT_EQ(textOf(ListImagesResp{{"a/b", "c"}}), "a/b\nc\n");
  // The repository name is filled in but must not appear: only the tags are listed.
  EXPECT_EQ(textOf(ListTagsResp{.Name = "repo", .Tags = {"1.0", "latest"}}), "1.0\nlatest\n");
  EXPECT_EQ(textOf(DeleteImageResp{"a/b:1"}), "a/b:1 has been deleted\n");
}

// One message is changed step by step, so each check depends on the fields set before it.
TEST(ProjectionBlock, WithAndWithoutError) {
  admin::Projection p;
  p.set_name("projections/orders");
  p.set_run_state(admin::FAILED);
  p.set_offset(12);
  p.set_nr_of_errors(2);
  // Zero is the edge case: it must count as a real error offset and open the details block.
  p.set_last_error_offset(0);
  p.set_last_error_times(4);
  p.set_last_error_message("boom");
  // No failure time has been set yet, so the expected text goes straight from the offset to "Times
  // failed".
  EXPECT_TEXT(textOf(p),
              "Projection orders\n"
              "  State:        FAILED\n"
              "  Offset:       12\n"
              "  Total errors: 2\n"
              "\n"
              "Last error details\n"
              "  Offset:       0\n"
              "  Times failed: 4\n"
              "  Message:\n"
              "\n"
              "boom\n");
  p.mutable_last_error_since()->set_seconds(1709647629);
  // The row is formatted in the process's local zone, so this expectation holds when that zone is
  // UTC. Matching through "Times failed" also fixes the order of the two rows.
  EXPECT_NE(textOf(p).find("  First failed: 2024-03-05 14:07:09 UTC\n  Times failed: 4\n"),
            std::string::npos);
  // The message, count and time are all still set; the negative offset alone has to suppress the
  // block.
  p.set_last_error_offset(-1);
  EXPECT_EQ(textOf(p).find("Last error"), std::string::npos);
}

// The header is printed for a type token, with no event at hand, and the lines come from separate
// values. Comparing both as exact strings guards the widths that two functions must share.
TEST(AuditLog, HeaderAndLines) {
  EXPECT_EQ(textOf(TypeToken<AuditLogEvent>{}),
            "SEQ  TIMESTAMP            TYPE                            REQUESTER" +
                std::string(27, ' ') + "\n");
  // The sequence number is padded on the left to 3 columns, and the 40-character requester exceeds
  // its 36 columns and must be printed uncut.
  AuditLogEvent e{.SequenceNr = 7,
                  .Type = "Created",
                  .RequesterID = std::string(40, 'r'),
                  .Timestamp = TimePoint::fromUnix(1709647629)};
  EXPECT_EQ(textOf(e), "  7  2024-03-05 14:07:09  Created                         " +
                           std::string(40, 'r') + "\n");
  // Four digits overflow the first column and shift the line by one. The missing timestamp and
  // type become 19 and 30 blanks, and "u" is aligned right behind 35.
  AuditLogEvent none{.SequenceNr = 1234, .RequesterID = "u"};
  EXPECT_EQ(textOf(none), "1234                       " + std::string(30, ' ') + "  " +
                              std::string(35, ' ') + "u\n");
}

// The ID row shows the full resource name, unlike the domain and projection blocks, which print
// one segment of it.
TEST(TaskBlock, LabelledLines) {
  tovra::datamanagement::v1alpha::Task t;
  t.set_name("projects/p1/services/cart/data-tasks/t1");
  auto* p = t.mutable_progress();
  p->set_current_status(tovra::datamanagement::v1alpha::TASK_STATUS_COMPLETE);
  p->set_total_tasks(3);
  p->set_current_task_number(3);
  p->set_current_task_name("import");
  p->set_estimate_percent_complete(45);
  EXPECT_TEXT(textOf(t),
              "Id:                     projects/p1/services/cart/data-tasks/t1   \n"
              "Status:                 COMPLETE                                  \n"
              "Total operations:       3                                         \n"
              "Current operation no:   3                                         \n"
              "Current operation:      import                                    \n"
              "Estimate complete:      45%                                       \n"
              "Last error:                                                       \n");
  // A task without progress must still print its rows, using the defaults. The trailing blanks
  // differ from the case above because the value column is now only as wide as "UNSPECIFIED".
  tovra::datamanagement::v1alpha::Task empty;
  std::string out = textOf(empty);
  EXPECT_NE(out.find("Status:                 UNSPECIFIED   \n"), std::string::npos) << out;
  EXPECT_NE(out.find("Estimate complete:      0%            \n"), std::string::npos) << out;
}

// Starts with a domain that has no verification data and no provider, which reads as verified and
// prints three rows.
TEST(AuthDomainBlock, VerifiedAndUnverified) {
  orgs::AuthenticationDomain d;
  d.set_name("organizations/o1/domains/d1");
  d.set_email_domain("acme.com");
  EXPECT_TEXT(textOf(d),
              "ID:             d1         \n"
              "Email Domain:   acme.com   \n"
              "Status:         Verified   \n");

  // Setting this one field switches the status to unverified and brings in the two TXT record
  // rows.
  d.set_domain_verification_data("tovra=abc");
  auto* o = d.mutable_oidc();
  o->set_issuer("https://id");
  o->set_client_id("cid");
  // Set only to prove that it is left out: the exact comparison below fails if the secret ever
  // gets a row.
  o->set_client_secret("never shown");
  o->add_scopes("email");
  o->add_scopes("groups");
  o->set_authentication_method(
      orgs::OIDCAuthenticationProvider::OIDC_CLIENT_AUTHENTICATION_METHOD_PRIVATE_KEY_JWT);
  EXPECT_TEXT(textOf(d),
              "ID:                             d1                          \n"
              "Email Domain:                   acme.com                    \n"
              "Status:                         Unverified                  \n"
              "Verification TXT record name:   _tovra-challenge.acme.com   \n"
              "Verification TXT record data:   tovra=abc                   \n"
              "Type:                           OpenID Connect              \n"
              "OIDC Issuer:                    https://id                  \n"
              "OIDC Client ID:                 cid                         \n"
              "OIDC Groups Claim:                                          \n"
              "OIDC Custom Scopes:             email, groups               \n"
              "OIDC Authentication Method:     private-key-jwt             \n");

  // The numbers 0 to 3 are listed in the schema; 9 is not and must come through as its decimal
  // text.
  struct Case {
    int method;
    std::string want;
  } cases[] = {{0, "none"}, {1, "basic"}, {2, "post"}, {3, "jwt"}, {9, "9"}};
  for (const Case& c : cases) {
    o->set_authentication_method(
        static_cast<orgs::OIDCAuthenticationProvider::OIDCClientAuthenticationMethod>(c.method));
    // The longest label has 29 characters, so values start at column 32, five blanks after this
    // 27-character label. The blank after the wanted text makes the match cover the whole value
    // and not just its beginning.
    EXPECT_NE(textOf(d).find("OIDC Authentication Method:     " + c.want + " "), std::string::npos)
        << c.want;
  }
}

}  // namespace
}  // namespace tovra::printer
