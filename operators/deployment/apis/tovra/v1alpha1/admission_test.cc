// The admission checks of the kinds and the registration of their webhooks.
#include <gtest/gtest.h>

#include <map>

#include "lib/k8s/json.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::deployment::v1alpha1 {
namespace {

// Reduces an admission to one comparable string: empty when accepted, otherwise the error text. It
// also fails the test if there are warnings, so each comparison made through it checks that none
// were given.
std::string text(const Admission& a) {
  EXPECT_TRUE(a.warnings.empty());
  return a.verdict ? "" : a.verdict.error().text();
}

// A service whose spec passes, with one container that has an image. An error in a test then comes
// from the name or from what the test changed afterwards.
TovraService service(std::string name) {
  TovraService s;
  s.objectMeta.name = std::move(name);
  s.spec.containers = std::vector<TovraContainer>{{.image = "registry.example.com/cart:1"}};
  return s;
}

// The host and the single route are enough for the spec to pass, so only the name given here can
// be at fault until a test alters the spec.
TovraRoute route(std::string name) {
  TovraRoute r;
  r.objectMeta.name = std::move(name);
  r.spec.host = "shop.example.com";
  r.spec.routes = std::vector<HTTPRoute>{{.prefix = "/", .route = {"cart"}}};
  return r;
}

// One data entry satisfies the spec check; clearing the map is how the tests bring about
// "spec.data: Required value".
TovraSecret secret(std::string name) {
  TovraSecret s;
  s.objectMeta.name = std::move(name);
  s.spec.data["key"] = k8s::Bytes("value");
  return s;
}

// The tail of the message for a malformed route name. It is compared character for character, so
// the two spaces after 'my-name', have to stay.
const std::string dns1035 =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
    "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
    "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";

// Length limits differ by kind: 50 bytes for a service, 60 for a secret and 63 characters for a
// route. The service and secret cases sit on both sides of their limit, such as 50 accepted and 51
// refused.
TEST(Admission, CreationChecksTheNameAndThenTheSpec) {
  std::string long51(51, 'a'), long61(61, 'a'), long64(64, 'a');
  struct Case {
    // The verdicts are computed while the array is being built, so the loop below only compares
    // them.
    const char* name;
    Admission got;
    std::string want;
  } cases[] = {
      {"service", service("cart").ValidateCreate(), ""},
      {"service name of 50", service(std::string(50, 'a')).ValidateCreate(), ""},
      {"service name of 51", service(long51).ValidateCreate(),
       "metadata.name: Too long: must have at most 50 bytes"},
      {"route name starting with a digit", route("1shop").ValidateCreate(),
       "metadata.name: Invalid value: \"1shop\": " + dns1035},
      {"route name of 64", route(long64).ValidateCreate(),
       "metadata.name: Invalid value: \"" + long64 + "\": must be no more than 63 characters"},
      {"secret name of 60", secret(std::string(60, 'a')).ValidateCreate(), ""},
      {"secret name of 61", secret(long61).ValidateCreate(),
       "metadata.name: Too long: must have at most 60 bytes"},
      {"name errors come before spec errors",
       [] {
         // Two faults at once show how errors are joined: in brackets, separated by a comma, with
         // the name first. A single error has no brackets.
         TovraSecret s = secret("");
         s.spec.data.clear();
         return s.ValidateCreate();
       }(),
       "[metadata.name: Required value, spec.data: Required value]"},
      {"observability has no name check", TovraObservability().ValidateCreate(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.got), c.want);
  }
}

// A name that creation refuses must not block an update, or an object already stored under it
// could no longer be changed.
TEST(Admission, UpdatesCheckTheSpecOnlyAndDeletionsAreAccepted) {
  TovraService svc = service("9-not-a-label");
  EXPECT_EQ(text(svc.ValidateUpdate({})), "");
  svc.spec.containers.reset();
  // The valid service passed as the argument does not help: the object the method is called on is
  // the one checked, and its containers are gone.
  EXPECT_EQ(text(svc.ValidateUpdate(service("cart"))), "spec.containers: Required value");
  // The spec is still invalid here, which shows that deletion does not depend on it.
  EXPECT_EQ(text(svc.ValidateDelete()), "");

  TovraRoute r = route("Not A Label");
  EXPECT_EQ(text(r.ValidateUpdate({})), "");
  r.spec.host.clear();
  EXPECT_EQ(text(r.ValidateUpdate({})), "spec.host: Required value");
  EXPECT_EQ(text(r.ValidateDelete()), "");

  // 70 characters is over the limit of 60 that creation sets for a secret name.
  TovraSecret s = secret(std::string(70, 'a'));
  EXPECT_EQ(text(s.ValidateUpdate({})), "");
  s.spec.data.clear();
  EXPECT_EQ(text(s.ValidateUpdate({})), "spec.data: Required value");
  EXPECT_EQ(text(s.ValidateDelete()), "");

  TovraObservability o;
  o.spec.globalExporter.otlp = Otlp{.endpoint = "no port"};
  EXPECT_NE(text(o.ValidateUpdate({})), "");
  // The wording is left open; what counts is that there is an error and that update and creation
  // give the same one.
  EXPECT_EQ(text(o.ValidateUpdate({})), text(o.ValidateCreate()));
  EXPECT_EQ(text(o.ValidateDelete()), "");
}

// A webhook server as the tests need one: handlers by path, a path only once.
class Server : public WebhookRegistry {
 public:
  // emplace leaves an existing entry in place, so after a refused second registration the first
  // handler still answers for the path.
  base::Result<void> Register(const std::string& path, AdmissionHandler handler) override {
    if (!handlers.emplace(path, std::move(handler)).second)
      return base::failf("a webhook is registered for {} already", path);
    return {};
  }
  // The path must have been registered, since at() throws for an unknown one. Warnings are not
  // looked at here, unlike in text().
  std::string ask(const std::string& path, Operation op, const std::string& object) {
    Admission a = handlers.at(path)({.operation = op, .object = object});
    return a.verdict ? "allowed" : "denied: " + a.verdict.error().text();
  }
  std::map<std::string, AdmissionHandler> handlers;
};

TEST(Webhooks, ThreeKindsRegisterUnderTheirPaths) {
  Server server;
  // Each object is a temporary that is gone after its statement, yet its handler may be called
  // further down, so a handler must not hold on to the object that registered it.
  ASSERT_TRUE(TovraObservability().SetupWebhookWithManager(server));
  ASSERT_TRUE(TovraRoute().SetupWebhookWithManager(server));
  ASSERT_TRUE(TovraSecret().SetupWebhookWithManager(server));
  std::vector<std::string> paths;
  for (const auto& [path, handler] : server.handlers) paths.push_back(path);
  // The map is sorted by path, so this order is alphabetical and would not show a change in the
  // order of registration.
  EXPECT_EQ(paths, (std::vector<std::string>{"/validate-tovra-io-v1alpha1-tovraobservability",
                                             "/validate-tovra-io-v1alpha1-tovraroute",
                                             "/validate-tovra-io-v1alpha1-tovrasecret"}));
  // The path can be worked out for a kind that was not registered on this server; the kind's name
  // appears in it in lower case.
  EXPECT_EQ(ValidatingWebhookPath("TovraService"), "/validate-tovra-io-v1alpha1-tovraservice");

  // The facility's refusal comes back.
  auto again = TovraRoute().SetupWebhookWithManager(server);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "a webhook is registered for /validate-tovra-io-v1alpha1-tovraroute already");

  const std::string path = "/validate-tovra-io-v1alpha1-tovraroute";
  EXPECT_EQ(server.ask(path, Operation::Create, k8s::toJSON(route("shop"))), "allowed");
  EXPECT_EQ(server.ask(path, Operation::Create, k8s::toJSON(route("1shop"))),
            "denied: metadata.name: Invalid value: \"1shop\": " + dns1035);
  EXPECT_EQ(server.ask(path, Operation::Update, k8s::toJSON(route("1shop"))), "allowed");
  // Deletion is allowed even with text that does not parse, while creation with the same text is
  // denied below.
  EXPECT_EQ(server.ask(path, Operation::Delete, "not even JSON"), "allowed");
  EXPECT_TRUE(server.ask(path, Operation::Create, "not even JSON")
                  .starts_with("denied: unable to read the object: "));
  // The name "s" is acceptable, so the missing data is the only error and the text has no
  // brackets.
  EXPECT_EQ(server.ask("/validate-tovra-io-v1alpha1-tovrasecret", Operation::Create,
                       R"({"metadata":{"name":"s"},"spec":{}})"),
            "denied: spec.data: Required value");
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
