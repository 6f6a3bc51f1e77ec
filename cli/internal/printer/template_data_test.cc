/*
 * Runs templates through the printer's Object call over messages, records, resources and lists,
 * and compares the output or the error with literal text. Each test builds a value, often with
 * fields left unset, and hands it to check() with a table of cases. Names, zero and absent values,
 * type names and the withholding of secret data are covered this way. The last test calls goName
 * directly, without a printer.
 */
#include "cli/internal/printer/template_data.h"

#include <google/protobuf/repeated_ptr_field.h>
#include <gtest/gtest.h>

#include "cli/internal/printer/current.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::printer {
namespace {

using testing::Harness;

struct Case {
  std::string tmpl;
  std::string want;  // the output, or the error's text after "executing \"print\" at "
  // Tells check() whether `want` is output or error text; cases that leave it out expect success.
  bool fails = false;
};

// Runs each template over the value, as `-o go-template=` does.
template <class T>
void check(T&& value, std::initializer_list<Case> cases) {
  // The ASSERT macros return from this function, so a failed one skips the remaining templates for
  // the value but not the rest of the calling test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // A new harness for each template keeps the output of one case from running into the next.
    Harness h("go-template=" + c.tmpl);
    // Passed as an lvalue and not forwarded, because the same value is used again by the next
    // case. Changes that Object makes to it are therefore visible to the caller.
    auto r = h.p->Object(value);
    if (c.fails) {
      ASSERT_FALSE(r) << h.out.str();
      std::string text = r.error().text();
      // Skips the four characters of " at " and keeps the "<", so the expected text starts with
      // the failing expression, such as "<.User.Nope>".
      EXPECT_EQ(text.substr(text.find(" at <") + 4), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(h.out.str(), c.want);
    }
  }
}

CurrentUser currentUser() {
  CurrentUser u;
  u.User.emplace();
  u.User->set_name("users/u1");
  u.User->set_fullname("Ada Lovelace");
  // 1709647629 seconds are 2024-03-05 14:07:09 UTC, and the half second of nanoseconds shows as
  // ".500" in the expected text.
  u.User->mutable_trial_end_date()->set_seconds(1709647629);
  u.User->mutable_trial_end_date()->set_nanos(500000000);
  u.Token.emplace();
  u.Token->set_token_name("laptop");
  // Two scopes, to show how a repeated enumeration prints as a list, ranges and counts. The
  // token's type is left unset and reads as its zero name.
  u.Token->add_scopes(auth::v1alpha::PROJECTS);
  u.Token->add_scopes(auth::v1alpha::USER);
  return u;
}

// Three spellings must reach the same message field: the Go name, the JSON key and the schema's
// own name. A name that the schema lacks is an error that gives the pointer type, and so is a
// field asked of a string.
TEST(TemplateData, MessagesByTheirGoNamesAndTheirJSONKeys) {
  check(
      currentUser(),
      {
          {"{{.Token.TokenName}} {{.token.tokenName}} {{.Token.token_name}} {{.Token.Name}}|",
           "laptop laptop laptop |"},
          // Zero values read as what they are.
          {"{{.User.EmailVerified}} {{.User.emailVerified}} {{.User.email_verified}} "
           "{{.User.MfaEnabled}} [{{.User.Company}}]",
           "false false false false []"},
          {"{{.User.FullName}} {{.User.fullName}}", "Ada Lovelace Ada Lovelace"},
          // Enumerations print their names, also at zero, and compare as names and as
          // numbers.
          {"{{.Token.TokenType}} {{printf \"%d\" .Token.TokenType}} {{eq .Token.TokenType "
           "\"REFRESH\"}} {{eq .Token.TokenType 0}} {{.Token.Scopes}}",
           "REFRESH 0 true true [PROJECTS USER]"},
          {"{{range .Token.Scopes}}{{.}},{{end}} {{len .Token.Scopes}}", "PROJECTS,USER, 2"},
          // A timestamp prints as in JSON and still has its fields.
          {"{{.User.TrialEndDate}} {{.User.TrialEndDate.Seconds}}",
           "2024-03-05T14:07:09.500Z 1709647629"},
          // An absent message is false and prints <nil>; its fields read as zero.
          {"{{if .User.Organization}}set{{else}}unset{{end}} {{.User.Organization}} "
           "[{{.User.Organization.Name}}] {{.Token.CreatedTime}}",
           "unset <nil> [] <nil>"},
          {"{{.User.Nope}}", "<.User.Nope>: can't evaluate field Nope in type *v1alpha.User", true},
          {"{{.Token.TokenName.X}}", "<.Token.TokenName.X>: can't evaluate field X in type string",
           true},
          {"{{range .Items}}{{end}}",
           "<.Items>: can't evaluate field Items in type printer.CurrentUser", true},
      });
}

// The set member of a oneof can be read through the group or straight from the message. An unset
// member reads as empty from the message, but fails through the group, whose value has the type of
// the member that is set.
TEST(TemplateData, OneofGroupsAndSecretsOfMessages) {
  projects::v1alpha::Project p;
  p.set_friendly_name("shop");
  p.mutable_user_owner()->set_friendly_name("ada");
  check(p, {
               {"{{.Owner.UserOwner.FriendlyName}} {{.UserOwner.FriendlyName}} "
                "{{.userOwner.friendlyName}} [{{.OrganizationOwner.FriendlyName}}]",
                "ada ada ada []"},
               {"{{.Owner.OrganizationOwner}}",
                "<.Owner.OrganizationO...>: can't evaluate field OrganizationOwner in type "
                "*v1alpha.Project_UserOwner",
                true},
           });
  // With no member set, the group itself is nil.
  projects::v1alpha::Project ownerless;
  check(ownerless, {{"{{.Owner}}", "<nil>"}});

  organizations::v1alpha::OrganizationAndRoles o;
  // The token is set on purpose: the template must show it as empty, while the ordinary field
  // beside it still prints.
  o.set_billing_auth_token("tok-secret");
  o.add_role("admin");
  check(o, {{"[{{.BillingAuthToken}}] {{.Role}}", "[] [admin]"}});
}

TEST(TemplateData, AnAbsentMessageHasItsFields) {
  // An empty optional still carries its message type. Known fields read as zero, `{{if .}}` is
  // false, and an unknown name fails as it would on a present message.
  std::optional<projects::v1alpha::GetBrokerConfigResponse> none;
  check(none,
        {{"[{{.BrokerType}}] {{if .}}set{{else}}unset{{end}}", "[] unset"},
         {"{{.Nope}}",
          "<.Nope>: can't evaluate field Nope in type *v1alpha.GetBrokerConfigResponse", true}});
}

TEST(TemplateData, RecordsByTheirFieldNamesAndTheirJSONKeys) {
  ServiceAndRouteList s;
  // Set on the embedded record, so that `.Name` on the outer value has to be found by promotion.
  s.ServiceInfo.Name = "cart";
  s.ServiceInfo.Generation = 0;
  s.Routes.push_back({.Name = "cart-route"});
  // The first entry has a time and a running state without a start time; the second has neither a
  // time nor a state. Between them they show that an unset time prints as year 1, and that `with`
  // takes its else branch for an absent state.
  s.State.push_back(
      {.Deployed = k8s::Time(std::chrono::sys_seconds(std::chrono::seconds(1709647629))),
       .ContainerState = ContainerState{.running = ContainerStateRunning{}},
       .InstanceID = "6d4cf-x7k2p"});
  // The last template asks both entries for `.ContainerState.Waiting.Reason`. It must print
  // nothing and not fail, although one entry lacks the waiting state and the other the whole
  // container state.
  s.State.push_back({.InstanceID = "cart-debug"});
  check(s, {
               {"{{range .State}}{{.InstanceID}} {{.Deployed}}\n{{end}}",
                "6d4cf-x7k2p 2024-03-05 14:07:09 +0000 UTC\n"
                "cart-debug 0001-01-01 00:00:00 +0000 UTC\n"},
               {"{{range .state}}{{.instanceID}} {{.InstanceID}}|{{end}}",
                "6d4cf-x7k2p 6d4cf-x7k2p|"
                "cart-debug cart-debug|"},
               // The embedded service answers to its own name and through the list.
               {"{{.Name}} {{.ServiceInfo.Name}} {{.name}} {{.Generation}} [{{.RuntimeName}}]",
                "cart cart cart 0 []"},
               {"{{range .Routes}}{{.Name}} {{.Spec}}{{end}}", "cart-route <nil>"},
               {"{{range .State}}{{with .ContainerState}}{{if .Running}}running "
                "{{.Running.StartedAt}}{{end}}{{else}}none{{end}}|{{end}}",
                "running 0001-01-01 00:00:00 +0000 UTC|none|"},
               {"{{(index .State 0).Nope}}",
                "<(index .State 0).Nop...>: can't evaluate field Nope in type printer.ServiceState",
                true},
               {"{{range .State}}{{.ContainerState.Waiting.Reason}}{{end}}", ""},
           });
}

TEST(TemplateData, PrintingStructsAsGoDoes) {
  // Half of the fields stay empty, which is why the expected "{gcp  eu  acme }" has double spaces
  // and a space before the brace: empty strings still take their place.
  RegionInfo r{.Provider = "gcp", .Name = "eu", .OrgName = "acme"};
  check(r, {
               {"{{.}}", "{gcp  eu  acme }"},
               {"{{printf \"%+v\" .}}",
                "{Provider:gcp DataCenter: Name:eu OrgID: OrgName:acme ContainerRegistryHost:}"},
               {"{{printf \"%T\" .}} {{len .Name}}", "printer.RegionInfo 2"},
               {"{{len .}}", "<len .>: error calling len: len of type printer.RegionInfo", true},
               {"{{range .}}{{end}}", "<.>: range can't iterate over {gcp  eu  acme }", true},
           });
  // An unset region has to print as empty, not as an error.
  PrintableHostname h{.Hostname = "shop.example.com"};
  check(h, {{"{{.IsGenerated}} [{{.Region}}]", "false []"}});
}

TEST(TemplateData, TimesDurationsPayloadsAndMaps) {
  // Holds a duration and both kinds of payload. The text payload must come out unchanged and the
  // raw bytes in base64, while the step's unset result prints as <no value>.
  WorkflowExecution w{.TypeID = "order",
                      .UserState = Payload::text(R"({"step":2})"),
                      .TimedOutAfter = std::chrono::seconds(90),
                      .Steps = {{.Name = "pay", .Input = Payload::raw("\x01\x02")}}};
  check(w, {
               {"{{.TimedOutAfter}} {{printf \"%d\" .TimedOutAfter}}", "1m30s 90000000000"},
               {"{{.UserState}} {{.FinishedAt}}", "{\"step\":2} 0001-01-01 00:00:00 +0000 UTC"},
               {"{{range .Steps}}{{.Input}} {{.Result}}{{end}}", "AQI= <no value>"},
           });
  // The amount is raw JSON, so the template has to be able to step into it as well as print it
  // whole.
  AuditLogEvent e{.EntityID = "e1", .Data = {{"amount", k8s::RawJSON{R"({"value":3})"}}}};
  check(e, {{"{{.Data.amount.value}} {{.Timestamp}} {{index .Data \"amount\"}}",
             "3 <nil> map[value:3]"}});

  // The project is given first, but the range must print the organization first, in key order. An
  // unknown key prints <no value> here, where a record would fail the template.
  ConfigValues values{{{"project", "shop"}, {"organization", "acme"}}};
  check(values, {{"{{.project}} {{.Values.organization}} {{range $k, $v := .}}{{$k}}={{$v}} "
                  "{{end}}[{{.unset}}]",
                  "shop acme organization=acme project=shop [<no value>]"}});
  check(ConfigContexts{{"dev", "prod"}}, {{"{{range .Contexts}}{{.}} {{end}}", "dev prod "}});
  // The elements print as bare IDs, without the braces of a struct.
  check(std::vector<EntityID>{{"a"}, {"b"}}, {{"{{range .Items}}{{.}} {{end}}", "a b "}});
}

// Carries a password entry in its data, so that the tests below show it being left out and not
// merely missing.
v1::TovraSecret secretNamed(std::string name) {
  v1::TovraSecret s;
  s.objectMeta.name = std::move(name);
  s.spec.type = "generic";
  s.spec.data = {{"password", k8s::Bytes("hunter2")}};
  return s;
}

TEST(TemplateData, ResourcesByGoNamesAndJSONKeys) {
  v1::TovraService svc;
  // Kind and version sit in the type metadata but must be readable from the resource itself, under
  // `.Kind` and `.APIVersion`.
  svc.typeMeta = {"TovraService", "tovra.io/v1alpha1"};
  svc.objectMeta.name = "cart";
  svc.objectMeta.uid = "u-1";
  // Added so that the template can show the list as empty although the resource had an entry.
  svc.objectMeta.managedFields.push_back({.manager = "tovra"});
  svc.spec.containers =
      std::vector<v1::TovraContainer>{{.name = "user-function", .image = "registry/cart:1"}};
  // The JSON key here is "keyId", and three spellings have to find it: "keyId", "KeyId" and
  // "KeyID".
  svc.spec.jwt =
      v1::TovraServiceJWTConfig{.keys = std::vector<v1::TovraServiceJWTKey>{{.keyID = "k1"}}};
  // Sets one number and leaves the others out: the set one prints as 70, and the unset minimum
  // prints as <nil> and not as 0.
  svc.spec.resources = v1::Resources{.autoscaling = v1::Autoscaling{.cpuUsageThreshold = 70}};
  check(svc,
        {
            {"{{.metadata.name}} {{.Metadata.Name}} {{.ObjectMeta.Name}} {{.Name}} "
             "{{.ObjectMeta.UID}} {{.UID}} {{.metadata.uid}}",
             "cart cart cart cart u-1 u-1 u-1"},
            {"{{.Kind}} {{.APIVersion}} {{.apiVersion}}",
             "TovraService tovra.io/v1alpha1 tovra.io/v1alpha1"},
            {"{{range .Spec.Containers}}{{.Name}} {{.Image}}{{end}}",
             "user-function registry/cart:1"},
            // An optional number that is not set points nowhere.
            {"{{.Spec.Replicas}} {{.Spec.Paused}} {{.spec.paused}}", "<nil> false false"},
            {"{{range .Spec.Jwt.Keys}}{{.KeyID}} {{.KeyId}} {{.keyId}}{{end}}", "k1 k1 k1"},
            {"{{.Spec.Resources.Autoscaling.CPUUsageThreshold}} "
             "{{.Spec.Resources.Autoscaling.MinInstances}}",
             "70 <nil>"},
            {"{{len .ObjectMeta.ManagedFields}}", "0"},
            {"{{.Spec.Nope}}",
             "<.Spec.Nope>: can't evaluate field Nope in type v1alpha1.TovraServiceSpec", true},
        });
  // check() passes `svc` on as an lvalue, so this shows that the managed fields are cleared in the
  // resource itself and not in a copy.
  EXPECT_TRUE(svc.objectMeta.managedFields.empty());

  // The name and type of a secret stay readable, while its data prints as an empty map of length
  // 0.
  std::vector<v1::TovraSecret> secrets{secretNamed("db")};
  check(secrets, {{"{{range .Items}}{{.Name}} {{.Spec.Type}} {{.Spec.Data}} {{len .spec.data}}"
                   "{{end}}",
                   "db generic map[] 0"}});
  // Reaches the secret through a field of another record, since the data must be left out there
  // too and not just when secrets are the result.
  DockerCredential c{.SecretName = "reg", .Secret = secretNamed("reg")};
  check(c, {{"{{.Secret.Spec.Data}} {{.SecretStatus}}|", "map[] |"}});
}

TEST(TemplateData, ListsOfMessages) {
  // Two projects, so that `index` and `slice` can pick the second one: both must print "cart".
  google::protobuf::RepeatedPtrField<projects::v1alpha::Project> list;
  list.Add()->set_friendly_name("shop");
  list.Add()->set_friendly_name("cart");
  check(list,
        {{"{{range .Items}}{{.FriendlyName}} {{end}}{{len .Items}}", "shop cart 2"},
         {"{{(index .Items 1).friendlyName}} {{range slice .Items 1}}{{.FriendlyName}}{{end}}",
          "cart cart"}});
}

// Types are named as Go names them, never in their C++ spelling.
TEST(TemplateData, TypesOfListsByTheirGoNames) {
  std::vector<RouteInfo> routes = {{.Name = "r1"}};
  check(routes, {{"{{printf \"%T\" .Items}}", "[]printer.RouteInfo"},
                 {"{{.Items.Nope}}",
                  "<.Items.Nope>: can't evaluate field Nope in type []printer.RouteInfo", true}});
  // Elements that are messages are named with a star, as Go holds them by pointer; the record
  // types above have none.
  google::protobuf::RepeatedPtrField<projects::v1alpha::Project> projects;
  projects.Add()->set_friendly_name("shop");
  check(projects, {{"{{printf \"%T\" .Items}}", "[]*v1alpha.Project"}});
  std::vector<std::string> names = {"a"};
  check(names, {{"{{printf \"%T\" .Items}}", "[]string"}});
  // Both lists are empty, so the names have to come from the static types and not from an element.
  ServiceAndRouteList s;
  check(s, {{"{{printf \"%T %T\" .Routes .State}}", "[]printer.RouteInfo []printer.ServiceState"}});
}

TEST(TemplateData, GoNamesOfJSONKeys) {
  // The pairs cover a plain word, initialisms at the start and at the end, a digit after a
  // capital, and "hmac", which is not in the list of initialisms and so becomes "Hmac".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"name", "Name"},
      {"apiVersion", "APIVersion"},
      {"uid", "UID"},
      {"containerID", "ContainerID"},
      {"keyId", "KeyID"},
      {"cpuUsageThreshold", "CPUUsageThreshold"},
      {"googleCloudSQL", "GoogleCloudSQL"},
      {"fieldsV1", "FieldsV1"},
      {"selfLink", "SelfLink"},
      {"hmacSecretLiteral", "HmacSecretLiteral"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(internal::goName(key), want) << key;
}

}  // namespace
}  // namespace tovra::printer
