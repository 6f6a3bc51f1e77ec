// Registration of the kinds, and the interfaces through which others treat them alike.
#include <gtest/gtest.h>

#include "lib/k8s/scheme.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace tovra::deployment::v1alpha1 {
namespace {

// Builds the lookup key for a kind of this group, so a test names only the kind; the fixed group
// and version are the two halves of "tovra.io/v1alpha1".
k8s::GroupVersionKind gvk(std::string_view kind) {
  return {"tovra.io", "v1alpha1", std::string(kind)};
}

TEST(Scheme, RegistersEveryKindAndListKind) {
  EXPECT_EQ(GroupVersion.String(), "tovra.io/v1alpha1");
  EXPECT_EQ(SchemeGroupVersion, GroupVersion);
  k8s::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  // Registering the same types under the same kinds again succeeds; only a different type under a
  // taken kind is refused, as the next test shows.
  ASSERT_TRUE(AddToScheme(scheme)) << "a second registration is accepted";
  // Each entry is looked up in both directions: the name must create an object, and that object's
  // type must map back to the same name.
  for (const KindInfo& k : Kinds) {
    SCOPED_TRACE(k.kind);
    auto obj = scheme.New(gvk(k.kind));
    ASSERT_TRUE(obj) << obj.error().text();
    // The first star unwraps the result, the second the pointer it holds.
    EXPECT_EQ(scheme.ObjectKind(**obj)->kind, k.kind);
    auto list = scheme.New(gvk(k.listKind));
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(scheme.ObjectKind(**list)->kind, k.listKind);
  }
  for (const char* kind : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions",
                           "UpdateOptions", "PatchOptions", "WatchEvent"})
    EXPECT_TRUE(scheme.Recognizes(gvk(kind))) << kind;
  // The 7 are the option and event kinds checked just above, the 16 the resource kinds with their
  // list kinds. A new kind with its list raises the 16 by two.
  EXPECT_EQ(scheme.AllKnownKinds().size(), 16u + 7u);
  EXPECT_FALSE(scheme.Recognizes(gvk("Pod")));
}

TEST(Scheme, AnotherTypeUnderATakenKindIsRefused) {
  k8s::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  auto err = scheme.AddKnownType<TovraRoute>(GroupVersion, "TovraService");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            "kind TovraService of tovra.io/v1alpha1 is already registered for another type");
}

TEST(Scheme, EncodeWritesTheTypeHeaderOnACopy) {
  k8s::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  TovraService svc;
  // The wrong kind is planted to show that the header comes from the registration and not from the
  // object's own field.
  svc.typeMeta.kind = "Wrong";
  svc.objectMeta.name = "cart";
  auto text = scheme.Encode(svc);
  ASSERT_TRUE(text) << text.error().text();
  // Unset containers appear as null, and zero replicas and the empty selector are written too,
  // because their fields are marked always; the empty summary is marked omitEmpty and drops out.
  EXPECT_EQ(*text,
            R"({"kind":"TovraService","apiVersion":"tovra.io/v1alpha1","metadata":{"name":"cart",)"
            R"("creationTimestamp":null},"spec":{"containers":null},"status":{"replicas":0,)"
            R"("selector":""}})");
  EXPECT_EQ(svc.typeMeta.kind, "Wrong");
  // An empty scheme knows no kind for the type, so it has no header to write and fails.
  EXPECT_FALSE(k8s::Scheme().Encode(svc));
}

TEST(Scheme, DecodeMakesTheNamedKind) {
  k8s::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  auto obj = scheme.Decode(
      R"({"apiVersion":"tovra.io/v1alpha1","kind":"TovraRoute","metadata":{"name":"r"},)"
      R"("spec":{"host":"h"}})");
  ASSERT_TRUE(obj) << obj.error().text();
  // Decode hands back a general object pointer, so the cast proves that the concrete type was
  // made.
  auto* route = dynamic_cast<TovraRoute*>(obj->get());
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->spec.host, "h");
  EXPECT_EQ(route->GetName(), "r");

  // WatchEvent is the odd case: Recognizes accepts it in the first test, yet Decode reports it as
  // unregistered. The last case shows that an error inside the object names the full field path.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"metadata":{}})", "object has no kind"},
      {R"({"kind":"Pod","apiVersion":"v1"})", R"(no kind "Pod" is registered for version "v1")"},
      {R"({"kind":"WatchEvent","apiVersion":"tovra.io/v1alpha1"})",
       R"(no kind "WatchEvent" is registered for version "tovra.io/v1alpha1")"},
      {R"({"kind":"TovraRoute","apiVersion":"a/b/c"})", "unexpected GroupVersion string: a/b/c"},
      {R"({"kind":"TovraRoute","apiVersion":"tovra.io/v1alpha1","spec":{"host":1}})",
       "json: cannot unmarshal number 1 into field spec.host of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto bad = scheme.Decode(c.in);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), c.want);
  }
}

TEST(Syncable, AccessorsReachTheObjectsOwnRecords) {
  TovraService svc;
  TovraRoute route;
  TovraSecret secret;
  TovraObservability o11y;
  ContainerRegistryConfig registry;
  // Going through base pointers runs the same steps on each type and would expose an accessor tied
  // to the wrong record.
  for (SyncableResource* r :
       std::initializer_list<SyncableResource*>{&svc, &route, &secret, &o11y, &registry}) {
    EXPECT_EQ(r->GetResourceSync(), nullptr);
    EXPECT_FALSE(r->isRegional());
    r->SetResourceSync(ResourceSync{.mode = "regional"});
    EXPECT_TRUE(r->isRegional());
    // The getter returns a pointer into the object, so this write changes what isRegional reads
    // next.
    r->GetResourceSync()->mode = "global";
    EXPECT_FALSE(r->isRegional());
    r->SetResourceSyncStatus(
        ResourceSyncStatus{.regions = std::vector<RegionSyncStatus>{{.name = "eu"}}});
    EXPECT_EQ(r->GetResourceSyncStatus()->regions->at(0).name, "eu");
    r->SetAnnotations({{"a", "1"}});
    r->SetName("n");
    r->SetManagedFields({});
    EXPECT_EQ(r->GetAnnotations().at("a"), "1");
  }
  // Reading through the concrete types shows that the calls above landed in spec, status and
  // metadata, not in storage of the base.
  EXPECT_EQ(svc.spec.resourceSync->mode, "global");
  EXPECT_EQ(route.status.resourceSyncStatus->regions->size(), 1u);
  EXPECT_EQ(secret.objectMeta.name, "n");
  EXPECT_EQ(o11y.objectMeta.annotations.at("a"), "1");
  registry.SetResourceSync(std::nullopt);
  EXPECT_FALSE(registry.spec.resourceSync);
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
