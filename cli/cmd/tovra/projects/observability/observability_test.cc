// The observability commands through the built program against the test platform: each
// change as a command line against the spec it stores, the checks made before any request,
// `get` in one and in every region, and the multi-region and version checks of a write.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/projects/observability/observability_test_fixture.h"
#include "tests/commands/in_process.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using namespace observabilitytest;

// Both the default exporter and the traces exporter of fullSpec() use this value. The empty `tls`
// object is part of it because the stored form carries one even when no TLS option is given.
const json kOtlp = {{"endpoint", "collector:4317"}, {"tls", json::object()}};

// A spec with something in every section, sampling, a log level and heap-dump settings.
json fullSpec() {
  // Every section is filled so that a command which drops or keeps too much shows up in a
  // comparison of whole specs. The metrics and logs exporters differ from the otlp one, so
  // replacing one section can't be mistaken for leaving it alone.
  return {{"exporter", {{"otlp", kOtlp}}},
          {"metrics", {{"tovraConsole", json::object()}}},
          {"logs", {{"googleCloud", {{"serviceAccountKeySecret", {{"name", "gcp"}}}}}}},
          {"traces", {{"otlp", kOtlp}, {"sampling", {{"probabilistic", {{"percentage", "5"}}}}}}},
          {"logLevel", "debug"},
          {"heapDump", {{"path", "/dumps"}, {"inotifyScanInterval", "1m30s"}}}};
}

// Works by JSON merge patch: objects merge member by member, a null removes its member and any
// other value replaces the old one. Patching fullSpec() with {"metrics": {"tovraConsole": null}}
// therefore leaves `metrics` as an empty object instead of removing it. `spec` is taken by value,
// so a caller's own copy, such as `empty`, stays as it was.
json with(json spec, const json& patch) {
  spec.merge_patch(patch);
  return spec;
}

// Adds nothing to the fixture; it only gives the tests their suite name.
class Observability : public ObservabilityTest {};

// Runs a table of command lines, each against a freshly seeded object, and compares the whole
// stored spec. A section the command should not have touched is thus checked as strictly as the
// one it changes.
TEST_F(Observability, EachCommandLineStoresItsSpec) {
  // What a change of the default leaves before its own exporter is added: the four sections exist
  // but are empty, and the log level and heap-dump settings are gone.
  const json empty = {{"exporter", json::object()},
                      {"metrics", json::object()},
                      {"logs", json::object()},
                      {"traces", json::object()}};
  // The stored `tls` of an exporter whose command line has no TLS flag: present and empty, not
  // absent.
  const json tls = json::object();
  // In the otlp default case the headers B=x=y, A=1, A=2, E=, T=s/k and C=a,b are stored as B, A,
  // E, C, T. A keeps its first place with its last value 2, and the secret header T follows the
  // plain ones although it was given before C. Only the first "=" splits, so B has the value
  // "x=y"; E is kept with an empty value, and the comma in C separates nothing.
  struct Case {
    std::string name;
    // The spec seeded before the command runs.
    json before;
    // The words after `projects o11y`, which the loop puts in front.
    std::vector<std::string> args;
    // The complete spec expected afterwards, not only the changed section.
    json after;
  } cases[] = {
      {"console as default drops everything else",
       fullSpec(),
       {"set", "default", "tovra-console", "extra", "words"},
       with(empty, {{"exporter", {{"tovraConsole", json::object()}}}})},
      {"otlp as default, headers in first-appearance order, a repeated name keeps its last value",
       fullSpec(),
       {"set", "default", "otlp", "--endpoint", "c:4318", "--header", "B=x=y", "--header", "A=1",
        "--header", "A=2", "--header", "E=", "--header-secret", "T=s/k", "--header", "C=a,b"},
       with(empty, {{"exporter",
                     {{"otlp",
                       {{"endpoint", "c:4318"},
                        {"headers",
                         {{{"name", "B"}, {"value", "x=y"}},
                          {{"name", "A"}, {"value", "2"}},
                          {{"name", "E"}, {"value", ""}},
                          {{"name", "C"}, {"value", "a,b"}},
                          {{"name", "T"},
                           {"valueFrom", {{"secretKeyRef", {{"name", "s"}, {"key", "k"}}}}}}}},
                        {"tls", tls}}}}}})},
      {"otlp on metrics with only a CA, the exporter's own --insecure kept apart",
       fullSpec(),
       {"set", "metrics", "otlp", "--endpoint", "c:443", "--server-ca-secret", "ca"},
       with(fullSpec(),
            {{"metrics",
              {{"tovraConsole", nullptr},
               {"otlp", {{"endpoint", "c:443"}, {"tls", {{"caSecret", {{"name", "ca"}}}}}}}}}})},
      {"otlp on traces drops the sampling",
       fullSpec(),
       {"set", "traces", "otlp", "--endpoint", "t:4317", "--insecure"},
       with(fullSpec(), {{"traces",
                          {{"sampling", nullptr},
                           {"otlp", {{"endpoint", "t:4317"}, {"tls", {{"insecure", true}}}}}}}})},
      {"sampling keeps the traces exporter",
       fullSpec(),
       {"config", "traces", "--probabilistic-sampling-percentage", "10"},
       with(fullSpec(), {{"traces", {{"sampling", {{"probabilistic", {{"percentage", "10"}}}}}}}})},
      {"prometheus keeps the default exporter and replaces the metrics one",
       fullSpec(),
       {"set", "metrics", "prometheus", "--endpoint", "https://prom/write",
        "--insecure-skip-verify", "--client-cert-secret", "client", "--header-secret", "X=tok/key"},
       with(
           fullSpec(),
           {{"metrics",
             {{"tovraConsole", nullptr},
              {"prometheuswrite",
               {{"endpoint", "https://prom/write"},
                {"headers",
                 {{{"name", "X"},
                   {"valueFrom", {{"secretKeyRef", {{"name", "tok"}, {"key", "key"}}}}}}}},
                {"tls",
                 {{"clientCertSecret", {{"name", "client"}}}, {"insecureSkipVerify", true}}}}}}}})},
      {"splunk on logs, empty optional texts left out",
       fullSpec(),
       {"set", "logs", "splunk-hec", "--token-secret-name", "splunk", "--token-secret-key", "token",
        "--endpoint", "https://hec:8088", "--index", "main"},
       with(fullSpec(), {{"logs",
                          {{"googleCloud", nullptr},
                           {"splunkHec",
                            {{"tokenSecret", {{"name", "splunk"}, {"key", "token"}}},
                             {"endpoint", "https://hec:8088"},
                             {"index", "main"},
                             {"tls", tls}}}}}})},
      {"google cloud as default drops the log level and heap dump",
       fullSpec(),
       {"set", "default", "google-cloud", "--service-account-key-secret", "gcp"},
       with(empty,
            {{"exporter", {{"googleCloud", {{"serviceAccountKeySecret", {{"name", "gcp"}}}}}}}})},
      {"google cloud on traces",
       fullSpec(),
       {"set", "traces", "google-cloud", "--service-account-key-secret", "g"},
       with(fullSpec(), {{"traces",
                          {{"otlp", nullptr},
                           {"sampling", nullptr},
                           {"googleCloud", {{"serviceAccountKeySecret", {{"name", "g"}}}}}}}})},
      {"unset metrics leaves the other sections",
       fullSpec(),
       {"unset", "metrics"},
       with(fullSpec(), {{"metrics", {{"tovraConsole", nullptr}}}})},
      {"unset traces removes the sampling too",
       fullSpec(),
       {"unset", "traces"},
       with(fullSpec(), {{"traces", {{"otlp", nullptr}, {"sampling", nullptr}}}})},
      {"unset logs",
       fullSpec(),
       {"unset", "logs"},
       with(fullSpec(), {{"logs", {{"googleCloud", nullptr}}}})},
      {"unset default empties the spec", fullSpec(), {"unset", "default"}, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding anew makes the cases independent of their order, since each one overwrites the same
    // object.
    seed(c.before);
    // Forgets the requests so far, among them the GET that storedSpec() sent at the end of the
    // case before; without this the exact list below would not match.
    clear();
    // Uses the short alias `o11y`, while the other tests spell out `observability`, so both names
    // of the command are exercised.
    std::vector<std::string> args = {"projects", "o11y"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The confirmation goes to stderr and stdout stays empty, so a script that captures the output
    // gets no message in it.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kConfirmation);
    // Must come before storedSpec(), which itself runs a `get` and would add another GET to the
    // list.
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault, "PUT " + kDefault}));
    EXPECT_EQ(storedSpec(), c.after);
    // The write carried the version that was read: the platform refuses any other.
    EXPECT_TRUE(lastWrite()["metadata"]["resourceVersion"].is_string());
  }
}

// Each case fails on its flags alone, so no object needs seeding and the platform must see no
// request at all.
TEST_F(Observability, FlagProblemsAreReportedBeforeAnyRequest) {
  struct Case {
    // Several cases have more than one problem, which fixes the order of the checks. For
    // prometheus the missing --endpoint is named and the malformed header is not, so required
    // flags come before header parsing. For splunk-hec the order is secret name, secret key,
    // endpoint.
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"set", "default", "otlp", "--header", "A=1"}, "Error: --endpoint is required\n"},
      {{"set", "metrics", "prometheus", "--header", "bad"}, "Error: --endpoint is required\n"},
      {{"set", "logs", "splunk-hec", "--endpoint", "e"},
       "Error: --token-secret-name is required\n"},
      {{"set", "logs", "splunk-hec", "--token-secret-name", "n"},
       "Error: --token-secret-key is required\n"},
      {{"set", "logs", "splunk-hec", "--token-secret-name", "n", "--token-secret-key", "k"},
       "Error: --endpoint is required\n"},
      {{"set", "traces", "google-cloud"}, "Error: --service-account-key-secret is required\n"},
      {{"config", "traces"}, "Error: --probabilistic-sampling-percentage is required\n"},
      {{"set", "default", "otlp", "--endpoint", "c:4317", "--header-secret", "T=nosecretkey",
        "--header", "bad", "--header-secret", "U"},
       "Error: Invalid entries in options\n"
       "\tInvalid key pair - header values must be an '=' separated pair, for example, "
       "My-Header=somevalue: 'bad'\n"
       "\tInvalid header secret key reference - secret must be the secret name and secret key "
       "separated by a '/': 'T=nosecretkey'\n"
       "\tInvalid key pair - header secret values must be an '=' separated pair, eg "
       "My-Header=some-secret/some-key: 'U'\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    clear();
    std::vector<std::string> args = {"projects", "observability"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    // Compares only the part before the usage text. Where no usage follows, find() returns npos
    // and substr() keeps the whole message.
    EXPECT_EQ(r.err.substr(0, r.err.find("Usage:")), c.err);
    EXPECT_EQ(sent(), std::vector<std::string>{});
  }
}

// These command lines pass the flag checks and fail later, on the spec as a whole, after the
// object has been read.
TEST_F(Observability, AWriteTheValidationRefusesChangesNothing) {
  seed(fullSpec());
  // One seed serves all the cases because none of them may write. The loop variable is a copy,
  // since the elements of an initializer list are const and the command prefix is inserted into it
  // below.
  for (std::vector<std::string> args : {
           std::vector<std::string>{"config", "traces", "--probabilistic-sampling-percentage",
                                    "150"},
           {"set", "default", "otlp", "--endpoint", "c:9999"},
           // Split at the first "/": the key "k/l" reaches the validation.
           {"set", "default", "otlp", "--endpoint", "c:4317", "--header-secret", "T=s/k/l"},
           {"set", "default", "otlp", "--endpoint", "c:4317", "--insecure", "--server-ca-secret",
            "ca"},
       }) {
    // Taken before the prefix goes in, though the last word is the same either way; it is the
    // value that tells the cases apart, such as "150" or "T=s/k/l".
    SCOPED_TRACE(args.back());
    clear();
    args.insert(args.begin(), {"projects", "observability"});
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: unable to update observability configuration: "))
        << r.err;
    // The GET shows that the command got as far as reading, and the missing PUT that the refusal
    // came before the write.
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault}));
  }
}

// Walks one object through its modes. The steps build on each other: the second needs the regional
// object that the refused first command left in place, and the last needs the global mode set by
// --force-global.
TEST_F(Observability, TheMultiRegionModeSurvivesAndGuardsTheWrite) {
  json regional = with(fullSpec(), {{"resourceSync", {{"mode", "regional"}}}});
  seed(regional);
  // No --region and no --force-global: a regional object is not changed by a command that doesn't
  // say which of the two it means.
  auto r = runInProcess(*env, {"projects", "observability", "unset", "default"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: this is an existing regional resource")) << r.err;
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault}));

  const json empty = {{"exporter", json::object()},
                      {"metrics", json::object()},
                      {"logs", json::object()},
                      {"traces", json::object()}};
  r = runInProcess(*env, {"projects", "observability", "unset", "default", "--region", "r1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // `unset default` empties the sections but not the mode, so the expected spec is the empty one
  // plus `resourceSync`.
  EXPECT_EQ(storedSpec(), with(empty, {{"resourceSync", {{"mode", "regional"}}}}));

  // The step before emptied the spec; seeding again gives --force-global a full regional object to
  // convert.
  seed(regional);
  r = runInProcess(*env, {"projects", "observability", "unset", "default", "--force-global"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(storedSpec(), with(empty, {{"resourceSync", {{"mode", "global"}}}}));

  // The object is global by now, so a plain command is accepted without either flag. --quiet also
  // silences the confirmation, which is why both streams are expected to be empty.
  r = runInProcess(*env,
                   {"projects", "observability", "set", "default", "tovra-console", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // Neither the flags nor the new exporter mention the mode; it has to be carried over from the
  // object that was read.
  EXPECT_EQ(storedSpec()["resourceSync"], json({{"mode", "global"}}));
}

// Every change of a regional object, named with its region, stores it regional again.
TEST_F(Observability, EveryChangeKeepsTheRegionalMode) {
  // The mode is seeded with each case and expected unchanged in each write.
  const json regional = {{"mode", "regional"}};
  struct Case {
    std::vector<std::string> args;
    // Fed to the command as its input and used by `apply` alone. Its descriptor says nothing about
    // the mode, so the regional mode there must come from the stored object. The default value
    // lets the other cases leave it out.
    std::string input = "";
  } cases[] = {
      {{"set", "default", "tovra-console"}},
      {{"set", "default", "otlp", "--endpoint", "c:4317"}},
      {{"set", "default", "splunk-hec", "--token-secret-name", "s", "--token-secret-key", "k",
        "--endpoint", "https://hec:8088"}},
      {{"set", "default", "google-cloud", "--service-account-key-secret", "g"}},
      {{"set", "metrics", "prometheus", "--endpoint", "https://prom/write"}},
      {{"set", "metrics", "otlp", "--endpoint", "c:4317"}},
      {{"set", "metrics", "splunk-hec", "--token-secret-name", "s", "--token-secret-key", "k",
        "--endpoint", "https://hec:8088"}},
      {{"set", "metrics", "google-cloud", "--service-account-key-secret", "g"}},
      {{"set", "logs", "otlp", "--endpoint", "c:4317"}},
      {{"set", "logs", "splunk-hec", "--token-secret-name", "s", "--token-secret-key", "k",
        "--endpoint", "https://hec:8088"}},
      {{"set", "logs", "google-cloud", "--service-account-key-secret", "g"}},
      {{"set", "traces", "otlp", "--endpoint", "c:4317"}},
      {{"set", "traces", "google-cloud", "--service-account-key-secret", "g"}},
      {{"config", "traces", "--probabilistic-sampling-percentage", "10"}},
      {{"unset", "default"}},
      {{"unset", "traces"}},
      {{"apply"}, "exporter:\n  tovraConsole: {}\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"projects", "observability"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Built before --region is added, so the trace shows just the words that differ between the
    // cases.
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    seed(with(fullSpec(), {{"resourceSync", regional}}));
    args.insert(args.end(), {"--region", "r1"});
    auto r = runInProcess(*env, args, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    // Looks at the body of the PUT itself, so the mode must be in what the command sends and not
    // merely in what a later `get` prints.
    EXPECT_EQ(lastWrite()["spec"]["resourceSync"], regional);
  }
}

// The injected failure stands for a concurrent change: the write is answered with 409 although the
// read went well.
TEST_F(Observability, AStaleVersionIsAConflictAndNotRetried) {
  seed(fullSpec());
  clear();
  // Between the read and the write, someone else changes the object.
  ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "fail",
                                          {{"method", "PUT"},
                                           {"path", kDefault},
                                           {"status", 409},
                                           {"reason", "Conflict"},
                                           {"message", "the object has been modified"}}));
  auto r = runInProcess(*env, {"projects", "observability", "unset", "logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unable to update observability configuration: ")) << r.err;
  EXPECT_NE(r.err.find("the object has been modified"), std::string::npos) << r.err;
  // Exactly one read and one write. A retry would show up here as further requests, and the user
  // is left to decide whether the change still applies.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault, "PUT " + kDefault}));
}

// Covers the machine-readable form, the default form and the run over all regions, including one
// region that fails.
TEST_F(Observability, GetInOneRegionAndInEvery) {
  json stored = with(fullSpec(), {{"resourceSync", {{"mode", "global"}}}});
  seed(stored);
  auto r = runInProcess(*env, {"projects", "observability", "get", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The mode is part of what `get -o json` prints, so the output equals the seeded spec in full.
  EXPECT_EQ(json::parse(r.out), stored);

  r = runInProcess(*env, {"projects", "observability", "get"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("collector:4317"), std::string::npos) << r.out;

  // The first region's read fails; the second is still printed.
  clear();
  // The failure is used up by the first matching GET, which is the one for r1; the same path then
  // succeeds for r2.
  ASSERT_TRUE(env->platform().httpControl(
      tests::platform::kRegional, "fail",
      {{"method", "GET"}, {"path", kDefault}, {"status", 500}, {"message", "region down"}}));
  r = runInProcess(*env, {"projects", "observability", "get", "--all-regions", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  // stdout parses as one JSON document because the region headings and the errors go to stderr,
  // and r1 contributes nothing to it.
  EXPECT_EQ(json::parse(r.out), stored);
  // The whole of stderr is compared: a heading for each region, the error of r1 under its own, and
  // a closing count. One failed region is enough for exit status 1.
  EXPECT_EQ(r.err,
            "Region: r1\nError running command in region r1: error getting observability "
            "configuration: region down\n\nRegion: r2\n\nError: the command failed in 1 of 2 "
            "regions: r1\n");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault, "GET " + kDefault}));
}

// The setup has stored an object, so its absence is simulated by answering the read with 404.
TEST_F(Observability, AMissingObjectIsReported) {
  ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "fail",
                                          {{"method", "GET"},
                                           {"path", kDefault},
                                           {"status", 404},
                                           {"reason", "NotFound"},
                                           {"message", "not found"},
                                           {"times", 0}}));
  auto r = runInProcess(*env, {"projects", "observability", "set", "default", "tovra-console"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: error getting observability configuration: default tovra "
                        "observability resource not found: "))
      << r.err;
  // A missing object is not created: the command stops after the read and sends no PUT.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kDefault}));
}

}  // namespace
}  // namespace tovra::cmd
