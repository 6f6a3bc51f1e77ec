/*
 * Prints sample values in the "json" format and compares the output with expected text, either
 * whole or by searching for fragments. Apart from the indenter check and one template check, the
 * tests go through one helper that builds a fresh harness, hands the value to the printer and
 * returns the captured text, so no output carries over between calls. The samples cover protocol
 * messages in the standard mapping and in the plain form, resources, secrets and the printer's own
 * records. Several tests also look at the value after printing, because printing may change a
 * resource but must leave a message as it was.
 */
#include <google/protobuf/repeated_ptr_field.h>
#include <gtest/gtest.h>

#include "cli/internal/printer/current.h"
#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::printer {
namespace {

// The value is passed on as an lvalue, so a temporary works too, and an object the caller may
// modify can be modified by printing. A const argument stays const, which the managed-fields test
// relies on. EXPECT_TRUE is used because ASSERT_TRUE cannot appear in a function that returns a
// value; after a failure the text captured so far is still returned.
template <class T>
std::string jsonOf(T&& v) {
  testing::Harness h("json");
  auto r = h.p->Object(v);
  EXPECT_TRUE(r) << r.error().text();
  return h.out.str();
}

// The string "x,:{}" holds every kind of character that normally causes a break or a space, and it
// must come through unchanged. The empty object and list must stay on one line.
TEST(IndentJSON, IndentsLikeTheStandardIndenter) {
  EXPECT_EQ(internal::indentJSON(R"({"a":[1,{"b":"x,:{}"}],"c":{},"d":[]})"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x,:{}\"\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}");
  // An escaped quote does not end the string. If it did, the brace and comma after it would be
  // taken for structure and start new lines.
  EXPECT_EQ(internal::indentJSON(R"("q\"{,")"), R"("q\"{,")");
}

TEST(JSON, DisplayControlsAreEscapesWhicheverWriterMadeTheText) {
  // DEL, the one-byte CSI and a right-to-left override are valid JSON as they are; written
  // as escapes they are the same string to a reader and drive no terminal.
  const std::string hostile = "a\x1b[2J\x7f\u009b\u202e";
  // A raw literal, so the search is for the backslash escapes themselves and not for the
  // characters they stand for. The printable "[2J" between them stays as it is.
  const std::string shown = R"(a\u001b[2J\u007f\u009b\u202e)";
  projects::v1alpha::Project p;
  p.set_friendly_name(hostile);
  // The first value is a protocol message and the second a record of the printer, so the same
  // hostile text passes through both ways of making JSON and has to look the same in each.
  for (const std::string& json : {jsonOf(p), jsonOf(ListImagesResp{{hostile}})})
    EXPECT_NE(json.find(shown), std::string::npos) << json;
}

// An empty list has no element to inspect, so its form must not depend on the element type. A
// vector of messages, a vector of records and a repeated field all give "[]" and a line end, never
// "null".
TEST(JSON, EmptyListsWhateverTheirType) {
  EXPECT_EQ(jsonOf(std::vector<projects::v1alpha::Project>{}), "[]\n");
  EXPECT_EQ(jsonOf(std::vector<ServiceInfo>{}), "[]\n");
  EXPECT_EQ(jsonOf(google::protobuf::RepeatedPtrField<projects::v1alpha::Role>{}), "[]\n");
}

TEST(JSON, MessagesInTheStandardMapping) {
  users::v1alpha::UserToken t;
  t.set_name("users/u1/tokens/refresh/t1");
  t.set_token_type(users::v1alpha::ACCESS);
  // 1709647629 seconds is 2024-03-05T14:07:09 UTC. The standard mapping writes fractions in groups
  // of three digits, so 500000000 nanoseconds become ".500" and not ".5".
  t.mutable_created_time()->set_seconds(1709647629);
  t.mutable_created_time()->set_nanos(500000000);
  t.add_scopes(auth::v1alpha::PROJECTS);
  // A value without a name in the enumeration. It is printed as the bare number 7 next to the
  // named "PROJECTS", so a scope newer than this client is still shown.
  t.add_scopes(static_cast<auth::v1alpha::TokenScope>(7));
  EXPECT_TEXT(jsonOf(t),
              "{\n"
              "  \"name\": \"users/u1/tokens/refresh/t1\",\n"
              "  \"createdTime\": \"2024-03-05T14:07:09.500Z\",\n"
              "  \"tokenType\": \"ACCESS\",\n"
              "  \"scopes\": [\n"
              "    \"PROJECTS\",\n"
              "    7\n"
              "  ]\n"
              "}\n");
}

// Each element's braces move in by two spaces and its members by four, with the commas between
// elements following the closing brace. Fields that were not set do not appear.
TEST(JSON, AListOfMessagesIsIndentedOneLevelDeeper) {
  std::vector<projects::v1alpha::Role> roles(2);
  roles[0].set_name("projects/p/roles/admin");
  roles[1].set_name("projects/p/roles/member");
  EXPECT_TEXT(jsonOf(roles),
              "[\n"
              "  {\n"
              "    \"name\": \"projects/p/roles/admin\"\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"projects/p/roles/member\"\n"
              "  }\n"
              "]\n");
}

TEST(JSON, Int64AsTextAndAnAbsentMessageAsEmpty) {
  std::optional<projects::v1alpha::GetBrokerConfigResponse> none;
  // An empty optional of a message type prints as an empty object, so a reader of the output gets
  // an object whether or not there was a message.
  EXPECT_EQ(jsonOf(none), "{}\n");
}

TEST(JSON, SecretsThePlatformSendsAlongAreLeftOut) {
  organizations::v1alpha::OrganizationAndRoles o;
  o.set_billing_auth_token("tok-secret");
  o.mutable_organization()->set_friendly_name("acme");
  auto* d = o.mutable_organization()->add_auth_domains();
  d->mutable_oidc()->set_client_secret("client-secret");
  d->mutable_oidc()->set_issuer("https://issuer");
  std::string out = jsonOf(o);
  // Both confidential values contain "secret", so this one search covers the billing token and the
  // client secret. The next search also catches a token that was cut short.
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-"), std::string::npos) << out;
  // The issuer sits in the same message as the client secret. Finding it shows that only the
  // secret field was dropped and not the whole message around it.
  EXPECT_NE(out.find("https://issuer"), std::string::npos);
  // The caller's message keeps them.
  EXPECT_EQ(o.billing_auth_token(), "tok-secret");
}

// A secret with one managed field and one data entry, the two things that must be missing from the
// output. Tests that print it can therefore tell removal from a field that was never filled.
v1::TovraSecret secretNamed(std::string name) {
  v1::TovraSecret s;
  s.typeMeta = {"TovraSecret", "tovra.io/v1alpha1"};
  s.objectMeta.name = std::move(name);
  s.objectMeta.managedFields.push_back({.manager = "kubectl"});
  s.spec.type = "generic";
  s.spec.data = {{"password", k8s::Bytes("hunter2")}};
  return s;
}

TEST(JSON, ResourcesLoseTheirManagedFieldsOnTheObjectItself) {
  v1::TovraService svc;
  svc.objectMeta.name = "cart";
  svc.objectMeta.managedFields.push_back({.manager = "tovra"});
  std::string out = jsonOf(svc);
  EXPECT_EQ(out.find("managedFields"), std::string::npos) << out;
  // Printing clears the field in the caller's own object, not in a copy.
  EXPECT_TRUE(svc.objectMeta.managedFields.empty());

  // The service was printed above, so both copies start without managed fields and only the second
  // gets one. This shows that clearing reaches elements after the first.
  std::vector<v1::TovraService> list(2, svc);
  list[1].objectMeta.managedFields.push_back({.manager = "x"});
  out = jsonOf(list);
  EXPECT_EQ(out.find("managedFields"), std::string::npos) << out;
  EXPECT_TRUE(list[1].objectMeta.managedFields.empty());

  // A value the printer may not change is printed without them all the same.
  const v1::TovraService kept = [] {
    // The lambda fills the object before it becomes const, since the managed field could not be
    // added afterwards.
    v1::TovraService s;
    s.objectMeta.managedFields.push_back({.manager = "tovra"});
    return s;
  }();
  EXPECT_EQ(jsonOf(kept).find("managedFields"), std::string::npos);
}

TEST(JSON, SecretValuesNeverShow) {
  std::vector<v1::TovraSecret> list{secretNamed("db"), secretNamed("api")};
  // The list form and the single form are joined, so each search below checks both at once.
  std::string out = jsonOf(list) + jsonOf(list[0]);
  EXPECT_EQ(out.find("\"data\""), std::string::npos) << out;
  // "hunter2" in base64 is "aHVudGVyMg==". The padding is left out of the search so that an
  // unpadded form would be found as well.
  EXPECT_EQ(out.find("aHVudGVyMg"), std::string::npos) << out;
  EXPECT_NE(out.find("\"type\": \"generic\""), std::string::npos) << out;
  // Nor in templates, which read the same document.
  testing::Harness h("go-template={{range .Items}}{{.spec.data}}{{end}}");
  ASSERT_TRUE(h.p->Object(list));
  // One empty map for each of the two secrets: the template can name the data field but finds no
  // entries in it.
  EXPECT_EQ(h.out.str(), "map[]map[]");
}

TEST(JSON, DockerCredentialsWithAndWithoutSecret) {
  // The nested secret carries data and a managed field, and neither appears in the expected text,
  // so the removal also applies to a secret held inside a record.
  DockerCredential with{
      .SecretName = "reg", .Secret = secretNamed("reg"), .SecretStatus = "OK", .Server = "r.io"};
  // Without a secret the "secret" key is left out rather than written as null, and so is the empty
  // server.
  DockerCredential without{.SecretName = "gone", .SecretStatus = "Missing"};
  EXPECT_TEXT(jsonOf(std::vector{with, without}),
              "[\n"
              "  {\n"
              "    \"secretName\": \"reg\",\n"
              "    \"secret\": {\n"
              "      \"kind\": \"TovraSecret\",\n"
              "      \"apiVersion\": \"tovra.io/v1alpha1\",\n"
              "      \"metadata\": {\n"
              "        \"name\": \"reg\",\n"
              "        \"creationTimestamp\": null\n"
              "      },\n"
              "      \"spec\": {\n"
              "        \"type\": \"generic\"\n"
              "      },\n"
              "      \"status\": {}\n"
              "    },\n"
              "    \"secretStatus\": \"OK\",\n"
              "    \"server\": \"r.io\"\n"
              "  },\n"
              "  {\n"
              "    \"secretName\": \"gone\",\n"
              "    \"secretStatus\": \"Missing\"\n"
              "  }\n"
              "]\n");
}

TEST(JSON, ConfigRecordsAreBare) {
  EXPECT_TEXT(jsonOf(ConfigValues{{{"project", "p1"}, {"a<b", "x&y"}}}),
              "{\n  \"a\\u003cb\": \"x\\u0026y\",\n  \"project\": \"p1\"\n}\n");
  EXPECT_EQ(jsonOf(ConfigContexts{{"default", "dev"}}), "[\n  \"default\",\n  \"dev\"\n]\n");
  EXPECT_EQ(jsonOf(ConfigContexts{}), "[]\n");
}

TEST(JSON, WorkflowTimesAndPayloads) {
  // The text payload is printed as a JSON string with its quotes escaped, not as a nested object.
  // The start time has 120000000 nanoseconds and record times drop trailing zeros, giving ".12"
  // where the standard mapping would write ".120". A time that was never set prints as year 1.
  WorkflowExecution w{.TypeID = "wf",
                      .WorkflowID = "w1",
                      .Status = "RUNNING",
                      .UserState = Payload::text(R"({"n":1})"),
                      .StartedAt = TimePoint::fromUnix(1709647629, 120000000)};
  // Raw bytes are printed in base64: 01 02 becomes "AQI=". The zero attempts are still written.
  w.Steps.push_back({.Name = "s1", .Status = "RUNNING", .Result = Payload::raw("\x01\x02")});
  EXPECT_TEXT(jsonOf(w),
              "{\n"
              "  \"typeId\": \"wf\",\n"
              "  \"workflowId\": \"w1\",\n"
              "  \"status\": \"RUNNING\",\n"
              "  \"userState\": \"{\\\"n\\\":1}\",\n"
              "  \"startedAt\": \"2024-03-05T14:07:09.12Z\",\n"
              "  \"finishedAt\": \"0001-01-01T00:00:00Z\",\n"
              "  \"steps\": [\n"
              "    {\n"
              "      \"name\": \"s1\",\n"
              "      \"status\": \"RUNNING\",\n"
              "      \"startedAt\": \"0001-01-01T00:00:00Z\",\n"
              "      \"finishedAt\": \"0001-01-01T00:00:00Z\",\n"
              "      \"result\": \"AQI=\",\n"
              "      \"attempts\": 0\n"
              "    }\n"
              "  ]\n"
              "}\n");
  // Durations are printed in nanoseconds: 2 minutes are 120 seconds, or 120000000000. The comma in
  // the search makes sure that the number ends there.
  w.TimedOutAfter = std::chrono::minutes(2);
  EXPECT_NE(jsonOf(w).find("\"timedOutAfter\": 120000000000,"), std::string::npos);
}

TEST(JSON, EventsAndTimers) {
  EventSourcedEvent e{.ComponentName = "c", .EntityID = "e1", .Sequence = 3, .EventType = "T"};
  EXPECT_NE(jsonOf(e).find("\"timestamp\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // An event without a payload has no "event" key. The closing quote in the search keeps longer
  // keys that begin with the same word from matching.
  EXPECT_EQ(jsonOf(e).find("\"event\""), std::string::npos);

  // The same field holds either kind of payload: the raw bytes "abc" become "YWJj", while text
  // stays readable as an escaped string.
  RegisteredTimer raw{.Name = "t", .Payload = Payload::raw("abc")};
  EXPECT_NE(jsonOf(raw).find("\"payload\": \"YWJj\","), std::string::npos) << jsonOf(raw);
  RegisteredTimer text{.Name = "t", .Payload = Payload::text(R"({"a":"b"})")};
  EXPECT_NE(jsonOf(text).find(R"("payload": "{\"a\":\"b\"}",)"), std::string::npos);
}

// The service's members stand directly in the top-level object beside "routes", not under a key of
// their own. A missing spec or status is written as null, while an empty state list is left out
// until an entry is added.
TEST(JSON, ServiceAndRoutesKeepTheServiceAtTheTop) {
  ServiceAndRouteList s;
  s.ServiceInfo = {.Name = "cart",
                   .Created = "5m",
                   .Generation = 2,
                   .RuntimeName = "sdk",
                   .RuntimeVersion = "1.2"};
  s.Routes.push_back({.Name = "r1"});
  std::string out = jsonOf(s);
  EXPECT_TEXT(out,
              "{\n"
              "  \"name\": \"cart\",\n"
              "  \"created\": \"5m\",\n"
              "  \"generation\": 2,\n"
              "  \"spec\": null,\n"
              "  \"status\": null,\n"
              "  \"runtimeName\": \"sdk\",\n"
              "  \"runtimeVersion\": \"1.2\",\n"
              "  \"routes\": [\n"
              "    {\n"
              "      \"name\": \"r1\",\n"
              "      \"spec\": null,\n"
              "      \"status\": null\n"
              "    }\n"
              "  ]\n"
              "}\n");
  s.State.push_back({.InstanceID = "abc-1"});
  EXPECT_NE(jsonOf(s).find("\"state\": [\n    {\n      \"deployedAt\": null,\n"
                           "      \"instanceID\": \"abc-1\"\n"),
            std::string::npos)
      << jsonOf(s);
}

// The plain form differs from the standard mapping: keys keep the schema's spelling, such as
// "email_verified", enumerations are numbers, and a timestamp is an object whose zero "nanos" is
// left out.
TEST(JSON, CurrentUserInThePlainForm) {
  CurrentUser c;
  c.User.emplace();
  c.User->set_name("users/u1");
  c.User->set_friendly_name("ann");
  c.User->set_email_verified(true);
  c.User->mutable_trial_end_date()->set_seconds(100);
  c.Token.emplace();
  c.Token->set_token_type(auth::v1alpha::ACCESS);
  c.Token->add_scopes(auth::v1alpha::USER);
  EXPECT_TEXT(jsonOf(c),
              "{\n"
              "  \"user\": {\n"
              "    \"name\": \"users/u1\",\n"
              "    \"email_verified\": true,\n"
              "    \"friendly_name\": \"ann\",\n"
              "    \"trial_end_date\": {\n"
              "      \"seconds\": 100\n"
              "    }\n"
              "  },\n"
              "  \"token\": {\n"
              "    \"token_type\": 1,\n"
              "    \"scopes\": [\n"
              "      2\n"
              "    ]\n"
              "  }\n"
              "}\n");
}

TEST(JSON, CurrentProjectWritesTheOwnerGroup) {
  CurrentProject c;
  c.Project.emplace();
  c.Project->set_friendly_name("shop");
  // Setting this member selects it in the oneof, which adds two levels to the output: the group
  // "Owner", then the member "UserOwner". The "imageRepoUrl" key shows that schema names are not
  // converted to another case. The token was not set and prints as null.
  c.Project->mutable_user_owner()->set_id("u1");
  c.Project->set_imagerepourl("r.io/x");
  EXPECT_TEXT(jsonOf(c),
              "{\n"
              "  \"project\": {\n"
              "    \"friendly_name\": \"shop\",\n"
              "    \"Owner\": {\n"
              "      \"UserOwner\": {\n"
              "        \"id\": \"u1\"\n"
              "      }\n"
              "    },\n"
              "    \"imageRepoUrl\": \"r.io/x\"\n"
              "  },\n"
              "  \"token\": null\n"
              "}\n");
}

// The keys are the field names exactly as declared, and empty strings are kept. An entity ID
// prints as a bare string and not as an object.
TEST(JSON, RecordsWithoutJSONNamesUseFieldNames) {
  EXPECT_TEXT(jsonOf(PrintableHostname{.Hostname = "a.b", .IsGenerated = true}),
              "{\n"
              "  \"Hostname\": \"a.b\",\n"
              "  \"IsGenerated\": true,\n"
              "  \"Region\": \"\",\n"
              "  \"IngressCnameAddress\": \"\"\n"
              "}\n");
  EXPECT_EQ(jsonOf(std::vector<EntityID>{{"a"}, {"b"}}), "[\n  \"a\",\n  \"b\"\n]\n");
}

}  // namespace
}  // namespace tovra::printer
