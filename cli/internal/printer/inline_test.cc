// The inline tables of the text form, printed through Object.
#include <gtest/gtest.h>

#include "cli/internal/config/config.h"
#include "cli/internal/printer/current.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"
#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/protocol/discovery.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::printer {
namespace {

using testing::secondsAgo;
using testing::textOf;

namespace admin = tovra::admin::v1alpha;
namespace dm = tovra::datamanagement::v1alpha;
namespace orgs = tovra::organizations::v1alpha;
namespace proj = tovra::projects::v1alpha;
namespace users = tovra::users::v1alpha;

using std::chrono::hours;
using std::chrono::seconds;

// With no elements the layout has to be found from the vector's element type alone. The header
// cells still end in tabs, so each keeps its three spaces of padding, the last one included.
TEST(InlineTables, EmptyListsPrintThePaddedHeader) {
  EXPECT_EQ(textOf(std::vector<proj::Role>{}), "NAME   \n");
  EXPECT_EQ(textOf(std::vector<proj::Invitation>{}), "EMAIL   ROLE   \n");
  EXPECT_EQ(textOf(std::vector<dm::Task>{}),
            "SERVICE   ID   CREATED   STATUS   OPERATIONS   CURRENT OPERATION   PROGRESS   "
            "LAST UPDATE   \n");
}

TEST(InlineTables, RolesBindingsAndInvitationsOfAProject) {
  std::vector<proj::Role> roles(1);
  roles[0].set_name("projects/p1/roles/admin");
  // A column is as wide as its longest cell plus three: "admin" makes it 8, so NAME is followed by
  // four spaces.
  EXPECT_EQ(textOf(roles), "NAME    \nadmin   \n");

  // The three bindings cover the forms a principal can take here: a user, a group with a known
  // organization name, and a group without one.
  std::vector<proj::RoleBinding> bindings(3);
  bindings[0].set_name("projects/p1/roles/admin/bindings/b1");
  bindings[0].set_principal("users/u1");
  bindings[0].set_user_full_name("Ann Example");
  bindings[0].set_user_email("ann@example.com");
  bindings[0].set_mfa_enabled(true);
  bindings[1].set_name("projects/p1/roles/member/bindings/b2");
  bindings[1].set_principal("organizations/o1/groups/devs");
  // The friendly name replaces the organization ID taken from the principal, giving "acme/devs"
  // instead of "o1/devs".
  bindings[1].set_principal_friendly_name("acme");
  bindings[2].set_name("projects/p1/roles/member/bindings/b3");
  // With no friendly name the ID in the resource name is used, giving "o9/ops".
  bindings[2].set_principal("organizations/o9/groups/ops");
  EXPECT_TEXT(textOf(bindings),
              "ROLE BINDING ID   ROLE     PRINCIPAL                       MFA     \n"
              "b1                admin    Ann Example <ann@example.com>   true    \n"
              "b2                member   acme/devs                       false   \n"
              "b3                member   o9/ops                          false   \n");
}

TEST(InlineTables, EntityIDsAreAlignedApartFromTheirHeader) {
  // The header has no tab, so it takes no part in the column. The rows align among themselves:
  // "long-id" sets a width of 10 and "a" is followed by nine spaces.
  EXPECT_TEXT(textOf(std::vector<EntityID>{{"a"}, {"long-id"}}), "ID\na         \nlong-id   \n");
}

// Because the last header cell is not closed by a tab, its 24 characters do not widen the column.
// The registry cells are padded to 23, the 20 characters of the longest host plus three.
TEST(InlineTables, UserRegionsHeaderHasNoFinalTab) {
  std::vector<users::Region> regions(2);
  // This region has no organization ID, which prints as PUBLIC. The next one has an ID but no
  // registry, so its last cell is blank.
  regions[0].set_name("eu-1");
  regions[0].set_container_registry("registry.example.com");
  regions[1].set_name("private");
  regions[1].set_organization_id("o1");
  EXPECT_TEXT(textOf(regions),
              "REGION    ORGANIZATION   TOVRA CONTAINER REGISTRY\n"
              "eu-1      PUBLIC         registry.example.com   \n"
              "private   o1                                    \n");
}

TEST(InlineTables, ConfigurationValuesAreNotPadded) {
  // Only the header is compared by position. The rows are searched for one by one, so the test
  // does not depend on the order of the entries.
  std::string out = textOf(ConfigValues{{{"project", "p1"}, {"organization", "acme"}}});
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "KEY            VALUE   \n");
  EXPECT_NE(out.find("project        p1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("organization   acme\n"), std::string::npos) << out;
  // Context rows do end in a tab, so "dev" is padded to the column width, in contrast to the
  // values above.
  EXPECT_EQ(textOf(ConfigContexts{{"default", "dev"}}), "CONTEXT   \ndefault   \ndev       \n");
}

// Builds an event with a fixed time and payload, so the expected tables differ only in what a test
// sets. 1709647629 is 2024-03-05 14:07:09 in UTC, the reading the tables expect. The payload is a
// text, so it prints as a JSON string with its inner quotes escaped.
EventSourcedEvent event(std::int64_t seq, std::string type) {
  return {.Sequence = seq,
          .Timestamp = TimePoint::fromUnix(1709647629),
          .Event = Payload::text(R"({"n":1})"),
          .EventType = std::move(type)};
}

// The first print has no state anywhere and must give four columns; the same events are then
// changed and printed again.
TEST(InlineTables, EventsGainAStateColumnWhenOneEventHasState) {
  std::vector<EventSourcedEvent> events{event(1, "Added"), event(2, "Removed")};
  EXPECT_TEXT(textOf(events),
              "SEQUENCE   TIMESTAMP             TYPE      EVENT         \n"
              "1          2024-03-05 14:07:09   Added     \"{\\\"n\\\":1}\"   \n"
              "2          2024-03-05 14:07:09   Removed   \"{\\\"n\\\":1}\"   \n");
  // One state detail is enough to add the STATE column for the whole table, and the first event
  // then gets a blank cell there.
  events[1].StateDetail = "cart of 2";
  // An event detail takes the place of the serialised payload in the EVENT column.
  events[1].EventDetail = "removed one";
  EXPECT_TEXT(textOf(events),
              "SEQUENCE   TIMESTAMP             TYPE      EVENT         STATE       \n"
              "1          2024-03-05 14:07:09   Added     \"{\\\"n\\\":1}\"               \n"
              "2          2024-03-05 14:07:09   Removed   removed one   cart of 2   \n");
}

TEST(InlineTables, TimerPayloadsAreCutButDetailsAreNot) {
  // A 58-byte JSON text serialises to a 60-byte JSON string.
  std::string payload = "{\"k\":\"" + std::string(50, 'v') + "\"}";
  // This timer has a payload and no detail, so its text is serialised and shortened.
  RegisteredTimer cut{
      .Name = "t1", .WhenToRun = "2024-03-05 14:07:09", .Payload = Payload::text(payload)};
  // The 70 characters exceed the limit put on payloads, so this row shows that a detail is printed
  // whole. It also sets the column width to 73.
  RegisteredTimer detailed{.Name = "t2", .PayloadDetail = std::string(70, 'd')};
  std::string out = textOf(std::vector{cut, detailed});
  // The payload has 58 bytes. Four escaped inner quotes and the two outer ones bring the
  // serialised form to the 64 asserted below.
  std::string serialised = "\"{\\\"k\\\":\\\"" + std::string(50, 'v') + "\\\"}\"";
  ASSERT_EQ(serialised.size(), 64u);
  // The cut keeps 49 characters and adds one ellipsis, 50 in all. Padding to 73 leaves 23 spaces,
  // which holds only if the ellipsis counts as one character and not as its three UTF-8 bytes.
  EXPECT_NE(out.find(serialised.substr(0, 49) + "\u2026" + std::string(23, ' ') + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string(70, 'd') + "   \n"), std::string::npos) << out;
  // This compares the complete first line: the payload is the last cell of a row, yet it has no
  // title in the header.
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "WHEN TO RUN           NAME   COMPONENT NAME   COMMAND NAME   ");
}

TEST(InlineTables, ComponentsAndState) {
  std::vector<tovra::backoffice::component::Component> components(2);
  components[0].set_name("Cart");
  // A recognised type prints under a short singular name, EventSourcedEntity.
  components[0].set_type("tovra.component.eventsourcedentity.EventSourcedEntities");
  components[0].set_type_id("cart");
  components[1].set_name("X");
  // A type that is not recognised is printed in full, so it is still visible. This component also
  // leaves the type ID unset, which gives a blank cell.
  components[1].set_type("tovra.component.other.Others");
  EXPECT_TEXT(textOf(components),
              "NAME   TYPE                           TYPE ID   \n"
              "Cart   EventSourcedEntity             cart      \n"
              "X      tovra.component.other.Others             \n");

  // Discovered components are a different message type with a table of their own: the name is the
  // full service name, and the last column comes from the nested entity.
  std::vector<protocol::Component> discovered(2);
  discovered[0].set_service_name("shop.Cart");
  discovered[0].set_component_type("tovra.component.valueentity.ValueEntities");
  discovered[0].mutable_entity()->set_entity_type("cart");
  // An action carries no entity, so TYPE NAME is blank.
  discovered[1].set_service_name("shop.Act");
  discovered[1].set_component_type("tovra.component.action.Actions");
  EXPECT_TEXT(textOf(discovered),
              "NAME        TYPE          TYPE NAME   \n"
              "shop.Cart   ValueEntity   cart        \n"
              "shop.Act    Action                    \n");

  // Serialised, the state is 62 characters with its quotes. The cut keeps 47, the opening quote
  // and 46 letters, and adds three dots to make 50. The closing quote is lost, and the mark is
  // three dots, not the single ellipsis character used for timers.
  ComponentState state{
      .Sequence = 4, .State = Payload::text(std::string(60, 's')), .StateType = "Cart"};
  EXPECT_TEXT(textOf(state),
              "SEQUENCE   TYPE   STATE                                                \n"
              "4          Cart   \"" +
                  std::string(46, 's') + "...   \n");
}

// Each sorted list is filled in the reverse of the expected order, so a table that merely kept its
// input order would fail.
TEST(InlineTables, OrganizationTablesSortByteWise) {
  std::vector<orgs::Organization> list(2);
  // "A" is byte 65 and "a" is byte 97, so "Acme" must come first; a comparison that ignored case
  // would not tell the two apart.
  list[0].set_friendly_name("acme");
  list[0].set_name("organizations/o2");
  // The billing type is left unset here. Its zero value still has a name, so the cell reads
  // NO_CHARGE and is not blank.
  list[0].set_contract_number("C-1");
  list[1].set_friendly_name("Acme");
  list[1].set_name("organizations/o1");
  list[1].mutable_security_settings()->set_enforce_mfa(true);
  list[1].mutable_billing_identifier()->set_type(billing::v1alpha::TRIAL);
  EXPECT_TEXT(textOf(list),
              "NAME   ID   ENFORCE_MFA   BILLING_TYPE   CONTRACT#   \n"
              "Acme   o1   true          TRIAL                      \n"
              "acme   o2   false         NO_CHARGE      C-1         \n");

  std::vector<orgs::Invitation> invitations(2);
  // No creation time is set on this invitation, and the table shows the epoch for it.
  invitations[0].set_email("zed@example.com");
  invitations[0].set_role("member");
  invitations[1].set_email("amy@example.com");
  invitations[1].set_role("admin");
  invitations[1].mutable_created_at()->set_seconds(1709647629);
  EXPECT_TEXT(textOf(invitations),
              "EMAIL             ROLE     INVITED AT            \n"
              "amy@example.com   admin    2024-03-05 14:07:09   \n"
              "zed@example.com   member   1970-01-01 00:00:00   \n");

  std::vector<orgs::RoleBinding> bindings(2);
  bindings[0].set_name("organizations/o1/roles/admin/bindings/b1");
  // The user has an email but no full name. The space between the two parts remains, so the cell
  // starts with a blank: " <b@x>".
  bindings[0].set_user_email("b@x");
  bindings[0].set_principal("users/u2");
  bindings[1].set_name("organizations/o1/roles/member/bindings/b2");
  bindings[1].set_user_email("a@x");
  // A principal that is neither a user nor a group of an organization is printed as it stands. Its
  // email a@x is not shown, yet it puts this row first.
  bindings[1].set_principal("groups/g");
  EXPECT_TEXT(textOf(bindings),
              "ROLE BINDING ID   ROLE     PRINCIPAL   MFA ENABLED   \n"
              "b2                member   groups/g    false         \n"
              "b1                admin     <b@x>      false         \n");

  std::vector<orgs::AuthenticationDomain> domains(2);
  // No verification data is set, so this domain prints as verified; the second has data and prints
  // false.
  domains[0].set_name("organizations/o1/domains/d1");
  domains[0].set_email_domain("example.com");
  domains[0].mutable_oidc()->set_issuer("https://id.example.com");
  domains[1].set_name("organizations/o1/domains/d2");
  // With no OIDC settings the type reads Unknown.
  domains[1].set_domain_verification_data("txt");
  EXPECT_TEXT(textOf(domains),
              "ID   EMAIL DOMAIN   TYPE                                           VERIFIED   \n"
              "d1   example.com    OpenID Connect Issuer https://id.example.com   true       \n"
              "d2                  Unknown                                        false      \n");
}

TEST(InlineTables, ServiceTokensAndAuthenticationMethods) {
  std::vector<proj::ServiceToken> tokens(1);
  tokens[0].set_name("projects/p1/tokens/t1");
  tokens[0].set_description("deploy");
  tokens[0].add_scopes(auth::v1alpha::PROJECTS);
  tokens[0].add_scopes(auth::v1alpha::EXECUTION);
  // The value 6 has no name in the expected output, so the number itself is printed; the named
  // scopes appear in lower case.
  tokens[0].add_scopes(static_cast<auth::v1alpha::TokenScope>(6));
  // CREATED shows an age, so the time is set relative to the present: 90 seconds print as 1m30s.
  tokens[0].mutable_created_time()->set_seconds(secondsAgo(seconds(90)));
  EXPECT_TEXT(textOf(tokens),
              "ID   DESCRIPTION   SCOPES                   CREATED   \n"
              "t1   deploy        [projects execution 6]   1m30s     \n");

  // One method for each kind that the table knows, plus an empty one, so five rows are expected
  // from six elements.
  std::vector<users::AuthenticationMethod> methods(6);
  methods[0].mutable_totp()->set_id("totp-1");
  methods[0].mutable_totp()->set_device_description("phone");
  // The ID column shows the last part of the domain's resource name, "d1", and the description
  // shows the organization's friendly name.
  methods[1].mutable_organization_domain()->set_authentication_domain_name(
      "organizations/o1/domains/d1");
  methods[1].mutable_organization_domain()->set_organization_friendly_name("acme");
  // Issuer and subscriber are joined by a slash to form one ID, "iss/sub".
  methods[2].mutable_oidc()->set_issuer_id("iss");
  methods[2].mutable_oidc()->set_subscriber_id("sub");
  methods[2].mutable_oidc()->set_description("Google");
  // A password has no ID, and its description is built from the time of the last change: 50 hours
  // are two days and two hours, hence 2d2h.
  methods[3].mutable_password()->mutable_last_changed()->set_seconds(secondsAgo(hours(50)));
  // Key IDs are raw bytes shown in hex. Sixteen bytes give 32 digits, over the limit of 30, so 29
  // digits and an ellipsis are printed.
  methods[4].mutable_web_authn()->set_key_id(std::string(16, '\xab'));
  methods[4].mutable_web_authn()->set_device_description("key");
  // methods[5] holds no kind and gives no row.
  EXPECT_TEXT(textOf(methods),
              "TYPE           ID                               DESCRIPTION             \n"
              "totp           totp-1                           phone                   \n"
              "organization   d1                               acme                    \n"
              "oidc           iss/sub                          Google                  \n"
              "password                                        Last changed 2d2h ago   \n"
              "webauthn       " +
                  std::string("ababababababababababababababa") +
                  "\u2026   key                     \n");

  std::vector<users::AuthenticationMethod> whole(1);
  // Fifteen bytes give exactly 30 digits. This is the boundary case: the ID must appear whole,
  // with the column padding straight after it.
  whole[0].mutable_web_authn()->set_key_id(std::string(15, '\x01'));
  EXPECT_NE(textOf(whole).find(std::string("010101010101010101010101010101") + "   "),
            std::string::npos);
}

// These records combine two optional parts, the principal and its token, into a table of one row.
// Each part is created with emplace before its fields are set.
TEST(InlineTables, CurrentLoginTables) {
  CurrentUser u;
  u.User.emplace();
  u.User->set_name("users/u1");
  u.User->set_friendly_name("ann");
  u.User->set_fullname("Ann Example");
  u.User->set_email("ann@example.com");
  u.Token.emplace();
  u.Token->set_description("laptop");
  // Three hours print as 3h0m: the smaller unit is kept even when it is zero.
  u.Token->mutable_created_time()->set_seconds(secondsAgo(hours(3)));
  EXPECT_TEXT(textOf(u),
              "ID   USERNAME   NAME          EMAIL             VERIFIED   TOKEN DESCRIPTION   "
              "TOKEN CREATED   \n"
              "u1   ann        Ann Example   ann@example.com   false      laptop              "
              "3h0m            \n");

  CurrentProject p;
  p.Project.emplace();
  p.Project->set_name("projects/p1");
  p.Project->set_friendly_name("shop");
  p.Token.emplace();
  // The token ID is the last part of this name. Description and creation time stay unset and print
  // blank, unlike the invitation table, where a missing time shows as the epoch.
  p.Token->set_token_name("projects/p1/tokens/t9");
  EXPECT_TEXT(textOf(p),
              "ID   PROJECT NAME   TOKEN ID   TOKEN DESCRIPTION   TOKEN CREATED   \n"
              "p1   shop           t9                                             \n");
}

TEST(InlineTables, HostnamesCachesAndJWT) {
  PrintableHostname h{.Hostname = "shop.apps.example.com", .IsGenerated = true, .Region = "eu"};
  // A single hostname and a list of one must print the same table.
  EXPECT_EQ(textOf(h), textOf(std::vector{h}));
  EXPECT_TEXT(textOf(h),
              "HOSTNAME                GENERATED   REGION   CNAME   \n"
              "shop.apps.example.com   true        eu               \n");

  // The initialisers follow the struct's declaration order; the expected columns put the project's
  // name before the owner's ID.
  config::CachedProject cp{.ID = "p1",
                           .OwnerID = "o1",
                           .FriendlyName = "shop",
                           .OwnerFriendlyName = "acme",
                           .OwnerType = "organization"};
  EXPECT_TEXT(textOf(cp),
              "ID   NAME   OWNER ID   OWNER NAME   OWNER TYPE     \n"
              "p1   shop   o1         acme         organization   \n");
  config::CachedOrganization co{.ID = "o1", .FriendlyName = "acme"};
  EXPECT_TEXT(textOf(co), "NAME   ID   \nacme   o1   \n");

  // The issuer is given before the algorithm here, but the table prints the algorithm first.
  v1::TovraServiceJWTConfig jwt{.keys = std::vector<v1::TovraServiceJWTKey>{
                                    {.keyID = "k1", .issuer = "me", .algorithm = "RS256"}}};
  EXPECT_TEXT(textOf(jwt), "KEY ID   ALGORITHM   ISSUER   \nk1       RS256       me       \n");
  // A plain list of texts gets the ALGORITHM header, since this element type is the one registered
  // for such lists.
  EXPECT_TEXT(textOf(std::vector<v1::JWTAlgorithm>{"HS256", "Ed25519"}),
              "ALGORITHM   \nHS256       \nEd25519     \n");
}

TEST(InlineTables, AdministrationTables) {
  std::vector<admin::SystemRoleBinding> bindings(1);
  // The role "support" and the binding "b1" are both taken from this name; there is no separate
  // field for either.
  bindings[0].set_name("systemroles/support/bindings/b1");
  bindings[0].set_user_name("users/u1");
  bindings[0].set_email("s@x");
  EXPECT_TEXT(textOf(bindings),
              "ID   ROLE      EMAIL   USER ID   MFA ENABLED   \n"
              "b1   support   s@x     u1        false         \n");

  // The "roles/" prefix is dropped from each role, and the names are joined with a comma and a
  // space.
  std::vector<UserSystemRoles> roles{
      {.UserName = "users/u1", .Email = "s@x", .RoleBindings = {"roles/support", "roles/ops"}}};
  EXPECT_TEXT(textOf(roles),
              "EMAIL   USER ID   ROLES          MFA ENABLED   \n"
              "s@x     u1        support, ops   false         \n");

  std::vector<admin::Projection> projections(2);
  // The run state is left unset, and its zero value prints as STARTED.
  projections[0].set_name("projections/orders");
  projections[0].set_offset(5);
  projections[0].set_last_error_offset(9);
  projections[0].set_last_error_times(3);
  projections[0].mutable_last_error_since()->set_seconds(secondsAgo(seconds(30)));
  projections[1].set_name("projections/users");
  projections[1].set_run_state(admin::FAILED);
  projections[1].set_offset(7);
  // An error offset of -1 stands for no error. With no error time or count either, all three error
  // columns are blank rather than showing -1 and 0.
  projections[1].set_last_error_offset(-1);
  EXPECT_TEXT(textOf(projections),
              "ID       STATE     OFFSET   ERROR OFFSET   ERROR SINCE   ERROR TIMES   \n"
              "orders   STARTED   5        9              30s           3             \n"
              "users    FAILED    7                                                   \n");

  EXPECT_TEXT(textOf(std::vector<SystemRole>{{"support"}}), "NAME      \nsupport   \n");
}

TEST(InlineTables, DataTasks) {
  std::vector<dm::Task> tasks(2);
  // The ID is everything after "data-tasks/", so a name with a further slash keeps it: "t1/extra".
  // The service "cart" comes from the same name.
  tasks[0].set_name("projects/p1/services/cart/data-tasks/t1/extra");
  tasks[0].mutable_created()->set_seconds(secondsAgo(hours(2)));
  tasks[0].mutable_updated()->set_seconds(secondsAgo(seconds(5)));
  auto* p = tasks[0].mutable_progress();
  p->set_current_status(dm::TASK_STATUS_RUNNING);
  // Current and total task numbers are joined as "2/3" under OPERATIONS.
  p->set_current_task_number(2);
  p->set_total_tasks(3);
  p->set_current_task_name("export");
  p->set_estimate_percent_complete(45);
  tasks[1].set_name("projects/p1/services/shop/data-tasks/t2");
  // A status without a name prints as its number, 9. The unset counters print as 0/0 and 0%, while
  // the missing times and operation name are blank.
  tasks[1].mutable_progress()->set_current_status(static_cast<dm::TaskStatus>(9));
  EXPECT_TEXT(textOf(tasks),
              "SERVICE   ID         CREATED   STATUS    OPERATIONS   CURRENT OPERATION   "
              "PROGRESS   LAST UPDATE   \n"
              "cart      t1/extra   2h0m      RUNNING   2/3          export              "
              "45%        5s            \n"
              "shop      t2                   9         0/0                              "
              "0%                       \n");
}

TEST(InlineTables, RegionInformation) {
  // The data centre prints under CLOUD, and the organization's name comes before its ID, although
  // the struct declares the ID first.
  std::vector<RegionInfo> regions{{.Provider = "gcp",
                                   .DataCenter = "europe-west1",
                                   .Name = "eu-1",
                                   .OrgID = "o1",
                                   .OrgName = "acme",
                                   .ContainerRegistryHost = "r.example.com"}};
  EXPECT_TEXT(textOf(regions),
              "PROVIDER   CLOUD          REGION   ORGANIZATION   ORGANIZATION_ID   "
              "TOVRA CONTAINER REGISTRY   \n"
              "gcp        europe-west1   eu-1     acme           o1                "
              "r.example.com              \n");
}

}  // namespace
}  // namespace tovra::printer
