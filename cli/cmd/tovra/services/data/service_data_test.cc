// The data export, import and task commands through the built program against the test
// platform's data management.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/support/missing_part.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using namespace servicetest;

// Runs the data commands in process against a platform started for the test, then checks the exit
// status, the text on both streams and the requests that platform recorded. The ServiceData
// fixture starts it from dataFixture(), which seeds stored tasks and the progress reports a watch
// will receive. The ServiceDataReplies tests start their own platform with replies the usual one
// would not give. Drawn progress is compared character by character with what line() builds, so a
// change in the commands' layout has to be matched there. The import confirmation also runs in a
// tmux terminal, since it reads keys.
const std::string kTask = "projects/p1/services/cart/data-tasks/";
// The task ids have the form of a UUID because get-task and cancel-task refuse other words before
// they send anything.
const std::string kSeeded = "11111111-2222-4333-8444-555555555555";
// Stored as a complete task of the service "other", but scripted to fail when watched under cart.
// The two resource names differ, so the entries do not clash.
const std::string kFailing = "22222222-2222-4333-8444-555555555555";
// Has a watch script but no stored task. The script stops while the task is still running.
const std::string kCut = "33333333-2222-4333-8444-555555555555";

// Builds one progress report in the JSON form of the API. The total is fixed at 2, so lines drawn
// from scripted reports read "of 2", while the export that the platform runs by itself reads "of
// 1".
json progress(const char* status, int percent, int number, const char* name,
              const char* lastError = "") {
  return {{"currentStatus", status},     {"estimatePercentComplete", percent},
          {"currentTaskNumber", number}, {"totalTasks", 2},
          {"currentTaskName", name},     {"lastError", lastError}};
}

// Extends the ordinary one-service fixture with data management. The result is text, and the host
// placeholder is still unexpanded in it.
std::string dataFixture() {
  json f =
      json::parse(fixture(json::array({service("cart", hoursAgo(3), "r/cart:1", "Ready", 1)})));
  for (json& region : f["management"]["regions"]) region["apiHost"] = "${platform.grpc}";
  // One task belongs to cart and one to another service, so a listing of the project finds two and
  // a listing of cart finds one. Watch scripts are keyed by the full resource name, and their
  // reports are listed in the order the watch is expected to draw them.
  f["dataManagement"] = {
      {"tasks",
       {{{"name", kTask + kSeeded},
         {"principal", "users/u1"},
         {"progress", progress("TASK_STATUS_RUNNING", 50, 1, "export value entities")}},
        {{"name", "projects/p1/services/other/data-tasks/" + kFailing},
         {"progress", progress("TASK_STATUS_COMPLETE", 100, 2, "export value entities")}}}},
      {"watchScripts",
       {{kTask + kSeeded,
         {progress("TASK_STATUS_RUNNING", 0, 1, "export events"),
          progress("TASK_STATUS_BACKOFF", 10, 1, "export events", "bucket unavailable"),
          progress("TASK_STATUS_RUNNING", 50, 2, "export snapshots"),
          progress("TASK_STATUS_COMPLETE", 100, 2, "export snapshots")}},
        {kTask + kFailing,
         {progress("TASK_STATUS_RUNNING", 0, 1, "import events"),
          progress("TASK_STATUS_ERROR", 0, 1, "import events", "no such object")}},
        {kTask + kCut, {progress("TASK_STATUS_RUNNING", 0, 1, "import events")}}}}};
  return f.dump();
}

// One drawn progress line: carriage return, spinner, status, percentage, counts, name.
std::string line(char spin, const char* status, int percent, int number, int total,
                 const std::string& name) {
  // The line starts with a carriage return and has no newline, so each report overwrites the one
  // before. Padding the name to 50 columns wipes what a longer name left behind: "export events"
  // has 13 characters and gets 37 spaces. The status is right-aligned in 9 columns, which is
  // exactly the length of CANCELLED.
  return fmt::format("\r {} {:>9} {:>3}% complete, operation {} of {}: {:<50}", spin, status,
                     percent, number, total, name);
}

// Each test gets a platform of its own, so the recorded requests start empty and a task cancelled
// in one test is not cancelled in the next.
class ServiceData : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test dereferences an env that
  // was not set.
  void SetUp() override {
    auto started = CLIEnv::start(dataFixture(), cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }
  // Takes the bare method name, such as "Export", and returns the recorded requests as JSON,
  // oldest first.
  std::vector<json> sent(const char* method) {
    return env->sent(std::string("/tovra.datamanagement.v1alpha.DataManagement/") + method);
  }
  std::unique_ptr<CLIEnv> env;
};

// Compares whole requests, so a field sent without being asked for fails the test just as a
// missing one does.
TEST_F(ServiceData, ExportToEitherStoreSendsTheRequestAndAsyncReturnsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    json request;
  };
  // Options left out on the command line stay out of the request: the first case names no
  // compression, the second no format. The key names inside the secrets are the exception, being
  // filled in with defaults such as "key.json". The snapshot flag is turned round on its way, so
  // include=false becomes excludeSnapshots true.
  const Case cases[] = {
      {"gcs",
       {"--gcs-secret", "gcp", "--gcs-bucket", "b", "--gcs-object-prefix", "my-export/",
        "--include-value-entities", "--format", "json"},
       {{"parent", "projects/p1/services/cart"},
        {"store",
         {{"format", "EXPORT_FORMAT_JSON"},
          {"google",
           {{"keyJsonSecret", "gcp"},
            {"keyJsonKey", "key.json"},
            {"bucket", "b"},
            {"objectNamePrefix", "my-export/"}}}}},
        {"valueEntities", {{"include", true}}}}},
      {"s3",
       {"--s3-secret", "aws", "--s3-bucket", "b3", "--s3-region", "eu-west-1", "--compression",
        "none", "--include-event-sourced-entity-snapshots=false", "--event-sourced-entity-type",
        "Cart", "--event-sourced-entity-type", "Order", "--include-value-entities"},
       {{"parent", "projects/p1/services/cart"},
        {"store",
         {{"compression", "EXPORT_COMPRESSION_NONE"},
          {"s3",
           {{"credentialsSecret", "aws"},
            {"accessKeyIdKey", "access-key-id"},
            {"secretAccessKeyKey", "secret-access-key"},
            {"bucket", "b3"},
            {"region", "eu-west-1"}}}}},
        {"eventSourceEntities",
         {{"include", true},
          {"excludeSnapshots", true},
          {"includeEntityTypes", {"Cart", "Order"}}}},
        {"valueEntities", {{"include", true}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"services", "data", "export", "cart", "--async"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The cases share one platform, so the new request is counted from what was there before this
    // run.
    auto before = sent("Export").size();
    auto r = runInProcess(*env, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("Exported started: 6d1f0c3e-0000-4000-8000-")) << r.err;
    // A followed export would end its drawn progress with a second newline, so a single one shows
    // that nothing was drawn.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    auto got = sent("Export");
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back(), c.request);
  }
  // Checked after both cases: with --async no watch is opened at all.
  EXPECT_TRUE(sent("WatchTask").empty());
}

TEST_F(ServiceData, ExportFollowsItsTaskToTheEnd) {
  auto r = runInProcess(*env, {"services", "data", "export", "cart", "--gcs-secret", "g",
                               "--gcs-bucket", "b", "--include-value-entities"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The id differs from run to run, so it is cut out of the first line: the 36 characters of a
  // UUID after the first ": ".
  auto id = r.err.substr(r.err.find(": ") + 2, 36);
  // The spinner moves on by one with each report, and the first report comes before any operation
  // has begun, hence operation 0 and an empty name. The closing newline is written once, after the
  // last report.
  EXPECT_EQ(r.err, "Exported started: " + id + "\n" + line('|', "PENDING", 0, 0, 1, "") +
                       line('/', "RUNNING", 0, 1, 1, "export value entities") +
                       line('-', "COMPLETE", 100, 1, 1, "export value entities") + "\n");
  // Both the announcement and the progress go to standard error, which leaves standard output
  // empty.
  EXPECT_EQ(r.out, "");
}

// Each case breaks a single rule and is otherwise complete, so the message can come only from the
// rule under test.
TEST_F(ServiceData, OperationFlagsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  const std::vector<std::string> gcs = {"--gcs-secret", "g", "--gcs-bucket", "b"};
  // Puts a valid GCS store in front of the given flags, for the cases where the store is not what
  // is wrong.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), gcs.begin(), gcs.end());
    return more;
  };
  // In the last case an entity type is named but no kind of entity is included. The type only
  // narrows a choice and does not make one.
  const Case cases[] = {
      {with({"--format", "xml", "--include-value-entities"}),
       "export format must be either json or protobuf, but was: xml"},
      {with({"--compression", "zip", "--include-value-entities"}),
       "export compression must be either gzip or none, but was: zip"},
      {{"--gcs-secret", "g", "--include-value-entities"},
       "--gcs-bucket is required when exporting to GCS"},
      {{"--s3-secret", "s", "--include-value-entities"},
       "--s3-bucket is required when exporting to S3"},
      {{"--include-value-entities"}, "either --gcs-secret or --s3-secret is required"},
      {with({"--s3-secret", "s", "--s3-bucket", "b", "--include-value-entities"}),
       "only one of --gcs-secret or --s3-secret is permitted"},
      {with({"--event-sourced-entity-type", "Cart"}),
       "at least one off event sourced entities or value entities must be exported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"services", "data", "export", "cart"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    // The newline is part of the comparison, so the first line has to match in full, while
    // whatever follows it is left open.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err + "\n")) << r.err;
  }
  // The same rule holds for import: naming an object file does not by itself include value
  // entities.
  auto r = runInProcess(*env, {"services", "data", "import", "cart", "--gcs-secret", "g",
                               "--gcs-bucket", "b", "--value-entity-object", "o"});
  EXPECT_TRUE(r.err.starts_with(
      "Error: at least one off event sourced entities or value entities must be imported\n"))
      << r.err;
  EXPECT_TRUE(sent("Export").empty());
  EXPECT_TRUE(sent("Import").empty());
}

// Three scripts give the three ways a watch can end: completed, failed, and cut off with the task
// still running.
TEST_F(ServiceData, WatchDrawsEachStepAndFailsOnAnErrorOrAnEarlyEnd) {
  auto r = runInProcess(*env, {"services", "data", "watch-task", "cart", kSeeded});
  EXPECT_EQ(r.status, 0) << r.err;
  // An error reported during a backoff does not end the watch. It is printed on a line of its own,
  // and the leading newline is needed because the drawn line before it has none. Drawing then
  // resumes with the next spinner character.
  EXPECT_EQ(r.err, line('|', "RUNNING", 0, 1, 2, "export events") +
                       line('/', "BACKOFF", 10, 1, 2, "export events") +
                       "\nLast error: bucket unavailable\n" +
                       line('-', "RUNNING", 50, 2, 2, "export snapshots") +
                       line('\\', "COMPLETE", 100, 2, 2, "export snapshots") + "\n");

  r = runInProcess(*env, {"services", "data", "watch-task", "cart", kFailing});
  EXPECT_EQ(r.status, 1);
  // The error shows up twice, first as the report's last error and then as the reason the command
  // failed.
  EXPECT_EQ(r.err, line('|', "RUNNING", 0, 1, 2, "import events") +
                       line('/', "ERROR", 0, 1, 2, "import events") +
                       "\nLast error: no such object\n\nError: task '" + kFailing +
                       "' failed: no such object\n");

  // The stream closes after a RUNNING report. That must count as a failure, or a lost connection
  // would look like a finished task.
  r = runInProcess(*env, {"services", "data", "watch-task", "cart", kCut});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with("Error: the progress of task '" + kCut + "' ended before the task did\n"))
      << r.err;
  // The user types only the id, and the command has to put the project and service in front of it.
  for (const json& w : sent("WatchTask"))
    EXPECT_TRUE(w["name"].get<std::string>().starts_with(kTask));
}

TEST_F(ServiceData, ListGetAndCancelTasks) {
  auto r = runInProcess(*env, {"services", "data", "list-tasks", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).size(), 2u) << r.out;
  r = runInProcess(*env, {"services", "data", "list-tasks", "cart", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(json::parse(r.out).size(), 1u) << r.out;
  EXPECT_EQ(json::parse(r.out)[0]["name"], kTask + kSeeded);
  // Without a service the parent is the project, and with one it is that service. The order
  // matches the two runs above.
  EXPECT_EQ(sent("ListTasks"), (std::vector<json>{{{"parent", "projects/p1"}},
                                                  {{"parent", "projects/p1/services/cart"}}}));

  r = runInProcess(*env, {"services", "data", "get-task", "cart", kSeeded, "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["progress"]["currentStatus"], "TASK_STATUS_RUNNING");

  r = runInProcess(*env, {"services", "data", "cancel-task", "cart", kSeeded});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Task cancelled.\n");
  // Reads the task again, to show that the cancellation reached the platform and was not merely
  // printed.
  r = runInProcess(*env, {"services", "data", "get-task", "cart", kSeeded, "-o", "json"});
  EXPECT_EQ(json::parse(r.out)["progress"]["currentStatus"], "TASK_STATUS_CANCELLED");

  // Words that would change the resource a call names are refused.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Joined to the task prefix, "../../x" would lead to projects/p1/services/x once the dots were
  // resolved. For the list-tasks cases only the "Error: " prefix is compared, so their wording is
  // free to change.
  const Case refused[] = {
      {{"get-task", "cart", "../../x"}, "Error: invalid task id '../../x': expected a UUID\n"},
      {{"cancel-task", "cart", kSeeded + "/x"},
       "Error: invalid task id '" + kSeeded + "/x': expected a UUID\n"},
      {{"list-tasks", "a/b"}, "Error: "},
      {{"list-tasks", "a", "b"}, "Error: "},
  };
  for (const Case& c : refused) {
    std::vector<std::string> args = {"services", "data"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // These are the counts of the accepted runs above, so none of the refused ones got as far as a
  // call.
  EXPECT_EQ(sent("GetTask").size(), 2u);
  EXPECT_EQ(sent("CancelTask").size(), 1u);
  EXPECT_EQ(sent("ListTasks").size(), 2u);
}

// A platform whose replies name tasks in a shorter form than usual, and report a status of a
// newer kind (shown as its number): the name is shown whole,
// and a task cancelled under the watch fails the command with the error it reported last.
TEST(ServiceDataReplies, AShortTaskNameIsShownWholeAndACancelledTaskFails) {
  json f =
      json::parse(fixture(json::array({service("cart", hoursAgo(3), "r/cart:1", "Ready", 1)})));
  for (json& region : f["management"]["regions"]) region["apiHost"] = "${platform.grpc}";
  const std::string p = "/tovra.datamanagement.v1alpha.DataManagement/";
  // A fixed reply takes the place of the platform's own Export, with a name that lacks the usual
  // project and service parts.
  f["methods"][p + "Export"] = {{"response", {{"name", "tasks/7"}}}};
  json unknown = progress("TASK_STATUS_RUNNING", 0, 1, "export events");
  unknown["currentStatus"] = 9;  // a status of a newer platform
  // The cancelled report has an empty error of its own, so "quota exceeded" in the final message
  // has to be remembered from the report before it.
  f["methods"][p + "WatchTask"] = {
      {"responses",
       {unknown, progress("TASK_STATUS_BACKOFF", 0, 1, "export events", "quota exceeded"),
        progress("TASK_STATUS_CANCELLED", 0, 1, "export events")}}};
  auto env = CLIEnv::start(f.dump(), cliOptions());
  ASSERT_TRUE(env) << env.error().what();
  auto r = runInProcess(**env, {"services", "data", "export", "cart", "--gcs-secret", "g",
                                "--gcs-bucket", "b", "--include-value-entities"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Exported started: tasks/7\n" + line('|', "9", 0, 1, 2, "export events") +
                       line('/', "BACKOFF", 0, 1, 2, "export events") +
                       "\nLast error: quota exceeded\n" +
                       line('-', "CANCELLED", 0, 1, 2, "export events") +
                       "\nError: task 'tasks/7' was cancelled: quota exceeded\n");
  // The watch must ask for the name exactly as the server gave it, without adding the project and
  // service prefix.
  EXPECT_EQ((*env)->sent(p + "WatchTask"), (std::vector<json>{{{"name", "tasks/7"}}}));
}

// What the server names and reports is text from outside: it is shown escaped, so that it
// can neither drive the terminal nor forge a line.
TEST(ServiceDataReplies, TheTaskNameAndErrorCannotDriveTheTerminal) {
  json f =
      json::parse(fixture(json::array({service("cart", hoursAgo(3), "r/cart:1", "Ready", 1)})));
  for (json& region : f["management"]["regions"]) region["apiHost"] = "${platform.grpc}";
  // The name and the error carry escape sequences that set a title, clear the screen and change
  // colour, along with a bell, a newline and a carriage return.
  f["methods"]["/tovra.datamanagement.v1alpha.DataManagement/WatchTask"] = {
      {"responses",
       {progress("TASK_STATUS_RUNNING", 0, 1, "\x1b]0;PWNED\x07\x1b[2J\x1b[31m"),
        progress("TASK_STATUS_ERROR", 0, 1, "x\nforged line", "gone\x1b[2J\r")}}};
  auto env = CLIEnv::start(f.dump(), cliOptions());
  ASSERT_TRUE(env) << env.error().what();
  auto r = runInProcess(**env, {"services", "data", "watch-task", "cart", kSeeded});
  EXPECT_EQ(r.status, 1);
  // Control characters come out as visible text, ESC as the four characters \x1b. Padding is
  // counted after escaping: the first name is 29 characters long when escaped and gets 21 spaces.
  // The error is escaped in both places where it appears.
  EXPECT_EQ(r.err, line('|', "RUNNING", 0, 1, 2, "\\x1b]0;PWNED\\a\\x1b[2J\\x1b[31m") +
                       line('/', "ERROR", 0, 1, 2, "x\\nforged line") +
                       "\nLast error: gone\\x1b[2J\\r\n\nError: task '" + kSeeded +
                       "' failed: gone\\x1b[2J\\r\n");
}

// The typed confirmation in a real terminal: Ctrl+C abandons it and fails the command, the
// service's name accepts.
TEST_F(ServiceData, ImportAsksForTheServiceName) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  std::vector<std::string> args = {"services",
                                   "data",
                                   "import",
                                   "cart",
                                   "--async",
                                   "--s3-secret",
                                   "aws",
                                   "--s3-bucket",
                                   "b",
                                   "--truncate",
                                   "--include-value-entities",
                                   "--value-entity-object",
                                   "carts.json"};
  {
    // The inner block ends this pane before the same command is started again below.
    testsupport::TmuxPane pane(env->env, env->argv(args), 160);
    ASSERT_TRUE(
        pane.shows("You are about to import data into the service cart.\n"
                   "The import process only does minimal data validation. If there is a "
                   "problem with the data, the services data may end up corrupted.\n"
                   "EXISTING DATA IN THE SERVICE WILL BE DELETED.\n"
                   "THIS OPERATION CANNOT BE UNDONE.\n"
                   "Are you sure you want to continue?"))
        << pane.screen();
    ASSERT_TRUE(pane.shows("Type the name of the service to confirm")) << pane.screen();
    pane.keys("C-c");
    EXPECT_TRUE(pane.shows("Prompt failed: interrupted\n[exit 1]")) << pane.screen();
    // An interrupt is reported as a failed prompt, not as an answer that declined the import.
    EXPECT_EQ(pane.screen().find("Import operation aborted."), std::string::npos) << pane.screen();
  }
  EXPECT_TRUE(sent("Import").empty());
  // So does the end of the input.
  auto r = runInProcess(*env, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Prompt failed: end of input\n")) << r.out;
  EXPECT_EQ(r.err.find("Import operation aborted."), std::string::npos) << r.err;
  EXPECT_TRUE(sent("Import").empty());

  testsupport::TmuxPane pane(env->env, env->argv(args), 160);
  ASSERT_TRUE(pane.shows("Type the name of the service to confirm")) << pane.screen();
  // Keys are sent one by one, separated by spaces, so this types "cart" and presses Enter.
  pane.keys("c a r t Enter");
  EXPECT_TRUE(pane.shows("Import started: 6d1f0c3e-0000-4000-8000-")) << pane.screen();
  EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  // One request after three runs: only the confirmed run sent anything. The region was not given
  // and is left out, and truncate is set on the value entities, the only kind included.
  EXPECT_EQ(sent("Import"),
            (std::vector<json>{
                {{"parent", "projects/p1/services/cart"},
                 {"store",
                  {{"s3",
                    {{"credentialsSecret", "aws"},
                     {"accessKeyIdKey", "access-key-id"},
                     {"secretAccessKeyKey", "secret-access-key"},
                     {"bucket", "b"}}}}},
                 {"valueEntities",
                  {{"include", true}, {"entityFiles", {"carts.json"}}, {"truncate", true}}}}}));
}

}  // namespace
}  // namespace tovra::cmd
