// The changes the field flags of `routes create` and `routes update` make to
// a route spec, one row per rule.
#include "cli/cmd/tovra/routes/route_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "lib/k8s/json.h"

namespace tovra::cmd {
namespace {

namespace v1 = deployment::v1alpha1;

using Set = std::function<void(routeUpdateOptions&)>;

// `echo -n p | openssl dgst -sha256 -binary | base64`, and of the empty text.
const std::string kHashP = "sha256:FI3pxaekTRnlbNmuGlVL9nhHr7DFj24S+imsfd/KmUA=";
const std::string kHashEmpty = "sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

v1::HTTPRoute rule(std::string prefix, std::string service) {
  return {.prefix = std::move(prefix), .route = {.service = std::move(service)}};
}

// The host is fixed, so path rows also fail if a path change disturbs the host.
v1::TovraRouteSpec withRules(std::vector<v1::HTTPRoute> rules) {
  return {.routes = std::move(rules), .host = "shop.example.com"};
}

// The policy is present even when both lists are empty, which lets a row tell an emptied policy
// from a spec that has none.
v1::TovraRouteSpec withCors(std::vector<std::string> origins, std::vector<std::string> methods) {
  return {.corsPolicy = v1::HTTPCorsPolicy{.allowOrigins = std::move(origins),
                                           .allowMethods = std::move(methods)}};
}

// The validation is created in either case; std::nullopt gives one without an HTTP basic setting,
// which differs from a spec with no validation at all.
v1::TovraRouteSpec withBasic(std::optional<v1::HTTPBasic> basic) {
  v1::TovraRouteSpec s;
  s.validation.emplace().httpBasic = std::move(basic);
  return s;
}

// The CA reference stands in both the before and after specs, so a subject change that touched it
// would fail the comparison. std::nullopt gives a client certificate setting whose match list is
// absent, not empty.
v1::TovraRouteSpec withSubjects(std::optional<std::vector<v1::SubjectMatch>> rules) {
  v1::TovraRouteSpec s;
  s.tls.clientValidationCA = k8s::LocalObjectReference{"ca"};
  s.validation = v1::Validation{.clientCertificate = v1::ClientCertificate{std::move(rules)}};
  return s;
}

// One case: `set` fills in the options, `before` is the spec they are applied to. A row with an
// `error` expects exactly that text, and its `after` is not looked at.
struct Row {
  const char* name;
  Set set;
  v1::TovraRouteSpec before;
  v1::TovraRouteSpec after;  // when `error` is empty
  std::string error = "";
};

// Rows call applyFieldOptions directly, without the flag parser or checkFieldOptions, so they can
// hold combinations and values that the command itself would refuse earlier.
TEST(RouteFieldOptions, ChangeTheSpecInTheirFixedOrder) {
  v1::TovraRouteSpec tlsBoth;
  tlsBoth.tls = {.clientValidationCA = k8s::LocalObjectReference{"old-ca"},
                 .serverCertificate = k8s::LocalObjectReference{"old-cert"}};
  v1::TovraRouteSpec tlsNew;
  tlsNew.tls = {.clientValidationCA = k8s::LocalObjectReference{"ca"},
                .serverCertificate = k8s::LocalObjectReference{"cert"}};

  // The specs are compared whole, so a row also proves that settings it does not name stay
  // unchanged.
  const std::vector<Row> rows = {
      {"host replaced", [](auto& o) { o.hostname = "new.example.com"; },
       withRules({rule("/", "a")}), v1::TovraRouteSpec{.routes = {{rule("/", "a")}},
                                                      .host = "new.example.com"}},
      {"paths appended in order, an existing prefix repointed",
       [](auto& o) { o.paths = {"/api=api", "/=b", "/x=x"}; },
       withRules({rule("/", "a"), rule("/old", "o")}),
       withRules({rule("/", "b"), rule("/old", "o"), rule("/api", "api"), rule("/x", "x")})},
      {"the same prefix twice leaves one rule with the later service",
       [](auto& o) { o.paths = {"/a=one", "/a=two"}; }, {}, {.routes = {{rule("/a", "two")}}}},
      {"the service is all after the first =", [](auto& o) { o.paths = {"/a=b=c"}; }, {},
       {.routes = {{rule("/a", "b=c")}}}},
      {"a prefix without a slash", [](auto& o) { o.paths = {"a=svc"}; }, {}, {},
       "mapped path must begin with /"},
      {"an empty prefix", [](auto& o) { o.paths = {"=svc"}; }, {}, {},
       "mapped path must begin with /"},
      {"a mapping without =", [](auto& o) { o.paths = {"/a"}; }, {}, {},
       "path mapping must be in format /somepath=some-service"},
      {"removal of the first matching prefix keeps the order of the rest",
       [](auto& o) { o.removePaths = {"/b", "/none"}; },
       withRules({rule("/a", "a"), rule("/b", "b"), rule("/c", "c"), rule("/b", "b2")}),
       withRules({rule("/a", "a"), rule("/c", "c"), rule("/b", "b2")})},
      {"an added path removed in the same command is gone",
       [](auto& o) {
         // "/x" is appended first and then removed, which leaves the one rule "/". In the opposite
         // order the removal would find nothing and "/x" would stay.
         o.paths = {"/x=x"};
         o.removePaths = {"/x"};
       },
       withRules({rule("/", "a")}), withRules({rule("/", "a")})},
      {"CORS entries stored once, methods as typed",
       [](auto& o) {
         o.corsOrigins = {"https://a", "https://b", "https://a"};
         // Matching is by exact case: "get" is kept beside "GET", and only the second "GET" is
         // dropped.
         o.corsMethods = {"GET", "get", "GET"};
       },
       withCors({"https://b"}, {}), withCors({"https://b", "https://a"}, {"GET", "get"})},
      {"CORS removals keep an emptied policy",
       [](auto& o) {
         // The unknown origin is passed over; the known one goes, and the policy remains with two
         // empty lists.
         o.removeCorsOrigins = {"https://a", "https://none"};
         o.removeCorsMethods = {"PUT"};
       },
       withCors({"https://a"}, {"PUT"}), withCors({}, {})},
      {"CORS removals without a policy add none", [](auto& o) { o.removeCorsOrigins = {"x"}; },
       {}, {}},
      {"an added origin removed in the same command is gone",
       [](auto& o) {
         // The addition creates the policy before the removal empties it, so the result has an
         // empty policy although the spec began without one.
         o.corsOrigins = {"https://a"};
         o.removeCorsOrigins = {"https://a"};
       },
       {}, withCors({}, {})},
      {"TLS references set", [](auto& o) {
         o.clientCASecret = "ca";
         o.serverCertificateSecret = "cert";
       },
       tlsBoth, tlsNew},
      {"TLS references removed",
       [](auto& o) {
         // Both references are reset, so the result equals a default spec, with nothing left under
         // tls.
         o.removeClientCASecret = true;
         o.removeServerCertificateSecret = true;
       },
       tlsBoth, {}},
      {"credentials hashed, a later entry for a user wins, an empty password hashed",
       [](auto& o) { o.httpBasicCredentials = {"u=x", "u=p", "v=", "=p"}; }, {},
       withBasic(v1::HTTPBasic{.passwordHashes = {{"u", kHashP}, {"v", kHashEmpty}, {"", kHashP}}})},
      {"a realm on existing credentials keeps them", [](auto& o) { o.httpBasicRealm = "shop"; },
       withBasic(v1::HTTPBasic{.realm = "old", .passwordHashes = {{"u", kHashP}}}),
       withBasic(v1::HTTPBasic{.realm = "shop", .passwordHashes = {{"u", kHashP}}})},
      {"a realm alone starts a basic setting", [](auto& o) { o.httpBasicRealm = "shop"; }, {},
       withBasic(v1::HTTPBasic{.realm = "shop"})},
      {"removal alone drops realm and users, keeping the validation",
       [](auto& o) { o.removeHTTPBasic = true; },
       withBasic(v1::HTTPBasic{.realm = "shop", .passwordHashes = {{"u", kHashP}}}),
       withBasic(std::nullopt)},
      {"removal with credentials keeps the realm and exactly the given users",
       [](auto& o) {
         // With credentials present the removal clears just the users: "u" goes, the realm "shop"
         // stays, and "v" is then stored with the hash of "p".
         o.removeHTTPBasic = true;
         o.httpBasicCredentials = {"v=p"};
       },
       withBasic(v1::HTTPBasic{.realm = "shop", .passwordHashes = {{"u", kHashP}}}),
       withBasic(v1::HTTPBasic{.realm = "shop", .passwordHashes = {{"v", kHashP}}})},
      {"removal without a validation adds none", [](auto& o) { o.removeHTTPBasic = true; }, {},
       {}},
      {"a value without = is refused", [](auto& o) { o.httpBasicCredentials = {"u"}; }, {}, {},
       "Bad HTTP credentials"},
      {"subjects: a leading star, a trailing star, exact; one star stripped",
       [](auto& o) {
         // The leading star is tested first, so "*" becomes an empty suffix and "*mid*" the suffix
         // "mid*". The spec starts with no match list, so the code has to create one before
         // appending.
         o.clientCertificateSubject = {"*.example.com", "CN=shop*", "CN=a", "*", "*mid*"};
       },
       withSubjects(std::nullopt),
       withSubjects({{{.hasSuffix = ".example.com"},
                      {.hasPrefix = "CN=shop"},
                      {.exact = "CN=a"},
                      {.hasSuffix = ""},
                      {.hasSuffix = "mid*"}}})},
      {"subjects are appended without a duplicate check",
       [](auto& o) { o.clientCertificateSubject = {"CN=a"}; }, withSubjects({{{.exact = "CN=a"}}}),
       withSubjects({{{.exact = "CN=a"}, {.exact = "CN=a"}}})},
      {"subject removal with new subjects replaces them",
       [](auto& o) {
         // The old subject is dropped before "CN=b" is added; otherwise both would be in the
         // result.
         o.removeClientCertificateSubject = true;
         o.clientCertificateSubject = {"CN=b"};
       },
       withSubjects({{{.exact = "CN=a"}}}), withSubjects({{{.exact = "CN=b"}}})},
  };
  for (const Row& row : rows) {
    // Adds the row's name to failure messages, which would otherwise all point to the same lines
    // of the loop.
    SCOPED_TRACE(row.name);
    // The streams are declared before the App that is built on them, so they outlive it. Each row
    // gets new ones, and new options, so nothing carries over between rows.
    std::istringstream in;
    std::ostringstream out, err;
    command::App app{in, out, err};
    // false selects the update form, the one whose flags include the removals.
    routeUpdateOptions o(app, false);
    row.set(o);
    // The rows are const and applyFieldOptions changes its argument, so it works on a copy.
    v1::TovraRouteSpec spec = row.before;
    auto applied = o.applyFieldOptions(spec);
    if (!row.error.empty()) {
      // An ASSERT leaves the whole test, so the rows after it do not run; a failed EXPECT lets the
      // loop go on.
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().text(), row.error);
      // After an error the spec may be half changed, so it is not compared.
      continue;
    }
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(spec, row.after) << k8s::toJSON(spec);
  }
}

}  // namespace
}  // namespace tovra::cmd
