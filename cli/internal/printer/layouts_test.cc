// The detail layouts of services, routes, secrets, stores, observability
// settings, views, organizations and workflows.
#include <gtest/gtest.h>

#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"

namespace tovra::printer {
namespace {

using testing::secondsAgo;
using testing::textOf;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The expected texts hold exact ages such as "90s", so this time and the clock that the printer
// under test reads must share one reference point. A mismatch would shift the ages in these tests.
k8s::Time timeAgo(std::chrono::seconds d) { return k8s::Time::from(testing::ago(d)); }

// The smallest service the tests build on. It sets no containers, store or replication, so its
// text is the four lines of name, age, generation and status and a blank line; a test adds the
// part it wants to see. Changing a value here changes the expected text of several tests.
v1::TovraService serviceCreated(std::chrono::seconds ago) {
  v1::TovraService s;
  s.objectMeta.name = "cart";
  s.objectMeta.generation = 3;
  s.objectMeta.creationTimestamp = timeAgo(ago);
  s.status.summary = "Ready";
  return s;
}

// The cases cover the changes of unit in an age. 90 seconds stay "90s" instead of becoming
// minutes, 200 minutes give "3h20m", 200 days stay in days, and 800 days are split into years of
// 365 days: 2 * 365 = 730, which leaves 70, hence "2y70d".
TEST(ServiceLayout, AgesOfTheCreatedLine) {
  struct Case {
    std::chrono::seconds ago;
    std::string want;
  } cases[] = {{seconds(90), "90s"},
               {hours(3) + minutes(20), "3h20m"},
               {hours(24 * 200), "200d"},
               {hours(24 * 800), "2y70d"}};
  for (const Case& c : cases) {
    // The cases share one assertion, so the trace names the age that failed.
    SCOPED_TRACE(c.want);
    EXPECT_TEXT(textOf(serviceCreated(c.ago)),
                "Service: \tcart\nCreated: \t" + c.want + "\nGeneration: \t3\nStatus: \tReady\n\n");
  }
}

// Fills the optional parts of a service and checks which of several competing states wins, the
// order of the variables and the value shown for a setting that is left out.
TEST(ServiceLayout, ContainersStoreAndReplication) {
  v1::TovraService s = serviceCreated(seconds(90));
  // Three sources compete for the status line: the summary "Ready", the pause and the deletion.
  // The deletion wins, so the text says "Deleted 5m ago" and mentions neither of the others.
  s.spec.softDeleted = timeAgo(minutes(5));
  s.spec.paused = true;
  v1::TovraContainer c{.image = "reg/cart:1"};
  // B is given before A, yet the text lists A first: the variables are printed in order of name. A
  // takes its value from a secret, so the text shows the reference, secret name and key, in place
  // of a value.
  c.env = {{.name = "B", .value = "2"},
           {.name = "A",
            .valueFrom = v1::TovraEnvVarSource{
                .secretKeyRef = k8s::SecretKeySelector{.name = "db", .key = "pw"}}}};
  s.spec.containers = std::vector{c};
  s.spec.storeConfig = v1::TovraServiceStoreConfig{.store = {.name = "main"}};
  // The primary selection mode is left unset, and the text still has a line for it, with "dynamic"
  // as its value.
  s.spec.replication = v1::TovraServiceReplication{.mode = "replicated-read"};
  EXPECT_TEXT(textOf(s),
              "Service: \tcart\n"
              "Created: \t90s\n"
              "Generation: \t3\n"
              "Status: \tDeleted 5m ago\n"
              "Image: \t\treg/cart:1\n"
              "Env variables:\n"
              "\t\tA=SECRET<<db/pw>>\n"
              "\t\tB=2\n"
              "\n"
              "Store: \t\tmain\n"
              "Replication:\n"
              "\t\tMode:\treplicated-read\n"
              "\t\tPrimary selection mode:\tdynamic\n"
              "\n");
}

// A service joined with its routes and instances prints as one text: the service lines, then the
// route, then a block per instance. Created is a ready-made string here, so "2d" is printed as it
// stands and does not depend on the clock.
TEST(ServiceLayout, ServiceWithRoutesAndInstanceStates) {
  ServiceAndRouteList s;
  s.ServiceInfo = {.Name = "cart",
                   .Created = "2d",
                   .Generation = 1,
                   .Spec = v1::TovraServiceSpec{.paused = true},
                   .Status = v1::TovraServiceStatus{},
                   .RuntimeName = "sdk",
                   .RuntimeVersion = "1.2"};
  // The route has a host but no paths. Its "Paths:" heading is printed all the same, directly
  // followed by the container section.
  s.Routes.push_back({.Name = "r", .Spec = v1::TovraRouteSpec{.host = "h"}});
  // The two states differ in their lines: a waiting container shows reason and message, a running
  // one shows when it started. Both show the deployment time and the instance.
  ContainerState waiting{.waiting = ContainerStateWaiting{"CrashLoop", "back-off"}};
  ContainerState running{.running = ContainerStateRunning{k8s::Time::from(testing::fixedNow())}};
  s.State = {{.Deployed = k8s::Time::from(testing::fixedNow()),
              .ContainerState = waiting,
              .InstanceID = "abc-1"},
             {.Deployed = k8s::Time::from(testing::fixedNow()),
              .ContainerState = running,
              .InstanceID = "abc-2"}};
  // The spec is paused, nothing is deleted and the status is empty, so the status line reads
  // "Paused". Runtime name and version are joined by a colon into "sdk:1.2".
  EXPECT_TEXT(textOf(s),
              "Service: \tcart\n"
              "Created: \t2d\n"
              "Generation: \t1\n"
              "Status: \tPaused\n"
              "Runtime: \tsdk:1.2\n"
              "\n"
              "TovraRoute: \tr\n"
              "Host: \t\th\n"
              "\n"
              "Paths:\n"
              "Container status:\n"
              "\n"
              "Deployed:     2024-03-05 14:07:09 +0000 UTC\n"
              "Status:       Waiting\n"
              "Reason:       CrashLoop\n"
              "Message:      back-off\n"
              "InstanceID:   abc-1\n"
              "\n"
              "Deployed:     2024-03-05 14:07:09 +0000 UTC\n"
              "Started at:   2024-03-05 14:07:09 +0000 UTC\n"
              "Status:       Running\n"
              "InstanceID:   abc-2\n"
              "\n");
}

// A list is the plain concatenation of its services, with no heading or separator between them.
// The ages differ, 5 and 6 seconds, so printing one service twice or swapping the two would fail.
TEST(ServiceLayout, AListPrintsEveryService) {
  std::vector<v1::TovraService> list{serviceCreated(seconds(5)), serviceCreated(seconds(6))};
  EXPECT_EQ(textOf(list), textOf(list[0]) + textOf(list[1]));
}

// With no Status, certificates, validation or CORS policy set, the text has no heading for any of
// them. The path column is as wide as its longest entry plus three spaces: "/api" takes 4 + 3 = 7,
// so "/" is followed by six spaces.
TEST(RouteLayout, OnlyNameHostAndPathsWithoutTheRest) {
  RouteInfo r{.Name = "web", .Spec = v1::TovraRouteSpec{.host = "shop.example.com"}};
  r.Spec->routes = std::vector<v1::HTTPRoute>{{.prefix = "/", .route = {.service = "front"}},
                                              {.prefix = "/api", .route = {.service = "cart"}}};
  EXPECT_TEXT(textOf(r),
              "TovraRoute: \tweb\n"
              "Host: \t\tshop.example.com\n"
              "\n"
              "Paths:\n"
              "         /      front   \n"
              "         /api   cart    \n");
}

// Sets the optional parts of a route together to fix their order: certificates, validation, CORS,
// paths, status. The route has no paths, so the "Paths:" heading stands alone.
TEST(RouteLayout, EverySection) {
  RouteInfo r{
      .Name = "web", .Spec = v1::TovraRouteSpec{.host = "h"}, .Status = v1::TovraRouteStatus{}};
  r.Spec->tls.serverCertificate = k8s::LocalObjectReference{"cert"};
  r.Spec->tls.clientValidationCA = k8s::LocalObjectReference{"ca"};
  // Five subject matches go in and four lines come out: the last one sets no kind of match and
  // prints nothing. For HTTP Basic the text names the users and leaves out their password hashes,
  // which must stay so.
  r.Spec->validation = v1::Validation{
      .clientCertificate =
          v1::ClientCertificate{.subjectMatches =
                                    std::vector<v1::SubjectMatch>{{.exact = "CN=a"},
                                                                  {.hasPrefix = "CN=b"},
                                                                  {.hasSuffix = "corp"},
                                                                  {.regex = ".*"},
                                                                  {}}},
      .httpBasic = v1::HTTPBasic{.realm = "shop",
                                 .passwordHashes = {{"ann", "sha256:x"}, {"bob", "sha256:y"}}}};
  r.Spec->corsPolicy =
      v1::HTTPCorsPolicy{.allowOrigins = {"a.com", "b.com"}, .allowMethods = {"GET"}};
  // The one-digit day is deliberate input: the transition time pads it with a space, so the text
  // has two spaces in "Mar  5".
  k8s::Time when = k8s::Time::from(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                   hours(9) + minutes(7) + seconds(3));
  // The first condition has neither reason nor message, so its entry ends after the transition
  // time. The second has both and gets a line for each.
  r.Status->conditions = {{.type = "Ready", .status = "True", .lastTransitionTime = when},
                          {.type = "HostValidation",
                           .status = "False",
                           .lastTransitionTime = when,
                           .reason = "NoDNS",
                           .message = "no record"}};
  EXPECT_TEXT(textOf(r),
              "TovraRoute: \tweb\n"
              "Host: \t\th\n"
              "TLS certificate:\tcert\n"
              "Client CA: \tca\n"
              "\n"
              "Validation:\n"
              "\tAllow client certificate subjects:\n"
              "\t\tExact:  CN=a\n"
              "\t\tPrefix: CN=b\n"
              "\t\tSuffix: corp\n"
              "\t\tRegex:  .*\n"
              "\tHTTP Basic:\n"
              "\t\tRealm: shop\n"
              "\t\tUsers: ann,bob\n"
              "Allow CORS origins: \ta.com,b.com\n"
              "Allow CORS methods: \tGET\n"
              "\n"
              "Paths:\n"
              "\n"
              "Status:\n"
              "\tReady: True\n"
              "\t\tLast Transition: \tTue Mar  5 09:07:03 2024\n"
              "\tHostValidation: False\n"
              "\t\tLast Transition: \tTue Mar  5 09:07:03 2024\n"
              "\t\tReason: \tNoDNS\n"
              "\t\tMessage: \tno record\n");
}

// Secret values must not reach the output. The stored values differ from the key names, so a value
// that leaked into the text would break the comparison.
TEST(SecretLayout, NamesKeysNeverValues) {
  v1::TovraSecret s;
  s.objectMeta.name = "db";
  s.spec.data = {{"password", k8s::Bytes("hunter2")}, {"user", k8s::Bytes("ann")}};
  // The unfinished last line holds only an empty cell; the aligner writes it
  // as nothing.
  EXPECT_TEXT(textOf(s), "NAME: db\nKEYS:\n   password\n   user\n");
  // A key is the region's text, escaped like the name.
  s.spec.data = {{"a\x1b]52;c;Zm9v\a\u009b", k8s::Bytes("x")}};
  EXPECT_TEXT(textOf(s), "NAME: db\nKEYS:\n   a\\x1b]52;c;Zm9v\\a\\u009b\n");
}

// The blank line after the first row ends its block of columns, so a later row is aligned by
// itself. The 24 characters of the second name therefore leave the header and "main" at a name
// column of 4 + 3 = 7.
TEST(StoreLayout, OnlyTheFirstRowSharesTheHeaderWidths) {
  v1::TovraStoreList list;
  list.items = std::vector<v1::TovraStore>(2);
  (*list.items)[0].objectMeta.name = "main";
  (*list.items)[0].status.summary = "Ready";
  (*list.items)[1].objectMeta.name = "a-much-longer-store-name";
  (*list.items)[1].status.summary = "Failed";
  (*list.items)[1].status.conditions = {{.message = "Disk FULL"}};
  // Summaries and messages are printed in lower case: "Ready" becomes "ready" and "Disk FULL"
  // becomes "disk full". The first store has no condition, so its message cell is empty.
  EXPECT_TEXT(textOf(list),
              "NAME   STATUS   MESSAGE   \n"
              "main   ready    \n"
              "\n"
              "a-much-longer-store-name   failed   disk full\n"
              "\n");
}

// An exporter that is not set has no section. The TLS flags are printed as false although the
// input never mentions them. The value column follows the endpoint, 21 characters and three
// spaces, and the other rows are padded to that width.
TEST(ObservabilityLayout, OnlyADefaultOtlpExporter) {
  v1::TovraObservabilitySpec s;
  s.globalExporter.otlp = v1::Otlp{.endpoint = "otel.example.com:4317"};
  EXPECT_TEXT(textOf(s),
              "Tovra Observability Configuration\n"
              "=================================\n"
              "\n"
              "Default Exporter: OTLP\n"
              "  Endpoint:                         otel.example.com:4317   \n"
              "  TLS Config:                                               \n"
              "    Insecure:                       false                   \n"
              "    Skip TLS server verification:   false                   \n"
              "\n");
}

// The sections come in the order default, metrics, logs, and one signal can have several
// exporters, here two for logs. Column widths are worked out per section, which is why the Google
// Cloud section has a narrower label column than the ones above it.
TEST(ObservabilityLayout, EveryExporterInOrder) {
  v1::TovraObservabilitySpec s;
  // This exporter has no settings to show, so its section is the heading and a blank line.
  s.globalExporter.tovraConsole = v1::TovraConsole{};
  // The three headers cover the three ways to print one: a literal value as it is, a secret
  // reference as "Secret <s/k>", and "<no value>" when neither is given. The two TLS secrets add
  // lines that are absent from the sections without them.
  s.metricsExporter.prometheusWrite = v1::PrometheusWrite{
      .endpoint = "https://p",
      .headers = {{.name = "X-A", .value = "1"},
                  {.name = "X-B",
                   .valueFrom = v1::ValueFrom{.secretKeySelector = {.name = "s", .key = "k"}}},
                  {.name = "X-C"}},
      .tls = {.caSecret = k8s::LocalObjectReference{"ca"},
              .clientCertSecret = k8s::LocalObjectReference{"cc"}}};
  s.logsExporter.splunkHec = v1::SplunkHec{
      .tokenSecret = {.name = "tok", .key = "t"}, .endpoint = "https://s", .index = "main"};
  s.logsExporter.googleCloud = v1::GoogleCloud{.serviceAccountKeySecret = {"gcp"}};
  EXPECT_TEXT(textOf(s),
              "Tovra Observability Configuration\n"
              "=================================\n"
              "\n"
              "Default Exporter: Tovra Console\n"
              "\n"
              "Metrics Exporter: Prometheus Remote Write\n"
              "  Endpoint:                         https://p      \n"
              "  TLS Config:                                      \n"
              "    Insecure:                       false          \n"
              "    Client cert secret:             cc             \n"
              "    Server CA secret:               ca             \n"
              "    Skip TLS server verification:   false          \n"
              "  Headers:                                         \n"
              "    X-A:                            1              \n"
              "    X-B:                            Secret <s/k>   \n"
              "    X-C:                            <no value>     \n"
              "\n"
              "Logs Exporter: Splunk HEC\n"
              "  Token secret:                     tok/t       \n"
              "  Endpoint:                         https://s   \n"
              "  Index:                            main        \n"
              "  TLS Config:                                   \n"
              "    Insecure:                       false       \n"
              "    Skip TLS server verification:   false       \n"
              "\n"
              "Logs Exporter: Google Cloud\n"
              "  Service Account Key Secret:   gcp   \n"
              "\n");
}

// Follows a view through its four parts: labels, sources, queries and tables. The second source
// stands under the first with an empty label.
TEST(ViewLayout, SourcesQueriesAndTables) {
  tovra::backoffice::component::ViewDescription d;
  d.set_view_id("by-name");
  d.set_service_name("shop.Customers");
  d.add_sources("Customer");
  d.add_sources("Order");
  auto* q = d.add_queries();
  q->set_method_name("GetByName");
  // The line break in the query must bring the "  | " margin with it; otherwise the second line
  // would start at the left edge.
  q->set_query("SELECT *\nFROM customers");
  auto* t = d.add_tables();
  t->set_table_name("customers");
  auto* c = t->add_columns();
  c->set_column_name("name");
  c->set_column_type("TEXT");
  c->set_index_type("btree");
  c->set_nullable(true);
  // This column has no index and is not nullable, so both cells are empty. The index cell is still
  // padded, which leaves trailing spaces in the expected row.
  auto* c2 = t->add_columns();
  c2->set_column_name("id");
  c2->set_column_type("TEXT");
  // A table without columns keeps its heading but gets no column grid.
  d.add_tables()->set_table_name("empty");
  EXPECT_TEXT(textOf(d),
              "View id:        by-name\n"
              "Service name:   shop.Customers\n"
              "Sources:        Customer\n"
              "                Order\n"
              "\n"
              "Query: GetByName\n"
              "\n"
              "  | SELECT *\n"
              "  | FROM customers\n"
              "\n"
              "Table: customers\n"
              "\n"
              "  Column   Type   Index   Nullable\n"
              "  ------   ----   -----   --------\n"
              "  name     TEXT   btree   nullable\n"
              "  id       TEXT           \n"
              "\n"
              "Table: empty\n"
              "\n");
}

// Prints the same organization before and after it gains an authentication domain, since the
// domain widens the label column from 10 to 16 characters.
TEST(OrganizationLayout, LabelWidthFollowsTheDomains) {
  organizations::v1alpha::Organization o;
  o.set_name("organizations/o1");
  o.set_friendly_name("acme");
  // The realms are added as us-1, eu-1 and expected as "eu-1, us-1": the printed order is that of
  // the names, not of the message.
  auto* r = o.add_realms();
  r->set_name("us-1");
  r = o.add_realms();
  r->set_name("eu-1");
  EXPECT_TEXT(textOf(o),
              "Name:     acme\n"
              "ID:       o1\n"
              "Security:\n"
              "          Enforce MFA: false\n"
              "Regions:  eu-1, us-1\n");
  // The "Enforce MFA" line now starts after 22 spaces, not 16: "Security:" and its line break
  // count as 10 characters, the padding to 16 puts 6 spaces on the next line, and the indent adds
  // 16 more.
  auto* d = o.add_auth_domains();
  d->set_name("organizations/o1/domains/d1");
  d->set_email_domain("acme.com");
  o.mutable_security_settings()->set_enforce_mfa(true);
  EXPECT_TEXT(textOf(o),
              "Name:           acme\n"
              "ID:             o1\n"
              "Security:\n"
              "                      Enforce MFA: true\n"
              "Regions:        eu-1, us-1\n"
              "Authentication:\n"
              "                ID:           d1\n"
              "                Email Domain: acme.com\n"
              "\n"
              "\n");
}

// A state of 60 letters is 62 characters as a JSON string. It is cut to 50: the opening quote, 46
// letters and "...", so the closing quote is lost. The finish time is unset and leaves its cell
// blank.
TEST(WorkflowLayout, UnfinishedStepsAndTimeOut) {
  WorkflowExecution w{.WorkflowID = "w1",
                      .Status = "RUNNING",
                      .UserState = Payload::text(std::string(60, 'u')),
                      .StartedAt = TimePoint::fromUnix(1709647629)};
  EXPECT_TEXT(textOf(w),
              "WORKFLOW ID   STATUS    STARTED AT            FINISHED AT   USER_STATE"
              "                                           \n"
              "w1            RUNNING   2024-03-05 14:07:09                 \"" +
                  std::string(46, 'u') + "...   \n");
  // The payload is text that happens to look like JSON, and it is printed as a quoted string, not
  // as an empty object. The timeout of 90 minutes adds a column with "1h30m0s".
  w.UserState = Payload::text("{}");
  w.TimedOutAfter = minutes(90);
  // Unix time 0 is a real time here and prints as 1970-01-01 00:00:00, unlike the unset finish
  // time of the workflow above. The step has no result, which prints as null.
  w.Steps.push_back({.Name = "s1",
                     .Status = "DONE",
                     .StartedAt = TimePoint::fromUnix(0),
                     .FinishedAt = TimePoint::fromUnix(60),
                     .Input = Payload::text("in"),
                     .Attempts = 2});
  EXPECT_TEXT(textOf(w),
              "WORKFLOW ID   STATUS    STARTED AT            FINISHED AT   "
              "TIMED OUT AFTER   USER_STATE   \n"
              "w1            RUNNING   2024-03-05 14:07:09                 "
              "1h30m0s           \"{}\"         \n"
              "\n"
              "STEPS:\n"
              "NAME   STATUS   STARTED AT            FINISHED AT           ATTEMPTS   INPUT   "
              "RESULT   \n"
              "s1     DONE     1970-01-01 00:00:00   1970-01-01 00:01:00   2          \"in\"    "
              "null     \n");
}

}  // namespace
}  // namespace tovra::printer
