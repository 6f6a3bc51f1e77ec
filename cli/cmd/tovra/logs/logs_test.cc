// tovra logs through the built program against the test platform's pods, logs and events.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/commands.h"
#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"
#include "tests/support/missing_part.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using tests::platform::kRegional;
using namespace servicetest;

// Runs the logs command against a test platform and checks its output, errors, exit status and the
// log requests the platform received. SetUp starts a platform from logsFixture() for each test, so
// lines and faults a test adds stay with it. Most tests run the command in process; the full-disk
// and terminal tests start the real program. Requests pile up within a test, so clear() goes
// before a run whose requests are compared. This prefix both picks out log requests and names the
// paths of injected faults.
const std::string kPods = "/api/v1/namespaces/p1/pods/";

// The command selects events by the involved object: its kind must be TovraService and, when a
// service is given, its name must match. The event's own name plays no part in that.
json event(const std::string& name, const std::string& kind, const std::string& involved,
           const std::string& at) {
  json e = object("v1", "Event", name);
  e["involvedObject"] = {{"kind", kind}, {"name", involved}};
  e["reason"] = "Deployed";
  e["message"] = "service deployed";
  e["type"] = "Normal";
  e["lastTimestamp"] = at;
  return e;
}

// With `ended` false the log stays open to a follower, so a followed run does not finish by
// itself.
json log(const std::string& pod, const std::string& container, json lines, bool ended = true) {
  return {{"namespace", "p1"},
          {"pod", pod},
          {"container", container},
          {"lines", lines},
          {"ended", ended}};
}

// The date is fixed and callers vary the time of day: "10:00:00.250" becomes
// "2024-05-01T10:00:00.250Z".
json at(const std::string& time, const std::string& text) {
  return {{"time", "2024-05-01T" + time + "Z"}, {"text", text}};
}

// Each service serves its own tests: cart has two pods with lines at equal times, big has enough
// pods to pass the stream limit, solo mixes JSON and plain text, live stays open, and noisy and
// odd carry control characters in messages and in a pod name. Changing a line here changes the
// expected output of the tests that read it.
std::string logsFixture() {
  json running = {{"running", json::object()}};
  // e1 is listed before e2 although it is an hour later, which lets a test see that one stream
  // keeps its listing order. e3 names a cart pod but has kind Pod, so it must not be shown.
  json objects = {
      service("cart", hoursAgo(3), "registry.example/cart:1", "Ready", 2),
      pod("cart-7d9f-a1", "cart", "7d9f", running),
      pod("cart-7d9f-b2", "cart", "7d9f", running),
      service("big", hoursAgo(3), "registry.example/big:1", "Ready", 3),
      pod("big-1", "big", "", running),
      pod("big-2", "big", "", running),
      pod("big-3", "big", "", running),
      service("solo", hoursAgo(3), "registry.example/solo:1", "Ready", 1),
      pod("solo-x1", "solo", "", running),
      service("live", hoursAgo(3), "registry.example/live:1", "Ready", 1),
      pod("live-x1", "live", "", running),
      service("noisy", hoursAgo(3), "registry.example/noisy:1", "Ready", 1),
      pod("noisy-x1", "noisy", "", running),
      service("odd", hoursAgo(3), "registry.example/odd:1", "Ready", 1),
      pod("odd-x\x1b]52;c;Zm9v\x07\u009b\u202e", "odd", "", running),
      event("e1", "TovraService", "cart", "2024-05-01T10:00:01Z"),
      event("e2", "TovraService", "big", "2024-05-01T09:00:00Z"),
      event("e3", "Pod", "cart-7d9f-a1", "2024-05-01T09:30:00Z"),
  };
  // Single lines are wrapped with json::array, because braces around one json value may be taken
  // as a copy of that value instead of an array. The sidecar log exists for cart-7d9f-a1 alone, so
  // opening the one of cart-7d9f-b2 fails.
  json logs = {
      log("cart-7d9f-a1", "user-function",
          {at("10:00:00.000", "a first"), at("10:00:01.000", "a second"),
           at("10:00:02.000", "tie a")}),
      log("cart-7d9f-b2", "user-function",
          {at("10:00:00.250", "b first"), at("10:00:02.000", "tie b")}),
      log("cart-7d9f-a1", "tovra-sidecar", json::array({at("10:00:00.100", "sidecar up")})),
      log("solo-x1", "user-function",
          {at("10:00:00.000", R"({"severity":"INFO","logger":"com.example.shop.domain.)"
                              R"(ShoppingCartEntity","message":"cart created"})"),
           at("10:00:01.000", R"({"message":"no severity"})"),
           at("10:00:02.000", R"({"message":"also none"})"), at("10:00:03.000", R"({"not json)"),
           at("10:00:04.000", "plain text")}),
      log("live-x1", "user-function", json::array({at("10:00:00.000", "hello")}), false),
      log("noisy-x1", "user-function",
          {at("10:00:00.000", "\x1b[2Jcleared\x07 \u009b"),
           at("10:00:01.000", R"({"severity":"\u001b[31mERROR","message":"a\u009bb",)"
                              R"("exception":"at x\n\tat y\u001b]0;t"})")}),
      log("odd-x\x1b]52;c;Zm9v\x07\u009b\u202e", "user-function",
          json::array({at("10:00:00.000", "hi")})),
  };
  // The shared fixture comes as text, so it is parsed again to put the logs beside its other
  // regional data.
  json f = json::parse(fixture(objects));
  f["regional"]["logs"] = logs;
  return f.dump();
}

class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = CLIEnv::start(logsFixture(), cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
    // Keeps the printed times equal to the fixture's UTC times whatever the zone of the host.
    env->env["TZ"] = "UTC";
  }

  // The log requests the platform received, as "pod container tailLines follow" in sorted order
  // (the streams open in parallel).
  std::vector<std::string> logRequests() {
    auto got = env->platform().httpRequests(kRegional);
    // ASSERT cannot be used in a function that returns a value, so after a failed fetch the loop
    // below runs over an empty list.
    EXPECT_TRUE(got) << got.error().what();
    std::vector<std::string> out;
    for (const auto& r : got.value_or(decltype(got)::value_type{})) {
      if (!r.path.starts_with(kPods) || !r.path.ends_with("/log")) continue;
      // The 4 is the length of "/log": kPods + "cart-7d9f-a1/log" leaves "cart-7d9f-a1".
      std::string pod = r.path.substr(kPods.size(), r.path.size() - kPods.size() - 4);
      auto param = [&](const char* name) {
        auto it = r.params.find(name);
        // A dash marks a parameter that was not sent, which tells "no limit" apart from a number
        // of lines.
        return it == r.params.end() ? std::string("-") : it->second;
      };
      EXPECT_EQ(param("timestamps"), "true");
      out.push_back(pod + " " + param("container") + " " + param("tailLines") + " " +
                    param("follow"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A failed assertion here returns from clear() alone; the calling test goes on and is marked
  // failed.
  void clear() { ASSERT_TRUE(env->platform().clearHTTPRequests(kRegional)); }

  std::unique_ptr<CLIEnv> env;
};

// This is e1 as printed. The time stands twice because the line's own time is followed by the
// event's text, which holds it again.
const char* kEventLine =
    "2024-05-01 10:00:01.000 system[lifecycle] [Normal ] 2024-05-01 10:00:01 UTC TovraService "
    "cart - Deployed: service deployed\n";

// Two pods with one source each and the lifecycle make three streams. Without --tail, more than
// one stream means 100 lines for each pod log. The lifecycle stream is last in the list, so at
// 10:00:01.000 "a second" precedes the event, and at 10:00:02.000 "tie a" precedes "tie b" by the
// order of the pods.
TEST_F(Logs, TwoInstancesAndTheLifecycleMergeByTimeWithTiesToTheEarlierStream) {
  clear();
  auto r = runInProcess(*env, {"logs", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("2024-05-01 10:00:00.000 app[service-7d9f-a1] a first\n"
                               "2024-05-01 10:00:00.250 app[service-7d9f-b2] b first\n"
                               "2024-05-01 10:00:01.000 app[service-7d9f-a1] a second\n") +
                       kEventLine +
                       "2024-05-01 10:00:02.000 app[service-7d9f-a1] tie a\n"
                       "2024-05-01 10:00:02.000 app[service-7d9f-b2] tie b\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(logRequests(), (std::vector<std::string>{"cart-7d9f-a1 user-function 100 -",
                                                     "cart-7d9f-b2 user-function 100 -"}));

  // The hidden place of the same command, with a system source beside the instances.
  clear();
  // With instance and lifecycle off, one source on two pods still makes two streams, so the limit
  // of 100 applies. The status stays 0 because one of the two opens.
  r = runInProcess(*env,
                   {"services", "logs", "cart", "--zirn", "--lifecycle=false", "--instance=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2024-05-01 10:00:00.100 system[zirn-7d9f-a1] sidecar up\n");
  // That pod has no sidecar log.
  EXPECT_TRUE(r.err.starts_with("unable to open the logs of system[zirn-7d9f-b2]: ")) << r.err;
  EXPECT_EQ(logRequests(), (std::vector<std::string>{"cart-7d9f-a1 tovra-sidecar 100 -",
                                                     "cart-7d9f-b2 tovra-sidecar 100 -"}));
}

// The command strips known parts and puts the service in front again: "app[service-7d9f-b2]" loses
// "]", "app[" and "service-", leaving "7d9f-b2", which becomes "cart-7d9f-b2".
TEST_F(Logs, AnInstanceInEachFormSelectsOnePodReadFromItsStart) {
  for (const char* form : {"cart-7d9f-b2", "7d9f-b2", "app[service-7d9f-b2]", "service-7d9f-b2"}) {
    SCOPED_TRACE(form);
    clear();
    auto r = runInProcess(*env, {"logs", "cart", form, "--lifecycle=false"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "2024-05-01 10:00:00.250 app[service-7d9f-b2] b first\n"
              "2024-05-01 10:00:02.000 app[service-7d9f-b2] tie b\n");
    // One pod, one source and no lifecycle make a single stream, the one case where a run without
    // --tail sends no limit.
    EXPECT_EQ(logRequests(), (std::vector<std::string>{"cart-7d9f-b2 user-function - -"}));
  }
}

TEST_F(Logs, TailSetsTheLinesOfEveryStream) {
  struct Case {
    const char* tail;
    const char* sent;
  };
  // A positive tail is sent as given. With -1 no limit is sent, even though these runs have three
  // streams and would get 100 by default.
  for (const Case& c : {Case{"1", "1"}, Case{"-1", "-"}}) {
    SCOPED_TRACE(c.tail);
    clear();
    auto r = runInProcess(*env, {"logs", "cart", "--tail", c.tail});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logRequests(), (std::vector<std::string>{
                                 std::string("cart-7d9f-a1 user-function ") + c.sent + " -",
                                 std::string("cart-7d9f-b2 user-function ") + c.sent + " -"}));
  }
  auto r = runInProcess(*env, {"logs", "cart", "-t", "1", "--lifecycle=false"});
  // The limit counts per stream, not for the merged output: one line from each of two pods gives
  // two lines.
  EXPECT_EQ(r.out,
            "2024-05-01 10:00:02.000 app[service-7d9f-a1] tie a\n"
            "2024-05-01 10:00:02.000 app[service-7d9f-b2] tie b\n");
}

// The refusals come from different stages: the argument check, the lookup of pods, the stream
// count and the parsing of the format. The format is parsed after the streams are opened but
// before a line is read from them, so standard output stays empty there too.
TEST_F(Logs, RefusalsBeforeAnyLogIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"logs", "big", "--http", "--zirn", "--observability"},
       "Error: requests to pull logs exceeds 12, please be more specific about which logs you "
       "want, or specify one of the following instances to pull logs from: 1, 2, 3\n"},
      {{"logs", "cart", "nosuch"},
       "Error: instance nosuch is unknown or not part of service cart. Valid instance names are: "
       "7d9f-a1, 7d9f-b2\n"},
      {{"logs", "nosuch"}, "Error: a service named 'nosuch' was not found\n"},
      {{"logs", "--http"}, "Error: logs other than lifecycle require a service name\n"},
      {{"logs", "cart", "7d9f-a1", "extra"},
       "Error: unexpected argument, logs command takes an optional service name and instance: "
       "extra\n"},
      {{"logs", "cart", "--format", "{{ .message"}, "Error: template: log:1: unclosed action\n"},
  };
  for (const Case& c : cases) {
    // Uses the second argument as the name, so a case needs at least two.
    SCOPED_TRACE(c.args[1]);
    clear();
    auto r = runInProcess(*env, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
  }
  // Four sources on three pods and the lifecycle are thirteen streams; twelve pass.
  auto r = runInProcess(
      *env, {"logs", "big", "--http", "--zirn", "--observability", "--lifecycle=false"});
  // The fixture holds no logs for big, so this run can fail in another way; the check is just that
  // the limit was not the reason.
  EXPECT_EQ(r.err.find("exceeds"), std::string::npos) << r.err;
}

// An explicit --instance counts as changed, which brings the notice; the default value alone would
// not. The merge compares the next entries of different streams, so with one stream the 10:00:01
// event stays ahead of the 09:00:00 one.
TEST_F(Logs, WithoutAServiceOnlyTheLifecycleOfEveryService) {
  auto r = runInProcess(*env, {"logs", "--instance"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One stream: its events in the order of the listing.
  EXPECT_EQ(r.out, "instance flag ignored when no service is provided\n" + std::string(kEventLine) +
                       "2024-05-01 09:00:00.000 system[lifecycle] [Normal ] 2024-05-01 "
                       "09:00:00 UTC TovraService big - Deployed: service deployed\n");
}

TEST_F(Logs, JSONMessagesThroughTheTemplate) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> texts;  // of the five lines
    std::string err;
  };
  const std::string created =
      R"({"severity":"INFO","logger":"com.example.shop.domain.ShoppingCartEntity",)"
      R"("message":"cart created"})";
  // Repeats the default format as the notice quotes it, including the real line break before the
  // exception; it must change together with kDefaultLogFormat.
  const std::string notice =
      "Unable to render JSON using template \"{{ .severity | bold }}{{if .logger}} {{ .logger | "
      "abbr 30 | blue }}{{end}} {{ .message }}{{if .exception}}\n{{ .exception }}{{end}}\": ";
  // By default two messages lack a severity, so the template fails on them and their JSON is shown
  // as it came. The third format needs just the message, so nothing fails. The abbreviated logger
  // fills its 30 characters exactly: "c.e.s." is 6, "domai." is 6 and "ShoppingCartEntity" is 18.
  const Case cases[] = {
      {{},
       {"INFO c.e.s.domai.ShoppingCartEntity cart created", R"({"message":"no severity"})",
        R"({"message":"also none"})", R"({"not json)", "plain text"},
       notice},
      {{"--raw"},
       {created, R"({"message":"no severity"})", R"({"message":"also none"})", R"({"not json)",
        "plain text"},
       ""},
      {{"--format", "{{ .message | red }}!"},
       {"cart created!", "no severity!", "also none!", R"({"not json)", "plain text"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.empty() ? "default" : c.flags[0]);
    std::vector<std::string> args = {"logs", "solo", "--lifecycle=false"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runInProcess(*env, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    // The index doubles as the seconds digit, since the lines of solo are one second apart from
    // 10:00:00; this holds for up to ten lines.
    for (std::size_t i = 0; i < c.texts.size(); ++i)
      want +=
          "2024-05-01 10:00:0" + std::to_string(i) + ".000 app[service-x1] " + c.texts[i] + "\n";
    EXPECT_EQ(r.out, want);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      // Once per run, on a line of its own.
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      // One line break is inside the quoted format and one ends the notice. The second failing
      // message must add nothing.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
  }
}

// A service's messages never drive the terminal: plain, or in the values of a JSON message.
TEST_F(Logs, ControlCharactersOfMessagesAreEscaped) {
  auto r = runInProcess(*env, {"logs", "noisy", "--lifecycle=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Escapes turn into visible text, such as the bell character into \a, while the line break and
  // tab of an exception are kept so that a stack trace stays readable.
  EXPECT_EQ(r.out,
            "2024-05-01 10:00:00.000 app[service-x1] \\x1b[2Jcleared\\a \\u009b\n"
            "2024-05-01 10:00:01.000 app[service-x1] \\x1b[31mERROR a\\u009bb\n"
            "at x\n\tat y\\x1b]0;t\n");
  EXPECT_EQ(r.err, "");

  // Nor does the name of a pod in the label of its lines.
  r = runInProcess(*env, {"logs", "odd", "--lifecycle=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The label is made from the pod's name without "odd-" and then escaped. That covers U+202E too,
  // which reverses the direction of text instead of being a classic control code.
  EXPECT_EQ(r.out, "2024-05-01 10:00:00.000 app[service-x\\x1b]52;c;Zm9v\\a\\u009b\\u202e] hi\n");
}

// Colour follows whether standard output is a terminal, which a test says of its own stream.
TEST_F(Logs, InColourOnlyOnATerminal) {
  Program terminal(*env);
  // Colour needs both the --color flag, on by default, and a terminal, so this setting is what
  // separates the two runs.
  terminal.app.io.stdoutTTY = true;
  cmdline::Command root = createRootCommand(terminal.app);
  auto r = terminal.run(root, {"logs", "solo", "--lifecycle=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\x1b["), std::string::npos) << r.out;

  r = runInProcess(*env, {"logs", "solo", "--lifecycle=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << r.out;
}

// Followed into a full disk: the command ends as it does without --follow. The built program,
// bounded, since the fault is a run that never ends.
TEST_F(Logs, FollowFailsWhenStandardOutputCannotBeWritten) {
  // The last "sh" becomes $0, so the arguments added below arrive as "$@". Writes to /dev/full
  // fail with "no space left on device", and standard error stays free to be checked. If the
  // command hung, timeout would end it with status 124, not the expected 1.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec timeout 60 \"$@\" >/dev/full", "sh"};
  // The log of live stays open, so the end must come from the failed write, which cancels the
  // followed streams.
  for (std::string& a : env->argv({"logs", "live", "-f"})) argv.push_back(std::move(a));
  auto r = testsupport::runProcess(argv, {.env = env->env});
  EXPECT_EQ(r.status, 1);
  // The whole text is compared, so a reader that was cut short by the failed write must not add an
  // error of its own.
  EXPECT_EQ(r.err, "Error: unable to write to standard output: no space left on device\n");
}

// A followed stream that breaks is no success: its error is shown as it ends, the others go
// on to their own ends, and then the command fails. A stream that simply ends says nothing.
TEST_F(Logs, FollowedStreamsThatBreakFailTheCommandOnceAllHaveEnded) {
  // The baseline: both cart logs have ended, so following them finishes without an error.
  auto r = runInProcess(*env, {"logs", "cart", "-f", "--lifecycle=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string a1 = kPods + "cart-7d9f-a1/log";
  struct Case {
    const char* name;
    json rule;
    const char* err;
  };
  // 64 << 10 is 65536 bytes, one more than the longest line accepted. The second case compares
  // just the start of its message, up to the cause.
  const Case cases[] = {
      {"a line without end",
       {{"path", a1}, {"status", 200}, {"body", std::string(64 << 10, 'x')}, {"endless", true}},
       "Error: reading the logs of app[service-7d9f-a1]: line too long: a line of more than 65535 "
       "bytes\n"},
      {"a body cut short",
       {{"path", a1},
        {"status", 200},
        {"chunks", json::array({"2024-05-01T10:00:00Z cut"})},
        {"cut", true}},
       "Error: reading the logs of app[service-7d9f-a1]: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same path, so the previous rule is removed before the next one is set.
    ASSERT_TRUE(env->platform().clearHTTPFailures(kRegional));
    ASSERT_TRUE(env->platform().httpControl(kRegional, "fail", c.rule));
    r = runInProcess(*env, {"logs", "cart", "-f", "--lifecycle=false"});
    EXPECT_EQ(r.status, 1);
    // Searched for instead of compared whole, because followed streams print as they come and
    // their order is not fixed. This is the last line of the healthy pod, so finding it shows that
    // stream was read to its end.
    EXPECT_NE(r.out.find("2024-05-01 10:00:02.000 app[service-7d9f-b2] tie b\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // The broken stream reports itself as it ends; the command's own failure is silent and must
    // not add a second line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(Logs, AStreamThatFailsToOpenIsReportedAndTheOthersShown) {
  // The rule has to outlast one request, since the second run below depends on the same failure.
  ASSERT_TRUE(env->platform().httpControl(
      kRegional, "fail", {{"path", kPods + "cart-7d9f-a1/log"}, {"status", 500}, {"times", 0}}));
  auto r = runInProcess(*env, {"logs", "cart", "--lifecycle=false"});
  // One opened stream is enough for success; the failed one is just a notice.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2024-05-01 10:00:00.250 app[service-7d9f-b2] b first\n"
            "2024-05-01 10:00:02.000 app[service-7d9f-b2] tie b\n");
  EXPECT_TRUE(r.err.starts_with("unable to open the logs of app[service-7d9f-a1]: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  // With no stream left the error is the command's.
  r = runInProcess(*env, {"logs", "cart", "7d9f-a1", "--lifecycle=false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The notice about the stream is printed first, so the error is looked for anywhere in the text.
  EXPECT_TRUE(r.err.find("Error: ") != std::string::npos) << r.err;
}

// Followed in a real terminal: lines and events appear as the platform gets them, in colour
// unless --color=false, until Ctrl+C (which ends the pane's shell too).
TEST_F(Logs, FollowInATerminal) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  testsupport::TmuxPane pane(env->env, env->argv({"logs", "live", "-f"}), 200);
  // Waiting for the first line makes sure the stream is open before another line is added.
  ASSERT_TRUE(pane.shows("2024-05-01 10:00:00.000 app[service-x1] hello")) << pane.screen();
  // Again passed with `ended` false, so that the stream does not finish after this line.
  ASSERT_TRUE(env->platform().httpControl(
      kRegional, "logs",
      log("live-x1", "user-function", json::array({at("10:00:05.000", "more")}), false)));
  EXPECT_TRUE(pane.shows("2024-05-01 10:00:05.000 app[service-x1] more")) << pane.screen();
  ASSERT_TRUE(env->platform().httpControl(
      kRegional, "objects", event("e9", "TovraService", "live", "2024-05-01T10:00:06Z")));
  EXPECT_TRUE(
      pane.shows("2024-05-01 10:00:06.000 system[lifecycle] [Normal ] 2024-05-01 "
                 "10:00:06 UTC TovraService live - Deployed: service deployed"))
      << pane.screen();
  EXPECT_NE(pane.screenWithEscapes().find("\x1b["), std::string::npos);
  pane.keys("C-c");
  // The pod log and the lifecycle are two streams, hence 100. A single request shows that the
  // later line came over the stream already open, not by asking again.
  EXPECT_EQ(logRequests(), (std::vector<std::string>{"live-x1 user-function 100 true"}));

  // Without -f the command ends by itself, so the exit mark can be awaited before the screen is
  // read.
  testsupport::TmuxPane plain(env->env, env->argv({"logs", "solo", "--color=false"}), 200);
  ASSERT_TRUE(plain.shows("[exit 0]")) << plain.screen();
  EXPECT_TRUE(plain.screen().find("INFO c.e.s.domai.ShoppingCartEntity cart created") !=
              std::string::npos)
      << plain.screen();
  // The pane is a real terminal, so the missing colour is due to the flag alone.
  EXPECT_EQ(plain.screenWithEscapes().find("\x1b["), std::string::npos)
      << plain.screenWithEscapes();
}

}  // namespace
}  // namespace tovra::cmd
