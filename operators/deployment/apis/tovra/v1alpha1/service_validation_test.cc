/*
 * Runs service validation over a table of specs and compares the complete error text with the
 * expected one. Each row's function changes a spec that starts out valid, Validate then checks the
 * whole service, and its result is reduced to a string. Comparing whole strings also fixes the
 * order of the errors and their layout: one error stands bare, several are joined by commas inside
 * square brackets.
 */
#include <functional>

#include <gtest/gtest.h>

#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::deployment::v1alpha1 {
namespace {

using k8s::SecretKeySelector;

// The default secret name keeps rows about paths free of secret errors. Passing "" gives a secret
// that is present but unnamed, reported at secret.name; a default-built mount has no secret at all
// and is reported at secret.
TovraVolumeMount mount(std::string path, std::string secret = "s") {
  return {.mountPath = std::move(path), .secret = TovraSecretVolumeSource{.secretName = secret}};
}

// Indexes in the expected paths count from 0, and a repeat is reported at the later entry: env
// names A, B, A give an error at env[2]. A malformed env name is still checked for repetition, so
// "1A" twice gives three errors, while the relative mount path "etc" twice gives only the two path
// errors.
TEST(ServiceValidation, Texts) {
  struct Case {
    const char* name;
    // Receives the valid one-container spec and edits it in place, so a row states only what
    // differs from it.
    std::function<void(TovraServiceSpec&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no containers", [](auto& s) { s.containers.reset(); }, "spec.containers: Required value"},
      {"empty container list", [](auto& s) { s.containers->clear(); },
       "spec.containers: Required value"},
      {"two containers, the second never examined",
       [](auto& s) { s.containers->push_back({.env = {{.name = ""}}}); },
       "spec.containers: Too many: 2: must have at most 1 items"},
      {"no image", [](auto& s) { (*s.containers)[0].image = ""; },
       "spec.containers[0].image: Required value: a docker image"},
      {"env without name or value", [](auto& s) { (*s.containers)[0].env = {{}}; },
       "[spec.containers[0].env[0].name: Required value, spec.containers[0].env[0]: Invalid "
       "value: either a value or valueFrom must be defined for environment variables.]"},
      {"env names repeat",
       [](auto& s) {
         (*s.containers)[0].env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
       },
       "spec.containers[0].env[2].name: Duplicate value: \"A\""},
      {"bad env name, twice",
       [](auto& s) {
         (*s.containers)[0].env = {{"1A", "1"}, {"1A", "2"}};
       },
       "[spec.containers[0].env[0].name: Invalid value: \"1A\": a valid environment variable "
       "name must consist of alphabetic characters, digits, '_', '-', or '.', and must not start "
       "with a digit (e.g. 'my.env-name',  or 'MY_ENV.NAME',  or 'MyEnvName1', regex used for "
       "validation is '[-._a-zA-Z][-._a-zA-Z0-9]*'), spec.containers[0].env[1].name: Invalid "
       "value: \"1A\": a valid environment variable name must consist of alphabetic characters, "
       "digits, '_', '-', or '.', and must not start with a digit (e.g. 'my.env-name',  or "
       "'MY_ENV.NAME',  or 'MyEnvName1', regex used for validation is "
       "'[-._a-zA-Z][-._a-zA-Z0-9]*'), spec.containers[0].env[1].name: Duplicate value: "
       "\"1A\"]"},
      {"both sources, no selector",
       [](auto& s) {
         (*s.containers)[0].env = {{"A", "1", TovraEnvVarSource{}}};
       },
       "[spec.containers[0].env[0]: Invalid value: cannot specify both value and valueFrom., "
       "spec.containers[0].env[0].valueFrom.secretKeyRef: Required value]"},
      {"selector without name and key",
       [](auto& s) {
         (*s.containers)[0].env = {{"A", "", TovraEnvVarSource{SecretKeySelector{}}}};
       },
       "[spec.containers[0].env[0].valueFrom.secretKeyRef.name: Required value, "
       "spec.containers[0].env[0].valueFrom.secretKeyRef.key: Required value]"},
      {"selector with a good name and key",
       [](auto& s) {
         (*s.containers)[0].env = {{"A", "", TovraEnvVarSource{SecretKeySelector{"s", "k"}}}};
       },
       ""},
      {"relative mount path twice",
       [](auto& s) {
         (*s.containers)[0].volumeMounts = {mount("etc"), mount("etc")};
       },
       "[spec.containers[0].volumeMounts[0].mountPath: Invalid value: \"etc\": mount paths must "
       "be absolute paths, ie, starting with a /, spec.containers[0].volumeMounts[1].mountPath: "
       "Invalid value: \"etc\": mount paths must be absolute paths, ie, starting with a /]"},
      {"absolute mount path twice",
       [](auto& s) {
         (*s.containers)[0].volumeMounts = {mount("/etc"), mount("/etc")};
       },
       "spec.containers[0].volumeMounts[1].mountPath: Duplicate value: \"/etc\""},
      {"mount without path or secret", [](auto& s) { (*s.containers)[0].volumeMounts = {{}}; },
       "[spec.containers[0].volumeMounts[0].mountPath: Required value, "
       "spec.containers[0].volumeMounts[0].secret: Required value]"},
      {"mount secret without name",
       [](auto& s) { (*s.containers)[0].volumeMounts = {mount("/s", "")}; },
       "spec.containers[0].volumeMounts[0].secret.name: Required value"},
      {"file modes",
       [](auto& s) {
         // Four different paths keep duplicate errors out. Modes 0 and 511 (octal 0777) are the
         // accepted ends of the range; 512 and -1 lie just outside, so only mounts 2 and 3 are
         // reported.
         auto& m = (*s.containers)[0].volumeMounts;
         m = {mount("/a"), mount("/b"), mount("/c"), mount("/d")};
         m[0].secret->defaultMode = 0;
         m[1].secret->defaultMode = 511;
         m[2].secret->defaultMode = 512;
         m[3].secret->defaultMode = -1;
       },
       "[spec.containers[0].volumeMounts[2].secret.defaultMode: Invalid value: 512: must be a "
       "valid unix file mode, from 0 to 0777, spec.containers[0].volumeMounts[3].secret."
       "defaultMode: Invalid value: -1: must be a valid unix file mode, from 0 to 0777]"},
      {"jwt key with only a literal secret",
       [](auto& s) {
         // A literal secret does not replace the secret reference: the name is still required.
         s.jwt = TovraServiceJWTConfig{std::vector<TovraServiceJWTKey>{
             {.keyID = "k", .algorithm = "HS256", .hmacSecretLiteral = "x"}}};
       },
       "spec.jwt.keys[0].secret.name: Required value"},
      {"jwt keys: repeated id, no id, no algorithm",
       [](auto& s) {
         // "HMD5" draws no error while the empty algorithm of the third key does. That key breaks
         // three rules at once, which fixes their order: id, secret name, algorithm.
         s.jwt = TovraServiceJWTConfig{
             std::vector<TovraServiceJWTKey>{{.keyID = "k", .algorithm = "ES256", .secret = {"k"}},
                                             {.keyID = "k", .algorithm = "HMD5", .secret = {"k2"}},
                                             {.secret = {"Bad"}}}};
       },
       "[spec.jwt.keys[1].keyId: Duplicate value: \"k\", spec.jwt.keys[2].keyId: Required value, "
       "spec.jwt.keys[2].secret.name: Invalid value: \"Bad\": a DNS-1035 label must consist of "
       "lower case alphanumeric characters or '-', start with an alphabetic character, and end "
       "with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
       "validation is '[a-z]([-a-z0-9]*[a-z0-9])?'), spec.jwt.keys[2].algorithm: Required "
       "value]"},
      {"jwt without keys", [](auto& s) { s.jwt = TovraServiceJWTConfig{}; }, ""},
      {"maximum 0 is not compared",
       [](auto& s) {
         // The minimum 3 exceeds the maximum 0, yet only the maximum's range error is expected,
         // without a second one about the order of the two.
         s.resources = Resources{.autoscaling = Autoscaling{3, 0}};
       },
       "spec.resources.autoscaling.maxInstances: Invalid value: 0: must be between 1 and 10, "
       "inclusive"},
      {"minimum above maximum",
       [](auto& s) {
         // Both values lie within 1 to 10, so only their order can fail.
         s.resources = Resources{.autoscaling = Autoscaling{5, 2}};
       },
       "spec.resources.autoscaling.minInstances: Invalid value: 5: Autoscaling min instances "
       "must be less than or equal to max instances"},
      {"both out of range",
       [](auto& s) {
         // The maximum is reported before the minimum, and the third value, 500, adds no error.
         s.resources = Resources{.autoscaling = Autoscaling{0, 11, 500}};
       },
       "[spec.resources.autoscaling.maxInstances: Invalid value: 11: must be between 1 and 10, "
       "inclusive, spec.resources.autoscaling.minInstances: Invalid value: 0: must be between 1 "
       "and 10, inclusive]"},
      {"bounds 1 and 10",
       [](auto& s) {
         // Both ends of the range are allowed.
         s.resources = Resources{.autoscaling = Autoscaling{1, 10}};
       },
       ""},
      {"replication without mode", [](auto& s) { s.replication = TovraServiceReplication{}; },
       "spec.replication.mode: Unsupported value: \"\": supported values: \"none\", "
       "\"replicated-read\", \"replicated-write\""},
      {"read settings in another mode",
       [](auto& s) {
         // The misplaced read settings are still examined, so the unsupported "x" is reported as
         // well. The first error quotes an empty value, not the mode that was set.
         s.replication = TovraServiceReplication{"replicated-write", ReplicatedRead{"x"}};
       },
       "[spec.replication.replicatedRead: Invalid value: \"\": Replicated read configuration may "
       "only be set when using replicated-read replication mode, "
       "spec.replication.replicatedRead.primarySelectionMode: Unsupported value: \"x\": "
       "supported values: \"static\", \"dynamic\"]"},
      {"replicated read",
       [](auto& s) {
         s.replication = TovraServiceReplication{"replicated-read", ReplicatedRead{"static"}};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row keeps one row's edits from reaching the next.
    TovraService svc;
    // An image alone makes a container valid, as the first row shows by changing nothing.
    svc.spec.containers = std::vector<TovraContainer>{{.image = "registry.example.com/cart:1"}};
    c.change(svc.spec);
    auto r = svc.Validate();
    // Success becomes "", so a row that should be valid but fails shows its error text in the test
    // output.
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
