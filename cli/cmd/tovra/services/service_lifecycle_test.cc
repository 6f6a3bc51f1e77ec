// The life-state commands of services through the built program against the
// test platform: soft and hard delete, restore, pause, resume and restart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"
#include "tests/support/missing_part.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using namespace servicetest;

// These paths are joined with a verb and a name to match the "METHOD path" lines that sent()
// returns, so they must equal the request paths exactly, down to the namespace p1.
const std::string kServices = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices";
const std::string kRoutes = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraroutes";
const std::string kSets = "/apis/apps/v1/namespaces/p1/replicasets";

// Only the label ties the set to its service; the set's own name is free.
json replicaSet(const std::string& name, const std::string& service) {
  json rs = object("apps/v1", "ReplicaSet", name);
  rs["metadata"]["labels"] = {{"tovra.io/service", service}};
  return rs;
}

// Takes its argument by value and returns the changed copy, so it can be wrapped round another
// builder inside a list of objects.
json paused(json s) {
  s["spec"]["paused"] = true;
  return s;
}

// SetUp hands over the objects again before each test, so a test may delete or change them without
// putting them back.
class ServicesLifecycle : public RegionalTest {
 protected:
  void SetUp() override {
    // "idle" has a route and a replica set of its own. A command on "cart" that ignored the owner
    // would show up as an extra DELETE in the request lists below.
    json objects = {
        service("cart", hoursAgo(3), "registry.example/cart:2.1", "Ready", 2),
        paused(service("idle", hoursAgo(3), "registry.example/idle:1", "Ready", 0)),
        softDeleted(service("gone", hoursAgo(30), "registry.example/gone:1", "Ready", 0)),
        route("cart-route", "cart", "cart.example.com"),
        route("other-route", "idle", "idle.example.com"),
        replicaSet("cart-1", "cart"),
        replicaSet("cart-2", "cart"),
        replicaSet("idle-1", "idle"),
    };
    start(fixture(objects));
  }

  // Reads the state back through the program itself, with --include-deleted so that a soft-deleted
  // service is still found. Returns the spec, or null when no service has the name, which is how
  // the tests tell a removed service from a kept one. The listing is itself a request, so compare
  // sent() before calling this.
  json stored(const std::string& name) {
    auto r = runInProcess(*env, {"services", "list", "--include-deleted", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const json& s : json::parse(r.out))
      if (s["metadata"]["name"] == name) return s["spec"];
    return nullptr;
  }
};

TEST_F(ServicesLifecycle, SoftDeleteMarksTheServiceAndRestoreTakesTheMarkAway) {
  clear();
  auto r = runInProcess(*env, {"services", "delete", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "The service 'cart' has successfully been deleted.\n"
            "The service's data will be retained for 2 weeks.\n"
            "Use tovra service restore to restore it before then.\n");
  // A soft delete reads the service and writes it back with the mark. No DELETE is sent, so the
  // resource stays in place for a later restore.
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET " + kServices + "/cart", "PUT " + kServices + "/cart"}));
  json body = lastBody();
  // Both checks are needed: a key holding an explicit null passes contains() and yet marks
  // nothing.
  ASSERT_TRUE(body["spec"].contains("softDeleted")) << body.dump();
  EXPECT_FALSE(body["spec"]["softDeleted"].is_null());

  // Deleting again is allowed and restarts the retention period.
  r = runInProcess(*env, {"services", "delete", "gone"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "gone" starts with this very time as its mark, so a different value shows that the mark was
  // written anew.
  EXPECT_NE(lastBody()["spec"]["softDeleted"], "2030-01-01T00:00:00Z");

  r = runInProcess(*env, {"services", "restore", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "The service 'cart' was restored\n");
  // The key itself must be gone from the spec, not just emptied.
  EXPECT_FALSE(stored("cart").contains("softDeleted"));

  r = runInProcess(*env, {"services", "restore", "cart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot restore service 'cart' because it is not deleted\n");
}

TEST_F(ServicesLifecycle, HardDeleteWithForceAndWithTheRoutes) {
  clear();
  auto r =
      runInProcess(*env, {"services", "delete", "cart", "--hard", "--force", "--delete-routes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "The service 'cart' has successfully been deleted.\n");
  // The order is part of the contract: the service is looked up first, then its routes are found
  // and deleted, and the service goes last, so no route is left pointing at a service already
  // removed. "other-route" belongs to "idle" and must not appear.
  auto got = sent();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "GET " + kServices + "/cart");
  EXPECT_EQ(got[1], "GET " + kRoutes);
  EXPECT_EQ(got[2], "DELETE " + kRoutes + "/cart-route");
  EXPECT_EQ(got[3], "DELETE " + kServices + "/cart");

  // A name without a service fails before anything changes.
  clear();
  r = runInProcess(*env, {"services", "delete", "nosuch", "--hard", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kServices + "/nosuch"}));
}

// A refusal that the program can know before it deletes anything leaves every route.
TEST_F(ServicesLifecycle, ARefusedDeleteKeepsEveryRoute) {
  // The name sorts after "cart-route". A program that checked each route just before deleting it
  // would already have removed "cart-route" when it met this one; the expected requests hold no
  // DELETE, so the check must cover the routes before the first is deleted.
  json local = route("zlocal-route", "cart", "local.example.com");
  local["spec"]["resourceSync"] = {{"mode", "regional"}};
  // A service the platform holds but that the soft delete's checks refuse.
  json odd = service("odd", hoursAgo(3), "registry.example/odd:1", "Ready", 1);
  odd["spec"]["jwt"]["keys"] = {
      {{"keyId", "k"}, {"algorithm", "HS256"}, {"secret", {{"name", "1key"}}}}};
  for (const json& o : {local, odd, route("odd-route", "odd", "odd.example.com")})
    ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "objects", o));
  // `err` is compared as a prefix, `sent` as the complete list. For "odd" the list ends after the
  // first GET: the spec is refused before its routes are even read.
  struct Case {
    std::string service, err;
    std::vector<std::string> sent;
  } cases[] = {
      {"cart",
       "Error: this is an existing regional resource",
       {"GET " + kServices + "/cart", "GET " + kRoutes}},
      {"odd",
       "Error: error updating Tovra service odd: spec.jwt.keys[0].secret.name: Invalid value: "
       "\"1key\"",
       {"GET " + kServices + "/odd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    clear();
    auto r = runInProcess(*env, {"services", "delete", c.service, "--delete-routes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(sent(), c.sent);
  }
}

// The rows form a sequence, not independent cases: the second pause fails only because the first
// one worked, and likewise for resume. "idle" is paused from the start, so its first resume
// succeeds. Keep the order when adding rows.
TEST_F(ServicesLifecycle, PauseAndResumeWithTheirRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"pause", "cart"}, 0, "The service 'cart' was paused\n"},
      {{"pause", "cart"}, 1, "Error: service already paused\n"},
      {{"resume", "cart"}, 0, "The service 'cart' was resumed\n"},
      {{"resume", "cart"}, 1, "Error: cannot resume service 'cart' because it is not paused\n"},
      {{"resume", "idle"}, 0, "The service 'idle' was resumed\n"},
      {{"pause", "gone"}, 1, "Error: service 'gone' is deleted\n"},
      {{"resume", "nosuch"}, 1, "Error: unable to find service named 'nosuch'\n"},
  };
  for (const Case& c : cases) {
    // The rows leave out the leading "services", so args[1] is the verb and args[2] the service's
    // name.
    std::vector<std::string> args = {"services"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[1] + " " + args[2]);
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // value() counts a missing key and an explicit false alike as not paused. It throws on null, so
  // a service that vanished fails the test too.
  EXPECT_FALSE(stored("cart").value("paused", false));
  EXPECT_FALSE(stored("idle").value("paused", false));
}

TEST_F(ServicesLifecycle, RestartDeletesTheReplicaSetsOfTheService) {
  clear();
  auto r = runInProcess(*env, {"services", "restart", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One line is printed for each replica set deleted, hence the same line twice for "cart-1" and
  // "cart-2".
  EXPECT_EQ(r.out, "redeploy for service: cart\nredeploy for service: cart\n");
  auto got = sent();
  // One request comes before the listing, then one DELETE for each set of "cart". A fifth would
  // mean that "idle-1" was taken as well.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "GET " + kSets);
  EXPECT_EQ(got[2], "DELETE " + kSets + "/cart-1");
  EXPECT_EQ(got[3], "DELETE " + kSets + "/cart-2");

  // The first run removed both sets and nothing on the test platform makes new ones, so this run
  // finds none. That is a notice on standard output with status 0.
  r = runInProcess(*env, {"services", "restart", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "There is nothing to redeploy for service: cart\nAre you sure this name is correct?\n");

  // A mistyped name is an error, not a notice.
  r = runInProcess(*env, {"services", "restart", "crat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

// A change whose answer never ends is refused at the reply's limit as the bytes arrive.
TEST_F(ServicesLifecycle, AnswersWithoutEndToAChangeAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
  } cases[] = {
      {{"services", "pause", "cart"}, "PUT", kServices + "/cart"},
      {{"services", "restart", "cart"}, "DELETE", kSets + "/cart-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Drops the rule of the previous case, so that only the one set next is in force.
    ASSERT_TRUE(env->platform().clearHTTPFailures(tests::platform::kRegional));
    // The status is 200, so only the size can make the command fail. 64 << 10 is 65536 spaces, and
    // 1024 such pieces make up the 64 MiB of the limit.
    ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "fail",
                                            {{"method", c.method},
                                             {"path", c.path},
                                             {"status", 200},
                                             {"body", std::string(64 << 10, ' ')},
                                             {"endless", true}}));
    // 64 MiB over TLS can take longer than the default timeout on a loaded machine, under the
    // sanitizers: the limit, not the clock, must end the command.
    auto args = c.args;
    args.insert(args.end(), {"--timeout", "10m"});
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    // The match begins at the end of the quoted URL, so the test need not know the host and port
    // before the path.
    EXPECT_NE(r.err.find(c.path + "\": the response is larger than 64 MiB\n"), std::string::npos)
        << r.err;
  }
  ASSERT_TRUE(env->platform().clearHTTPFailures(tests::platform::kRegional));
}

// The typed confirmation of a hard delete in a real terminal: a wrong name is
// asked again, the right one deletes, and Ctrl-C leaves the service alone.
TEST_F(ServicesLifecycle, HardDeleteAsksForTheNameInATerminal) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  const std::string question =
      "Are you sure you want to permanently delete the service \"cart\"?\nThis action CANNOT be "
      "reversed and will delete all data stored by the service.\nPlease type the name of the "
      "service to confirm.";
  {
    clear();
    // The enclosing block ends this pane before the second one opens further down.
    testsupport::TmuxPane pane(env->env, env->argv({"services", "delete", "cart", "--hard"}));
    ASSERT_TRUE(pane.shows(question)) << pane.screen();
    EXPECT_TRUE(sent().empty()) << "asked before any region is visited";
    // Keys are given one by one, separated by spaces: this types "car" and then Enter.
    pane.keys("c a r Enter");
    ASSERT_TRUE(pane.shows("invalid name entered")) << pane.screen();
    EXPECT_TRUE(sent().empty());
    // The same process asks again, so the right name needs no new start of the command.
    pane.keys("c a r t Enter");
    EXPECT_TRUE(pane.shows("The service 'cart' has successfully been deleted.\n[exit 0]"))
        << pane.screen();
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kServices + "/cart",
                                                "DELETE " + kServices + "/cart"}));
  }
  clear();
  testsupport::TmuxPane pane(env->env, env->argv({"services", "delete", "idle", "--hard"}));
  ASSERT_TRUE(pane.shows("Please type the name of the service to confirm.")) << pane.screen();
  // Interrupts in the middle of the name. The command must end by itself with status 1 and without
  // a request.
  pane.keys("i d C-c");
  EXPECT_TRUE(pane.shows("[exit 1]")) << pane.screen();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(stored("idle").is_null());
}

// Without a terminal the name is not asked at all, whatever the input holds (`yes |` holds the
// name without end), and a closed input says so: nothing is sent either way.
TEST_F(ServicesLifecycle, HardDeleteAsksOnlyATerminal) {
  // Whole lines of 5 bytes are added until 1 MiB is reached, which gives 1048580 bytes. That is
  // far more than a pipe usually buffers, so the command has to finish without waiting for the
  // input to end.
  std::string endless;
  while (endless.size() < (1 << 20)) endless += "cart\n";
  std::vector<std::string> hardDelete = env->argv({"services", "delete", "cart", "--hard"});
  // With `sh -c`, the first argument after the script becomes $0 and the rest $@. The shell closes
  // its standard input and then replaces itself with the program, which so starts with descriptor
  // 0 closed.
  std::vector<std::string> closed = {"sh", "-c", "exec 0<&-; exec \"$0\" \"$@\""};
  closed.insert(closed.end(), hardDelete.begin(), hardDelete.end());
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string input;
    std::string reason;
  } cases[] = {
      {"the name on a pipe", hardDelete, "cart\n", "input is not a terminal"},
      {"the name without end", hardDelete, endless, "input is not a terminal"},
      {"a closed input", closed, "", "input is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    // Runs a process of its own, because the state of its standard input is what is being tested.
    auto r = testsupport::runProcess(c.argv, {.env = env->env, .input = c.input});
    EXPECT_EQ(r.status, 1);
    // The line that asks to type the name is absent between the warning and the failure. Both go
    // to standard output, so standard error stays empty.
    EXPECT_TRUE(r.out.ends_with(
        "will delete all data stored by the service.\nPrompt failed: " + c.reason + "\n"))
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sent().empty());
  }
  EXPECT_FALSE(stored("cart").is_null());
}

}  // namespace
}  // namespace tovra::cmd
