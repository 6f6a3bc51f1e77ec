// Copies share nothing and keep null apart from empty and present apart from absent.
#include <gtest/gtest.h>

#include "lib/k8s/json.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::deployment::v1alpha1 {
namespace {

using k8s::toJSON;

// Compares the JSON as well as the members, since a lost distinction would change what is written:
// null for a list never made, [] for an empty one.
TEST(DeepCopy, KeepsNeverMadeApartFromEmpty) {
  TovraService never;
  TovraService copy = never;
  EXPECT_FALSE(copy.spec.containers);
  EXPECT_EQ(toJSON(copy.spec), R"({"containers":null})");

  TovraService empty;
  empty.spec.containers.emplace();
  // Assigns over an object that already holds a value, so copy assignment is tested here as well
  // as copy construction.
  copy = empty;
  ASSERT_TRUE(copy.spec.containers);
  EXPECT_EQ(toJSON(copy.spec), R"({"containers":[]})");

  TovraService zero;
  // A replica count of zero is a value in its own right: it is written as 0, whereas the unset
  // count above does not appear.
  zero.spec.replicas = 0;
  copy = zero;
  EXPECT_EQ(copy.spec.replicas, 0);
  EXPECT_EQ(toJSON(copy.spec), R"({"containers":null,"replicas":0})");

  // Default-made bytes are nil and are written as null; empty text is not nil and is written as
  // "". The keys come out sorted, so "empty" precedes "nil".
  TovraSecretSpec secret{.data = {{"nil", k8s::Bytes()}, {"empty", ""}}};
  TovraSecretSpec secretCopy = secret;
  EXPECT_TRUE(secretCopy.data.at("nil").isNil());
  EXPECT_FALSE(secretCopy.data.at("empty").isNil());
  EXPECT_EQ(toJSON(secretCopy), R"({"type":"","data":{"empty":"","nil":null}})");

  TovraObservabilitySpec o;
  // The record has nothing set in it; its presence alone is the setting, so it must survive as {}.
  o.traces.tovraConsole = TovraConsole{};
  TovraObservabilitySpec oCopy = o;
  EXPECT_TRUE(oCopy.traces.tovraConsole);
  EXPECT_EQ(toJSON(oCopy.traces), R"({"tovraConsole":{}})");
}

TEST(DeepCopy, ChangesToOneSideNeverShowInTheOther) {
  TovraService svc;
  svc.objectMeta.labels["app"] = "cart";
  svc.objectMeta.annotations["a"] = "1";
  svc.spec.containers = std::vector<TovraContainer>{{.image = "img", .env = {{.name = "A"}}}};
  // The JSON taken before the copy is the reference: any storage shared with the copy would show
  // up as a difference later.
  const std::string before = svc.MarshalJSON();

  std::unique_ptr<k8s::Object> obj = svc.DeepCopyObject();
  auto* copy = dynamic_cast<TovraService*>(obj.get());
  // Stops the test here if the copy has another type, as the pointer is used right below.
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->MarshalJSON(), before);
  copy->objectMeta.labels["app"] = "other";
  copy->objectMeta.annotations.clear();
  (*copy->spec.containers)[0].env[0].value = "changed";
  EXPECT_EQ(svc.MarshalJSON(), before);

  // And the reverse.
  const std::string copied = copy->MarshalJSON();
  svc.spec.containers->push_back({});
  svc.objectMeta.labels.clear();
  EXPECT_EQ(copy->MarshalJSON(), copied);

  TovraRoute route;
  route.spec.validation = Validation{.httpBasic = HTTPBasic{.passwordHashes = {{"a", "sha256:x"}}}};
  TovraRoute routeCopy = route;
  // Reaches through two optionals into a map, so a copy that stopped at an outer level would
  // change the original too.
  routeCopy.spec.validation->httpBasic->passwordHashes["a"] = "sha512:y";
  EXPECT_EQ(route.spec.validation->httpBasic->passwordHashes.at("a"), "sha256:x");

  TovraSecret secret;
  secret.spec.data["k"] = "v";
  auto secretCopy = secret.DeepCopyObject();
  secret.spec.data["k"] = "changed";
  EXPECT_EQ(dynamic_cast<TovraSecret&>(*secretCopy).spec.data.at("k").str(), "v");
}

TEST(DeepCopy, ListsCopyEveryItem) {
  TovraServiceList list;
  // Zero is set on purpose: a present zero must not turn into an absent count in the copy.
  list.listMeta.remainingItemCount = 0;
  list.items = std::vector<TovraService>(2);
  (*list.items)[0].objectMeta.name = "a";
  // The copy is made while the first item is still named "a"; renaming the original to "b"
  // afterwards must not reach it.
  auto obj = list.DeepCopyObject();
  auto& copy = dynamic_cast<TovraServiceList&>(*obj);
  (*list.items)[0].objectMeta.name = "b";
  EXPECT_EQ((*copy.items)[0].objectMeta.name, "a");
  EXPECT_EQ(copy.listMeta.remainingItemCount, 0);
  EXPECT_EQ(copy.items->size(), 2u);
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
