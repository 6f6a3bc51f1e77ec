/*
 * Pins the error texts of route validation by running Validate or validateSpec on small changes to
 * a valid route. The first test covers the whole spec and compares the full aggregated text, so
 * the order of the checks matters as well as the wording. The second feeds single regular
 * expressions through a client certificate rule and looks only at the detail of the one resulting
 * error. Both set up everything else so that just the faults under test are reported.
 */
#include <functional>

#include <gtest/gtest.h>

#include "operators/deployment/apis/tovra/v1alpha1/route.h"

namespace tovra::deployment::v1alpha1 {
namespace {

constexpr const char* kPasswordHashHelp =
    "Password hash should start with the hash algorithm (sha256, sha384 or sha512), followed by "
    "a colon, followed by the base64 encoded hash.";

// The map key, the user name, appears in brackets in the path. Cases built on this helper
// therefore have to use "alice".
std::string hashes(std::string hash) {
  return "spec.validation.httpBasic.passwordHashes[alice]: Invalid value: " + hash;
}

// Replaces the whole validation section, leaving client certificates unset, so only the basic
// authentication checks run.
void basic(TovraRouteSpec& s, std::map<std::string, std::string> h, std::string realm = "r") {
  s.validation = Validation{.httpBasic = HTTPBasic{std::move(realm), std::move(h)}};
}

// Passing nullopt leaves the list missing, which is refused, whereas an empty vector is accepted.
void subjects(TovraRouteSpec& s, std::optional<std::vector<SubjectMatch>> m) {
  s.validation = Validation{.clientCertificate = ClientCertificate{std::move(m)}};
}

TEST(RouteValidation, Texts) {
  // 32 bytes of digest as standard base64 (44 characters) and as hexadecimal (64 digits).
  const std::string b64 = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
  const std::string hex(64, 'a');
  struct Case {
    const char* name;
    std::function<void(TovraRouteSpec&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"empty spec", [](auto& s) { s = {}; },
       "[spec.host: Required value, spec.routes: Required value]"},
      {"empty rule list", [](auto& s) { s.routes->clear(); }, ""},
      {"host not a subdomain", [](auto& s) { s.host = "Shop.example.com"; },
       "spec.host: Invalid value: \"Shop.example.com\": a lowercase RFC 1123 subdomain must "
       "consist of lower case alphanumeric characters, '-' or '.', and must start and end with "
       "an alphanumeric character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"tls secret names",
       [](auto& s) {
         // One name is empty and the other, at 61 characters, is one over the limit. The members
         // are filled in declaration order, so the CA comes first.
         s.tls = {k8s::LocalObjectReference{""}, k8s::LocalObjectReference{std::string(61, 'a')}};
       },
       "[spec.tls.clientValidationCa.name: Required value, spec.tls.serverCertificate.name: Too "
       "long: must have at most 60 bytes]"},
      {"prefixes /api, api, /api",
       [](auto& s) {
         // The middle prefix fails for its missing slash and is not remembered; the third repeats
         // the first and is reported as the duplicate, at its own index.
         s.routes = std::vector<HTTPRoute>{{.prefix = "/api", .route = {"a"}},
                                           {.prefix = "api", .route = {"a"}},
                                           {.prefix = "/api", .route = {"a"}}};
       },
       "[spec.routes[1].prefix: Invalid value: \"api\": route prefixes must start with a slash, "
       "spec.routes[2].prefix: Duplicate value: \"/api\"]"},
      {"rule without prefix or target", [](auto& s) { s.routes = std::vector<HTTPRoute>{{}}; },
       "[spec.routes[0].prefix: Required value, spec.routes[0].route.service: Required value]"},
      {"target of 51 characters",
       [](auto& s) { (*s.routes)[0].route.service = std::string(51, 's'); },
       "spec.routes[0].route.service: Too long: must have at most 50 bytes"},
      {"basic without realm or hashes", [](auto& s) { basic(s, {}, ""); },
       "[spec.validation.httpBasic.realm: Required value: a realm is needed when using HTTP basic "
       "validation, spec.validation.httpBasic.passwordHashes: Required value: password hashes "
       "are needed when using HTTP basic validation]"},
      {"hash without colon",
       [](auto& s) {
         // Without a colon there is no algorithm to name, so the error quotes the whole text.
         basic(s, {{"alice", "secret"}});
       },
       hashes("\"secret\": ") + kPasswordHashHelp},
      {"md5",
       [](auto& s) {
         // Only the algorithm is quoted, and "abc" is not examined because no digest length is
         // known for md5.
         basic(s, {{"alice", "md5:abc"}});
       },
       hashes("\"md5\": Unsupported hash algorithm. ") + kPasswordHashHelp},
      {"upper-case algorithm",
       [](auto& s) {
         basic(s, {{"alice", "SHA256:x"}});
       },
       hashes("\"SHA256\": Unsupported hash algorithm. ") + kPasswordHashHelp},
      {"correct sha256",
       [&](auto& s) {
         // The lambda captures by reference, which holds because the strings and the table live
         // until the end of the test.
         basic(s, {{"alice", "sha256:" + b64}});
       },
       ""},
      {"hex sha256",
       [&](auto& s) {
         // Two errors are expected: the hint about hexadecimal, then the length. The 64 digits are
         // valid base64 too, and 64 / 4 * 3 gives the 48 bytes in the second message.
         basic(s, {{"alice", "sha256:" + hex}});
       },
       "[" + hashes("\"" + hex + "\": Hash appears to be a hex encoded sha256 hash. ") +
           kPasswordHashHelp + ", " +
           hashes("\"" + hex +
                  "\": Hashed value is not a sha256 hash, sha256 hashes are "
                  "exactly 32 bytes long, but hash value is 48 bytes long. ") +
           kPasswordHashHelp + "]"},
      {"nothing after the colon",
       [](auto& s) {
         // An empty digest decodes without error to 0 bytes, so the complaint is about the length,
         // not the encoding.
         basic(s, {{"alice", "sha256:"}});
       },
       hashes("\"\": Hashed value is not a sha256 hash, sha256 hashes are exactly 32 bytes long, "
              "but hash value is 0 bytes long. ") +
           kPasswordHashHelp},
      {"not base64",
       [](auto& s) {
         // The position in the message counts from 0, so byte 3 is the exclamation mark after
         // "abc". No length error follows a failed decoding.
         basic(s, {{"alice", "sha512:abc!"}});
       },
       hashes("\"abc!\": Hash is not correctly base64 encoded: illegal base64 data at input byte "
              "3. ") +
           kPasswordHashHelp},
      {"sha384 of the wrong length",
       [&](auto& s) {
         // The digest is well-formed base64 but holds 32 bytes, which suits sha256 and not the 48
         // of sha384.
         basic(s, {{"alice", "sha384:" + b64}});
       },
       hashes("\"" + b64 +
              "\": Hashed value is not a sha384 hash, sha384 hashes are exactly 48 "
              "bytes long, but hash value is 32 bytes long. ") +
           kPasswordHashHelp},
      {"client certificates without a CA, one rule with two fields",
       [](auto& s) { subjects(s, std::vector<SubjectMatch>{{.exact = "a", .hasPrefix = "b"}}); },
       "[spec.validation.clientCertificate: Invalid value: Client certificate validation cannot "
       "be done if no certificate is configured., "
       "spec.validation.clientCertificate.subjectMatches[0]: Invalid value: One of of exact, "
       "hasPrefix, hasSuffix or regex must be defined.]"},
      {"no subject list",
       [](auto& s) {
         // With a CA configured, the missing list is the only fault left.
         s.tls.clientValidationCA = k8s::LocalObjectReference{"ca"};
         subjects(s, std::nullopt);
       },
       "spec.validation.clientCertificate.subjectMatches: Required value"},
      {"empty subject list",
       [](auto& s) {
         s.tls.clientValidationCA = k8s::LocalObjectReference{"ca"};
         subjects(s, std::vector<SubjectMatch>{});
       },
       ""},
      {"rules: bad regex alone, nothing set, a good suffix",
       [](auto& s) {
         s.tls.clientValidationCA = k8s::LocalObjectReference{"ca"};
         // The first rule sets exactly one field, so it gets the compile error but no count error.
         // The second sets none and fails the count, and the third is correct and adds nothing.
         subjects(s, std::vector<SubjectMatch>{{.regex = "a(b"}, {}, {.hasSuffix = ".example"}});
       },
       "[spec.validation.clientCertificate.subjectMatches[0].regex: Invalid value: \"a(b\": Regex "
       "does not compile: error parsing regexp: missing closing ): `a(b`, "
       "spec.validation.clientCertificate.subjectMatches[1]: Invalid value: One of of exact, "
       "hasPrefix, hasSuffix or regex must be defined.]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new route that passes validation, so the expected text comes from
    // the case's change alone. The case for an empty spec overwrites this baseline as well.
    TovraRoute route;
    route.spec.host = "shop.example.com";
    route.spec.routes = std::vector<HTTPRoute>{{.prefix = "/", .route = {"cart"}}};
    c.change(route.spec);
    auto r = route.Validate();
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
}

// Goes through validateSpec because the function that words the errors is local to its source
// file. "a{1001}" is one above RE2's repeat limit of 1000, and the lone trailing backslash shows
// an empty fragment between the backquotes.
TEST(RouteValidation, RegexErrorsInTheUsualWording) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"a[b", "error parsing regexp: missing closing ]: `[b`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"*a", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"\\q", "error parsing regexp: invalid escape sequence: `\\q`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"(?<n>a)", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"(?P<n!>a)", "error parsing regexp: invalid named capture: `(?P<n!>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    TovraRoute route;
    route.spec.host = "h";
    // Makes the list present but empty, which is enough to pass the routes check.
    route.spec.routes.emplace();
    route.spec.tls.clientValidationCA = k8s::LocalObjectReference{"ca"};
    route.spec.validation = Validation{
        .clientCertificate = ClientCertificate{std::vector<SubjectMatch>{{.regex = c.expr}}}};
    auto errs = route.validateSpec();
    // Stops before the index below if the expression compiled after all or something else failed
    // too.
    ASSERT_EQ(errs.size(), 1u);
    // The detail excludes the path and the quoted expression, so the table needs only the
    // RE2-specific part.
    EXPECT_EQ(errs[0].detail, std::string("Regex does not compile: ") + c.want);
  }
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
