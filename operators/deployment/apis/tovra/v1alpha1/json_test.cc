// The wire form of the resources: presence rules, key order, and round trips that give the same
// bytes back.
#include <gtest/gtest.h>

#include "lib/k8s/json.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace tovra::deployment::v1alpha1 {
namespace {

using k8s::fromJSON;
using k8s::toJSON;

// Dereferences the parse result unchecked, so pass it only text that parses as a timestamp.
k8s::Time at(const char* text) { return *k8s::Time::parse(text); }

// Reading the text and writing it again gives the same bytes.
template <class T>
void expectRoundTrip(std::string_view text) {
  // The text has to be in the writer's own form already: no spaces, keys in field order, and none
  // of the empty fields that the writer leaves out. Any other valid JSON would read well and still
  // fail the comparison.
  auto v = fromJSON<T>(text);
  // A failed ASSERT leaves only this helper, not the test that called it, so later round trips in
  // the same test still run.
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(toJSON(*v), text);
}

// An unset container list is written as null and the status keeps its zero replicas and empty
// selector, while the unset kind and apiVersion drop out of the text.
TEST(ServiceJSON, OnlyANameWritesTheAlwaysFields) {
  TovraService s;
  s.objectMeta.name = "cart";
  EXPECT_EQ(s.MarshalJSON(),
            R"({"metadata":{"name":"cart","creationTimestamp":null},"spec":{"containers":null},)"
            R"("status":{"replicas":0,"selector":""}})");
}

// Each row sets only what its name is about and leaves the other members at their defaults, which
// is why nearly every expected text starts with a null container list. An empty but present list
// gives [] instead.
TEST(ServiceJSON, PresenceOfOptionalAndZeroValues) {
  struct Case {
    const char* name;
    TovraServiceSpec spec;
    // Serves twice: as the text the spec must be written as, and as the input that must read back
    // to the same spec.
    const char* want;
  } cases[] = {
      {"empty containers list",
       {.containers = std::vector<TovraContainer>{}},
       R"({"containers":[]})"},
      {"paused", {.paused = true}, R"({"containers":null,"paused":true})"},
      {"replicas zero is present", {.replicas = 0}, R"({"containers":null,"replicas":0})"},
      {"soft deleted",
       {.softDeleted = at("2024-05-06T07:08:09Z")},
       R"({"containers":null,"softDeleted":"2024-05-06T07:08:09Z"})"},
      {"autoscaling with zero bounds",
       {.resources = Resources{.autoscaling = Autoscaling{.minInstances = 0}}},
       R"({"containers":null,"resources":{"autoscaling":{"minInstances":0}}})"},
      {"tracing off",
       {.telemetry = TovraServiceTelemetry{.tracing = TovraServiceTracing{}}},
       R"({"containers":null,"telemetry":{"tracing":{}}})"},
      {"jwt without keys",
       {.jwt = TovraServiceJWTConfig{}},
       R"({"containers":null,"jwt":{"keys":null}})"},
      {"jwt key without a secret name",
       {.jwt = TovraServiceJWTConfig{.keys = std::vector<TovraServiceJWTKey>{{.keyID = "k1"}}}},
       R"({"containers":null,"jwt":{"keys":[{"keyId":"k1","algorithm":"","secret":{}}]}})"},
      {"store binding",
       {.storeConfig = TovraServiceStoreConfig{}},
       R"({"containers":null,"storeConfig":{"store":{}}})"},
      {"replication",
       {.replication =
            TovraServiceReplication{.mode = "replicated-read", .replicatedRead = ReplicatedRead{}},
        .resourceSync = ResourceSync{.mode = "regional"}},
       R"({"containers":null,"replication":{"mode":"replicated-read","replicatedRead":{}},)"
       R"("resourceSync":{"mode":"regional"}})"},
  };
  // The trace names the row in a failure message, since all rows share the same assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toJSON(c.spec), c.want);
    // Reads the expected text rather than the text just written, so the reader is tested on its
    // own even when the writer's output is wrong.
    auto back = fromJSON<TovraServiceSpec>(c.want);
    ASSERT_TRUE(back) << back.error().text();
    // Compares whole specs, so a value lost in reading is caught: replicas of 0 must come back as
    // present, and an empty autoscaling bound must not turn into an absent one.
    EXPECT_EQ(*back, c.spec);
  }
}

// The wire form passes no judgment on an environment entry. One with both value and valueFrom, and
// one with neither, are written just as they are held.
TEST(ServiceJSON, EnvironmentWithBothOrNeitherSourceIsHeld) {
  TovraContainer c{
      .name = "user-function",
      .image = "img:1",
      .env = {{.name = "A",
               .value = "1",
               .valueFrom = TovraEnvVarSource{.secretKeyRef =
                                                  k8s::SecretKeySelector{.name = "s", .key = "k"}}},
              {.name = "B"}},
      .volumeMounts = {
          {.mountPath = "/etc/s",
           .secret = TovraSecretVolumeSource{.secretName = "s",
                                             .items = {{.key = "a", .path = "b", .mode = 0400}},
                                             .defaultMode = 0644,
                                             .optional = false}}}};
  // File modes are octal in the code but decimal in JSON: 0400 is 4*64 = 256, and 0644 is 6*64 +
  // 4*8 + 4 = 420. The optional flag is false yet still written, because it was set.
  EXPECT_EQ(
      toJSON(c),
      R"({"name":"user-function","image":"img:1","env":[{"name":"A","value":"1",)"
      R"("valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}},{"name":"B"}],)"
      R"("volumeMounts":[{"mountPath":"/etc/s","secret":{"secretName":"s",)"
      R"("items":[{"key":"a","path":"b","mode":256}],"defaultMode":420,"optional":false}}]})");
}

// In the second region only the name and a false lastSyncStatus appear, so false is written there
// while the unset reason, hash, time and detail are left out. A store port of 0 is kept in the
// same way.
TEST(ServiceJSON, StatusAsThePlatformWritesIt) {
  expectRoundTrip<TovraServiceStatus>(
      R"({"summary":"Ready","replicas":2,"selector":"app=cart","store":{"host":"db","port":0,)"
      R"("database":"d","googleCloudSql":{"instanceName":"i"}},"conditions":[{"type":"Ready",)"
      R"("status":"True","lastTransitionTime":"2024-01-02T03:04:05Z","reason":"","message":""}],)"
      R"("resourceSyncStatus":{"regions":[{"name":"eu","lastSyncStatus":true,"reason":"R",)"
      R"("hash":"AAEC/w==","lastTransitionTime":"2024-01-02T03:04:05Z","detail":"d"},)"
      R"({"name":"us","lastSyncStatus":false}]}})");
  // Host, port and database are written even at their zero values; only the Cloud SQL part drops
  // out when unset.
  EXPECT_EQ(toJSON(TovraServiceStoreStatus{}), R"({"host":"","port":0,"database":""})");
  // As with the containers of a spec, a region list that was never set is null, not [].
  EXPECT_EQ(toJSON(ResourceSyncStatus{}), R"({"regions":null})");
}

// Passes a whole object through reader and writer: type, metadata, spec and status together.
TEST(ServiceJSON, FullObjectRoundTrip) {
  // The container's empty name belongs in this text: the name is written even when empty, so
  // taking it out would make the result differ from the input.
  expectRoundTrip<TovraService>(
      R"({"kind":"TovraService","apiVersion":"tovra.io/v1alpha1","metadata":{"name":"cart",)"
      R"("namespace":"p1","uid":"u","resourceVersion":"7","generation":2,)"
      R"("creationTimestamp":"2024-01-02T03:04:05Z","labels":{"app.kubernetes.io/part-of":"cart"},)"
      R"("annotations":{"tovra.io/runtime":"embedded"},"finalizers":["f"]},)"
      R"("spec":{"containers":[{"name":"","image":"img","env":[{"name":"A","value":"1"}]}],)"
      R"("replicas":1,"storeConfig":{"store":{"name":"default-yugabyte-store"},"database":"d",)"
      R"("secret":{"name":"s"}},"jwt":{"keys":[{"keyId":"k","issuer":"i","algorithm":"HS256",)"
      R"("secret":{"name":"k"},"hmacSecretLiteral":"h"}]},"paused":true,)"
      R"("resources":{"instanceType":"small","autoscaling":{"minInstances":1,"maxInstances":3,)"
      R"("cpuUsageThreshold":80}},"telemetry":{"tracing":{"enabled":true}},)"
      R"("replication":{"mode":"none"},"resourceSync":{"mode":"global"}},)"
      R"("status":{"summary":"Ready","replicas":1,"selector":"s"}})");
}

// A zero route spec still writes its tls object, while its unset rule list leaves no key at all.
TEST(RouteJSON, PresenceRules) {
  TovraRouteSpec spec;
  EXPECT_EQ(toJSON(spec), R"({"tls":{}})");
  // A rule with only a prefix still writes an empty route object.
  spec.routes = std::vector<HTTPRoute>{{.prefix = "/"}};
  // The hashes are given as zed, Al, alice and are written as Al, alice, zed: the order comes from
  // the keys, not from the initializer. The client certificate has no match list set, which shows
  // as null.
  spec.validation =
      Validation{.clientCertificate = ClientCertificate{},
                 .httpBasic = HTTPBasic{
                     .realm = "r",
                     .passwordHashes = {{"zed", "sha256:z"}, {"Al", "a"}, {"alice", "sha256:x"}}}};
  EXPECT_EQ(toJSON(spec), R"({"routes":[{"prefix":"/","route":{}}],"tls":{},"validation":{)"
                          R"("clientCertificate":{"subjectMatches":null},"httpBasic":{"realm":"r",)"
                          R"("passwordHashes":{"Al":"a","alice":"sha256:x","zed":"sha256:z"}}}})");
  // Sets all four matchers at once to pin their key order; the next check shows that each one
  // disappears when empty.
  EXPECT_EQ(toJSON(SubjectMatch{.exact = "a", .hasSuffix = "b", .hasPrefix = "c", .regex = "d"}),
            R"({"exact":"a","hasSuffix":"b","hasPrefix":"c","regex":"d"})");
  EXPECT_EQ(toJSON(SubjectMatch{}), "{}");
}

// Rule order carries meaning to the reader of a route, so "b" must stay ahead of "a"; a writer
// that sorted rules by name or prefix would fail here. The empty match between two filled ones
// must also keep its place in the list.
TEST(RouteJSON, DescriptorRoundTripKeepsRuleOrderAndMaps) {
  expectRoundTrip<TovraRouteSpec>(
      R"({"routes":[{"name":"b","prefix":"/b","route":{"service":"b"}},)"
      R"({"name":"a","prefix":"/","route":{"service":"a"}}],"corsPolicy":{"allowOrigins":["*"],)"
      R"("allowMethods":["GET","HEAD","POST","PUT","PATCH","DELETE","OPTIONS"]},)"
      R"("host":"shop.example.com","tls":{"clientValidationCa":{"name":"ca"},)"
      R"("serverCertificate":{"name":"cert"}},"validation":{"clientCertificate":{)"
      R"("subjectMatches":[{"exact":"CN=a"},{},{"regex":"^x$"}]},)"
      R"("httpBasic":{"realm":"r","passwordHashes":{"a":"sha256:x","b":"sha512:y"}}},)"
      R"("resourceSync":{"mode":"regional"}})");
  expectRoundTrip<TovraRouteStatus>(
      R"({"conditions":[{"type":"Ready","status":"True","observedGeneration":3,)"
      R"("lastTransitionTime":"2024-01-02T03:04:05Z","reason":"Ok","message":"fine"}]})");
  // A present but empty rule list is apart from none, and written the same way.
  auto empty = fromJSON<TovraRouteSpec>(R"({"routes":[],"tls":{}})");
  // Each step guards the next: the result must hold a spec before its routes are looked at, and
  // the routes must be present before they are dereferenced.
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->routes);
  EXPECT_TRUE(empty->routes->empty());
  // The difference between an empty and an absent list lives in memory only. Once written it is
  // gone, so reading this output back gives an absent list.
  EXPECT_EQ(toJSON(*empty), R"({"tls":{}})");
  EXPECT_FALSE(fromJSON<TovraRouteSpec>(R"({"tls":{}})")->routes);
}

// Covers an empty key, binary bytes, an empty value and a nil value in one map.
TEST(SecretJSON, BytesAreBase64AndSurviveUnchanged) {
  // The explicit length of 6 is needed because the literal starts with a zero byte; without it the
  // string would end there and be empty. The last hex escape ends at '<', which is not a hex
  // digit.
  TovraSecretSpec spec{.type = "my-own-type",
                       .data = {{"", "x"},
                                {"bin", std::string("\x00\xff\xfe<&>", 6)},
                                {"empty", ""},
                                {"nil", k8s::Bytes()}}};
  std::string text = toJSON(spec);
  // One byte, "x", gives two characters and two padding signs, and six bytes give eight characters
  // without padding. The '/' and '+' show the standard base64 alphabet, not the URL one. Empty
  // bytes become "" but nil bytes become null.
  EXPECT_EQ(text,
            R"({"type":"my-own-type","data":{"":"eA==","bin":"AP/+PCY+","empty":"","nil":null}})");
  auto back = fromJSON<TovraSecretSpec>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, spec);
  // Tests nil and empty directly, so the result does not depend on whether the equality above
  // tells the two apart.
  EXPECT_TRUE(back->data.at("nil").isNil());
  EXPECT_FALSE(back->data.at("empty").isNil());
  // The type is written even when empty, while a map without entries leaves no data key.
  EXPECT_EQ(toJSON(TovraSecretSpec{}), R"({"type":""})");
}

// A present but empty postgres record is written as {}, so the choice of that store is kept even
// though nothing about it is configured.
TEST(StoreJSON, DeployedWithoutSettings) {
  TovraStore store;
  store.objectMeta.name = "db";
  store.spec.postgres = PostgresStore{};
  EXPECT_EQ(store.MarshalJSON(),
            R"({"metadata":{"name":"db","creationTimestamp":null},"spec":{"postgres":{}},)"
            R"("status":{}})");
  // Every value here is non-empty, which is what lets each key appear in the output again.
  expectRoundTrip<TovraStoreSpec>(
      R"({"inMemory":true,"postgres":{"dialect":"postgres","host":"h","port":5432,)"
      R"("credentials":{"secret":{"kind":"Secret","namespace":"n","name":"s"},)"
      R"("usernameKey":"u","passwordKey":"p","databaseKey":"d"},"ssl":{"mode":"require",)"
      R"("secret":{"name":"t"},"rootCert":"r","cert":"c","key":"k","password":"w"},)"
      R"("googleCloudSql":{"instanceName":"i"},"database":"db"}})");
  // A null lastTransitionTime must read as an unset time and be written as null again, not as some
  // date.
  expectRoundTrip<TovraStoreStatus>(
      R"({"summary":"Ready","conditions":[{"type":"Ready","status":"True",)"
      R"("lastTransitionTime":null,"reason":"","message":"ok"}]})");
}

// The four telemetry sections are plain members, not optional ones, so an untouched spec still
// writes each as an empty object.
TEST(ObservabilityJSON, PresenceRules) {
  TovraObservabilitySpec spec;
  EXPECT_EQ(toJSON(spec), R"({"exporter":{},"metrics":{},"traces":{},"logs":{}})");
  spec.globalExporter.tovraConsole = TovraConsole{};
  // Header "a" has a value that is present and empty, so its key is written as ""; header "b" has
  // no value, so the key is missing.
  spec.metricsExporter.otlp =
      Otlp{.endpoint = "c:4317", .headers = {{.name = "a", .value = ""}, {.name = "b"}}};
  spec.metricsExporter.prometheusWrite = PrometheusWrite{};
  spec.traces.sampling = TovraTracesSampling{};
  spec.logsExporter.splunkHec = SplunkHec{};
  // Credentials left unset here appear as null in the text below, unlike other optional parts,
  // whose keys are dropped.
  spec.heapDump = TovraHeapDumpExtension{.aws = AWS{}};
  // Keys follow the order of the fields() overloads, not the order of the assignments above. The
  // Splunk token selector writes its key even when empty but leaves its empty name out.
  EXPECT_EQ(toJSON(spec),
            R"({"exporter":{"tovraConsole":{}},"metrics":{"otlp":{"endpoint":"c:4317",)"
            R"("headers":[{"name":"a","value":""},{"name":"b"}],"tls":{}},"prometheuswrite":{)"
            R"("tls":{}}},"traces":{"sampling":{"probabilistic":{}}},"logs":{"splunkHec":{)"
            R"("tokenSecret":{"key":""},"endpoint":"","tls":{}}},"heapDump":{"aws":{"bucket":"",)"
            R"("region":"","credentialsSecretRef":null}}})");
}

// Keys are matched with their exact case, and an unknown key is skipped instead of failing the
// read.
TEST(ObservabilityJSON, PrometheusKeyIsLowerCaseOnly) {
  // Neither spelling in this text is the expected one, so the read succeeds and the exporter stays
  // unset.
  auto spec = fromJSON<TovraObservabilitySpec>(
      R"({"metrics":{"prometheusWrite":{"endpoint":"x"},"PrometheusWrite":{}}})");
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->metricsExporter.prometheusWrite);
  spec = fromJSON<TovraObservabilitySpec>(R"({"metrics":{"prometheuswrite":{"endpoint":"x"}}})");
  ASSERT_TRUE(spec);
  ASSERT_TRUE(spec->metricsExporter.prometheusWrite);
  EXPECT_EQ(spec->metricsExporter.prometheusWrite->endpoint, "x");
}

// Durations such as "1m30s" and "500ms" must come back in the same spelling, and the percentage
// stays a string, so "12.5" is never reformatted as a number. The secret access key selector has
// no name, and only its key is written.
TEST(ObservabilityJSON, FullSpecRoundTrip) {
  expectRoundTrip<TovraObservabilitySpec>(
      R"({"exporter":{"tovraConsole":{},"otlp":{"endpoint":"a:4317","tls":{"insecure":true}},)"
      R"("splunkHec":{"tokenSecret":{"name":"t","key":"k","optional":true},"endpoint":"https://s",)"
      R"("source":"s","sourceType":"t","index":"i","tls":{"caSecret":{"name":"ca"},)"
      R"("clientCertSecret":{"name":"cc"},"insecureSkipVerify":true}},"googleCloud":{)"
      R"("serviceAccountKeySecret":{"name":"g"}}},"metrics":{"prometheuswrite":{)"
      R"("endpoint":"https://p","headers":[{"name":"h","valueFrom":{"secretKeyRef":{"name":"s",)"
      R"("key":"k"}}}],"tls":{}}},"traces":{"googleCloud":{"serviceAccountKeySecret":{}},)"
      R"("sampling":{"probabilistic":{"percentage":"12.5"}}},"logs":{"otlp":{"tls":{}}},)"
      R"("logLevel":"debug","heapDump":{"inotifyScanInterval":"1m30s",)"
      R"("eagainBackoffInterval":"500ms","path":"/dumps","bufferSizeInMiB":64,"aws":{)"
      R"("bucket":"b","region":"r","concurrentUploads":2,"credentialsSecretRef":{)"
      R"("awsAccessKeyId":{"name":"a","key":"id"},"awsSecretAccessKey":{"key":"secret"}}}},)"
      R"("resourceSync":{"mode":"regional"}})");
}

// An untouched config writes nothing, whereas a mapping writes its empty match and a null region
// list.
TEST(ContainerRegistryJSON, PresenceRules) {
  EXPECT_EQ(toJSON(ContainerRegistryConfigSpec{}), "{}");
  EXPECT_EQ(toJSON(ContainerRegistryMapping{}), R"({"match":"","regions":null})");
  // The second mapping has an empty region list and the second credential has no name; both must
  // keep their place and form, [] and {}, when written again.
  expectRoundTrip<ContainerRegistryConfigSpec>(
      R"({"mappings":[{"match":"*","regions":[{"name":"eu","registry":"r.eu"}]},)"
      R"({"match":"x","regions":[]}],"credentials":[{"name":"dockercfg"},{}],)"
      R"("resourceSync":{"mode":"global"}})");
}

// The two tombstone kinds differ in layout: the service one writes metadata ahead of kind and
// apiVersion, the store one after them.
TEST(TombstoneJSON, FieldOrderAndNullStores) {
  TovraServiceTombstone s;
  // These are positional values: kind first, then apiVersion. Swapping them would still compile.
  s.typeMeta = {"TovraServiceTombstone", "tovra.io/v1alpha1"};
  s.objectMeta.name = "t";
  EXPECT_EQ(s.MarshalJSON(),
            R"({"metadata":{"name":"t","creationTimestamp":null},"kind":"TovraServiceTombstone",)"
            R"("apiVersion":"tovra.io/v1alpha1","spec":{"namespace":"","serviceUid":"","name":"",)"
            R"("store":null}})");
  TovraStoreTombstone st;
  st.typeMeta = {"TovraStoreTombstone", "tovra.io/v1alpha1"};
  // A store that is present but empty is written with its zero host, port and database; the
  // service tombstone above has no store and writes null instead.
  st.spec.store = TovraTombstoneStoreSpec{};
  EXPECT_EQ(st.MarshalJSON(),
            R"({"kind":"TovraStoreTombstone","apiVersion":"tovra.io/v1alpha1","metadata":{)"
            R"("creationTimestamp":null},"spec":{"name":"","store":{"host":"","port":0,)"
            R"("database":""}}})");
  expectRoundTrip<TovraServiceTombstoneSpec>(
      R"({"namespace":"p","serviceUid":"u","name":"n","store":{"host":"h","port":26257,)"
      R"("database":"d","googleCloudSql":{"instanceName":"i"}}})");
}

// Lists keep null and [] apart on the wire, and both forms must survive a round trip.
TEST(ListJSON, ItemsNullAgainstEmpty) {
  TovraServiceList list;
  EXPECT_EQ(list.MarshalJSON(), R"({"metadata":{},"items":null})");
  // Makes the optional hold an empty vector, which turns the null of the line above into [].
  list.items.emplace();
  EXPECT_EQ(list.MarshalJSON(), R"({"metadata":{},"items":[]})");
  // A remainingItemCount of 0 has to be kept because it is present in the input. The item itself
  // carries no kind or apiVersion, and none may be added.
  expectRoundTrip<TovraRouteList>(
      R"({"kind":"TovraRouteList","apiVersion":"tovra.io/v1alpha1","metadata":{)"
      R"("resourceVersion":"9","continue":"c","remainingItemCount":0},"items":[{"metadata":{)"
      R"("name":"r","creationTimestamp":null},"spec":{"tls":{}},"status":{}}]})");
  // One short round trip for each remaining list type, so that each one's own codec is exercised.
  expectRoundTrip<TovraSecretList>(R"({"metadata":{},"items":[]})");
  expectRoundTrip<TovraStoreList>(R"({"metadata":{},"items":null})");
  expectRoundTrip<TovraObservabilityList>(R"({"metadata":{},"items":[]})");
  expectRoundTrip<ContainerRegistryConfigList>(R"({"metadata":{},"items":[]})");
  expectRoundTrip<TovraServiceTombstoneList>(R"({"metadata":{},"items":[]})");
  expectRoundTrip<TovraStoreTombstoneList>(R"({"metadata":{},"items":[]})");
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
