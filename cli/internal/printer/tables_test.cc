// The registered result tables, printed as `-o text` prints a list.
#include <gtest/gtest.h>

#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"
#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/billing/v1alpha/billing.pb.h"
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

using std::chrono::hours;
using std::chrono::seconds;

// Stores the id as "projects/p1", the form that the ID and marker columns parse, while callers and
// the expected tables use the bare "p1".
proj::Project project(std::string id, std::string name) {
  proj::Project p;
  p.set_name("projects/" + id);
  p.set_friendly_name(std::move(name));
  return p;
}

// The marker column is fixed, so each line starts with one character, "*" or a space, directly
// before the name. Projects are not sorted: the rows stay in list order.
TEST(ProjectTable, MarksTheCurrentProject) {
  std::vector<proj::Project> list{project("p1", "shop"), project("p2", "cart"),
                                  project("p3", "api")};
  list[0].set_description("Online shop");
  list[0].mutable_organization_owner()->set_friendly_name("acme");
  // A user with a name is shown as owner, next to the organization owner of the first project and
  // the unnamed user of the third.
  list[1].mutable_user_owner()->set_friendly_name("ann");
  list[1].add_execution_cluster_names("eu-1");
  list[1].add_execution_cluster_names("us-2");
  list[2].mutable_user_owner();  // a user without a name shows no owner
  EXPECT_TEXT(textOf(list, "p2"),
              " NAME   DESCRIPTION   ID   OWNER   REGION      \n"
              " shop   Online shop   p1   acme                \n"
              "*cart                 p2   ann     eu-1,us-2   \n"
              " api                  p3                       \n");
  // Without a current project passed in, no row may carry the mark.
  std::string none = textOf(list);
  EXPECT_EQ(none.find('*'), std::string::npos);
}

TEST(ProjectTable, DescriptionsAreCutAndRemovalsShowOnlyWhenPresent) {
  std::vector<proj::Project> list{project("p1", "a"), project("p2", "b")};
  // One character over the limit of 50, so 49 are kept and the ellipsis becomes the fiftieth.
  list[0].set_description(std::string(51, 'd'));
  std::string out = textOf(list);
  // The three spaces after the ellipsis show that the cut cell is the widest in its column.
  EXPECT_NE(out.find(std::string(49, 'd') + "\u2026   "), std::string::npos) << out;
  EXPECT_EQ(out.find("SUSPENDED"), std::string::npos);
  EXPECT_EQ(out.find("DELETED"), std::string::npos);

  // Deletes the second project only. That is enough to bring in the DELETED column for both rows,
  // while SUSPENDED stays out.
  list[1].mutable_deleted()->set_seconds(secondsAgo(hours(24 * 3 + 4)));
  out = textOf(list);
  EXPECT_EQ(out.find("SUSPENDED"), std::string::npos);
  // "SelfDeleted(3d4h)" has 17 characters, so with the gap the column takes 20, and the header of
  // 7 is followed by 13 spaces. The newline proves that it is the last column.
  EXPECT_NE(out.find("   DELETED             \n"), std::string::npos) << out;
  EXPECT_NE(out.find("   SelfDeleted(3d4h)   \n"), std::string::npos) << out;

  // Now each project has one kind of removal, so both columns appear, SUSPENDED first. The reason
  // is set on the first project alone, and the second keeps its own text.
  list[0].mutable_suspended()->set_seconds(secondsAgo(hours(2)));
  list[0].set_system_deletion_reason("billing$Unpaid");
  out = textOf(list);
  EXPECT_NE(out.find("SUSPENDED      DELETED"), std::string::npos) << out;
  // The part of the reason up to "$" is gone, and the age keeps its zero minutes: two hours read
  // "2h0m".
  EXPECT_NE(out.find("Unpaid(2h0m)   "), std::string::npos) << out;
}

TEST(ProjectTable, OneProjectPrintsAsAList) {
  proj::Project p = project("p1", "shop");
  // A single message must go through the same table as a list of one, mark included.
  EXPECT_EQ(textOf(p, "p1"), textOf(std::vector{p}, "p1"));
}

RouteInfo route(std::string name, std::vector<k8s::Condition> conditions) {
  // Spec and status are present but empty, which prints differently from a route that lacks them:
  // "false" and a status text instead of blanks.
  RouteInfo r{
      .Name = std::move(name), .Spec = v1::TovraRouteSpec{}, .Status = v1::TovraRouteStatus{}};
  r.Status->conditions = std::move(conditions);
  return r;
}

TEST(RouteTable, PathsAndStatus) {
  // Ready comes first and is "True", yet the failed host validation after it must win, giving
  // "NoDNS".
  RouteInfo a = route("a", {{.type = "Ready", .status = "True"},
                            {.type = "HostValidation", .status = "False", .reason = "NoDNS"}});
  a.Spec->host = "a.example.com";
  a.Spec->routes = std::vector<v1::HTTPRoute>{{.prefix = "/a", .route = {.service = "s1"}},
                                              {.prefix = "/b", .route = {.service = "s2"}}};
  // With no host validation in the list, the reason of the failed Ready condition is shown.
  RouteInfo b = route("b", {{.type = "Ready", .status = "False", .reason = "Pending"}});
  // An empty policy is enough for CORS ENABLED to read "true".
  b.Spec->corsPolicy = v1::HTTPCorsPolicy{};
  // No conditions at all read "Unknown", while a Ready condition whose own status is "Unknown", as
  // in the next route, reads "Ready".
  RouteInfo c = route("c", {});
  RouteInfo d = route("d", {{.type = "Ready", .status = "Unknown"}});
  RouteInfo bare{.Name = "e"};  // no spec or status: those cells stay empty
  EXPECT_TEXT(textOf(std::vector{a, b, c, d, bare}),
              "NAME   HOSTNAME        PATHS           CORS ENABLED   STATUS    \n"
              "a      a.example.com   /a->s1,/b->s2   false          NoDNS     \n"
              "b                                      true           Pending   \n"
              "c                                      false          Unknown   \n"
              "d                                      false          Ready     \n"
              "e                                                               \n");
}

ServiceInfo service(std::string name, std::string image) {
  // The summary "Ready" is what the status column falls back to, so a test sees at once whether a
  // spec flag took priority over it.
  ServiceInfo s{.Name = std::move(name),
                .Created = "5m",
                .Spec = v1::TovraServiceSpec{},
                .Status = v1::TovraServiceStatus{.summary = "Ready", .replicas = 2}};
  s.Spec->containers = std::vector<v1::TovraContainer>{{.image = std::move(image)}};
  return s;
}

TEST(ServiceTable, StatusAndImageTag) {
  ServiceInfo both = service("both", "app:1.2");
  // A default time will do, because only the presence of softDeleted is tested. With paused set as
  // well, "Deleted" must win.
  both.Spec->softDeleted = k8s::Time();
  both.Spec->paused = true;
  // Besides the pause, this image has no colon and so no tag.
  ServiceInfo paused = service("paused", "app");
  paused.Spec->paused = true;
  // Two colons, a port and a tag: the cell stays empty.
  ServiceInfo port = service("port", "reg:5000/app:3");
  // Has a spec but no status and no containers, so after the checks for deletion and pause the
  // status cell ends up absent, as do the instances and the tag.
  ServiceInfo none{.Name = "none", .Spec = v1::TovraServiceSpec{}};
  EXPECT_TEXT(textOf(std::vector{both, paused, port, none}),
              "NAME     AGE   INSTANCES   STATUS    IMAGE TAG   \n"
              "both     5m    2           Deleted   1.2         \n"
              "paused   5m    2           Paused                \n"
              "port     5m    2           Ready                 \n"
              "none                                             \n");
}

TEST(SecretTable, SyncStatusOnlyWhenSomeSecretSyncs) {
  v1::TovraSecret a;
  a.objectMeta.name = "db";
  a.spec.type = "generic";
  // The values "x" and "y" must not turn up in the output; KEYS lists the names alone.
  a.spec.data = {{"password", k8s::Bytes("x")}, {"user", k8s::Bytes("y")}};
  v1::TovraSecret b;
  b.objectMeta.name = "tls";
  b.spec.type = "tls";
  // Neither secret takes part in syncing, so the whole SYNC STATUS column is missing, header
  // included.
  EXPECT_TEXT(textOf(std::vector{a, b}),
              "NAME   TYPE      KEYS            \n"
              "db     generic   password,user   \n"
              "tls    tls                       \n");
  // One secret that takes part brings the column back, and the other gets a blank cell.
  b.spec.resourceSync = v1::ResourceSync{.mode = "regional"};
  EXPECT_TEXT(textOf(std::vector{a, b}),
              "NAME   TYPE      KEYS            SYNC STATUS   \n"
              "db     generic   password,user                 \n"
              "tls    tls                       Regional      \n");
}

TEST(DockerCredentialTable, AMissingSecretIsAnEmptyCell) {
  v1::TovraSecret s;
  // This annotation alone makes a secret take part, and its value supplies the region in "Synced
  // from eu".
  s.objectMeta.annotations["multi-region-sync.tovra.io/updated-by"] = "eu";
  std::vector<DockerCredential> list{
      {.SecretName = "gone", .SecretStatus = "Missing"},
      {.SecretName = "reg", .Secret = s, .SecretStatus = "OK", .Server = "r.io"}};
  EXPECT_TEXT(textOf(list),
              "NAME   STATUS    SERVER   EMAIL   USERNAME   SYNC STATUS      \n"
              "gone   Missing                                                \n"
              "reg    OK        r.io                        Synced from eu   \n");
  // Removes the only credential with a secret. What is left passes a null resource, which does not
  // count as taking part, so the column goes too.
  list.pop_back();
  EXPECT_TEXT(textOf(list),
              "NAME   STATUS    SERVER   EMAIL   USERNAME   \n"
              "gone   Missing                               \n");
}

TEST(OrganizationTable, SortedByNameWithAbsentPartsEmpty) {
  // Given as beta, Alpha, alpha and expected as Alpha, alpha, beta: upper case sorts before lower
  // case, and the ids o1, o3, o2 show that whole rows have moved. Only beta has security settings
  // and a billing identifier; for the others those cells are blank rather than "false" or a
  // default type.
  std::vector<orgs::OrganizationAndRoles> list(3);
  list[0].mutable_organization()->set_friendly_name("beta");
  list[0].mutable_organization()->set_name("organizations/o2");
  list[0].mutable_organization()->mutable_security_settings()->set_enforce_mfa(true);
  list[0].mutable_organization()->mutable_billing_identifier()->set_type(
      billing::v1alpha::FREEMIUM);
  list[0].mutable_organization()->mutable_billing_identifier()->set_payload("b-1");
  list[0].add_role("admin");
  list[0].add_role("member");
  list[1].mutable_organization()->set_friendly_name("Alpha");
  list[1].mutable_organization()->set_name("organizations/o1");
  list[2].mutable_organization()->set_friendly_name("alpha");
  list[2].mutable_organization()->set_name("organizations/o3");
  EXPECT_TEXT(textOf(list),
              "NAME    ID   ROLES          ENFORCE MFA   BILLING TYPE   BILLING ID   \n"
              "Alpha   o1                                                            \n"
              "alpha   o3                                                            \n"
              "beta    o2   admin,member   true          FREEMIUM       b-1          \n");
}

TEST(TokenTable, ScopesTypesAndAges) {
  std::vector<users::UserToken> list(2);
  // The last part of the name is the token id, so "t1" is printed.
  list[0].set_name("users/u1/tokens/refresh/t1");
  list[0].set_description("ci");
  list[0].add_scopes(auth::v1alpha::ALL);
  list[0].add_scopes(auth::v1alpha::PROJECTS);
  // 50 hours are two days and two hours, hence "2d2h". No type is set on this token, so TYPE
  // prints its default "REFRESH".
  list[0].mutable_created_time()->set_seconds(secondsAgo(hours(50)));
  // This name lacks the expected shape, so the cell shows the invalid text with the name in it,
  // and the row is still printed.
  list[1].set_name("tokens/x");
  list[1].set_token_type(users::SESSION);
  EXPECT_TEXT(textOf(list),
              "ID                              DESCRIPTION   TYPE      AGE    SCOPES         \n"
              "t1                              ci            REFRESH   2d2h   ALL,PROJECTS   \n"
              "<invalid userToken: tokens/x>                 SESSION                         \n");
}

TEST(UserTables, CutsAndTrialEnd) {
  std::vector<users::User> list(1);
  list[0].set_name("users/u1");
  // Both texts exceed their limits by one: the email of 51 keeps 49 characters of its 50, the user
  // name of 31 keeps 29 of its 30. The full name fits and stays whole.
  list[0].set_email(std::string(51, 'e'));
  list[0].set_friendly_name(std::string(31, 'f'));
  list[0].set_fullname("Ann Example");
  std::string out = textOf(list);
  EXPECT_NE(out.find("u1   " + std::string(49, 'e') + "\u2026   " + std::string(29, 'f') +
                     "\u2026   Ann Example   false         \n"),
            std::string::npos)
      << out;

  std::vector<admin::v1alpha::User> admins(2);
  admins[0].set_name("users/a1");
  // The admin table is a separate type that shares the user columns and adds TRIAL ENDED at the
  // end, here 30 seconds ago.
  admins[0].mutable_trial()->mutable_end_date()->set_seconds(secondsAgo(seconds(30)));
  admins[1].set_name("users/a2");
  // Calling the mutable accessor creates an empty trial. It is present but has no end date, and
  // the cell must stay blank instead of showing an age since the epoch.
  admins[1].mutable_trial();
  EXPECT_TEXT(textOf(admins),
              "ID   EMAIL   USERNAME   FULL NAME   MFA ENABLED   TRIAL ENDED   \n"
              "a1                                  false         30s           \n"
              "a2                                  false                       \n");
}

TEST(OtherTables, ViewsRegionsAndTheUnreachedOnes) {
  std::vector<tovra::backoffice::component::View> views(2);
  views[0].set_name("by-name");
  views[0].set_active(true);
  // 720 seconds are twelve minutes, printed as "12m" without seconds. The second view has no
  // timestamp and shows a blank, while its unset active flag reads "false".
  views[0].mutable_last_updated()->set_seconds(secondsAgo(seconds(720)));
  views[1].set_name("old");
  EXPECT_TEXT(textOf(views),
              "NAME      ACTIVE   LAST UPDATED   \n"
              "by-name   true     12m            \n"
              "old       false                   \n");

  std::vector<proj::Region> regions(1);
  // Only the last part of this name is printed. REGION comes from the data center field, which is
  // unset here and therefore blank.
  regions[0].set_name("projects/p1/regions/eu-1");
  regions[0].set_provider("gcp");
  regions[0].set_primary(true);
  EXPECT_TEXT(textOf(regions),
              "NAME   CLOUD   REGION   API HOST   APPS HOST   PRIMARY   \n"
              "eu-1   gcp                                     true      \n");

  std::vector<billing::v1alpha::BillingContact> contacts(2);
  // Added in reverse order to show that the table sorts by name.
  contacts[0].set_name("zed");
  contacts[1].set_name("amy");
  EXPECT_TEXT(textOf(contacts),
              "Name   Email   Phone   Address   \n"
              "amy                              \n"
              "zed                              \n");

  std::vector<billing::v1alpha::BillingIdentifier> ids(3);
  // The payload sorts first, so "b" moves to the end. The two "a" rows are then ordered by type,
  // and the last one, whose unset type reads "NO_CHARGE", overtakes the CHARGE row.
  ids[0].set_payload("b");
  ids[1].set_payload("a");
  ids[1].set_type(billing::v1alpha::CHARGE);
  ids[2].set_payload("a");
  EXPECT_TEXT(textOf(ids),
              "Type        ID   \n"
              "NO_CHARGE   a    \n"
              "CHARGE      a    \n"
              "NO_CHARGE   b    \n");

  std::vector<admin::v1alpha::CachedExternalAuthDetails> details(2);
  details[0].set_user_name("users/u1");
  details[0].set_subject("sub");
  // Creates OIDC details without an expiry: REFRESH reads "true" and ACCESS EXPIRED is blank. The
  // second user has no OIDC details, so REFRESH is blank there too, not "false".
  details[0].mutable_oidc()->set_has_refresh_token(true);
  details[1].set_user_name("users/u2");
  EXPECT_TEXT(textOf(details),
              "USER ID   SUBJECT   REFRESH   ACCESS EXPIRED   \n"
              "u1        sub       true                       \n"
              "u2                                             \n");

  std::vector<admin::v1alpha::Secret> secrets(1);
  // The parent is left unset and prints as a blank cell under its header, as the column is not
  // conditional.
  secrets[0].set_name("s");
  secrets[0].set_dek_id("k");
  EXPECT_TEXT(textOf(secrets), "NAME   PARENT   DEK ID   \ns               k        \n");
}

}  // namespace
}  // namespace tovra::printer
