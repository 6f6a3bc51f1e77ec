// The components and views commands through the built program against the
// test platform's back office of the sample shopping-cart service, reached
// through the region's back-office proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using namespace servicetest;

// Runs component and view command lines against a test platform and compares the exit status, both
// output streams and the requests the platform recorded. The Components tests share one
// environment for the whole suite, so a test that changes it must put it back, and a test reads
// the newest recorded request right after the command that caused it. The Views tests start a
// fresh environment each. Commands mostly run inside the test process; a child process is used
// where the time zone matters, or where the test must answer a prompt only after seeing the output
// before it.
const std::string kCarts = "sample.cart.ShoppingCartService";
// Method names are appended to this prefix, which ends in a slash. DropView belongs to a different
// back-office service, so its test spells out the full path.
const std::string kBackoffice = "/tovra.backoffice.component.ComponentBackofficeService/";

class Components : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without services of its own the back office serves the sample service.
    json f = json::parse(fixture(json::array()));
    f["backoffice"] = json::object();
    auto started = CLIEnv::start(f.dump(), cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    // The suite's static pointer takes ownership here, and TearDownTestSuite deletes it. A failed
    // start returns at the assertion above and leaves the pointer null.
    env_ = started->release();
    // Local times in the output depend on the zone, and the expected timer values are written for
    // UTC.
    env_->env["TZ"] = "UTC";
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // A failed assertion in SetUpTestSuite doesn't keep env() from being called. Failing here stops
  // the test body before it dereferences a null pointer.
  void SetUp() override { ASSERT_NE(env_, nullptr); }
  CLIEnv& env() { return *env_; }

  testsupport::ProcessResult run(std::vector<std::string> args, const std::string& input = "") {
    return runInProcess(env(), std::move(args), input);
  }

  // The page token that the hint on standard error names.
  static std::string hintedToken(const std::string& err) {
    const std::string hint = "There are more results, fetch by passing --page-token ";
    auto at = err.find(hint);
    // An empty string means no hint was printed; callers assert on it before they pass the token
    // on.
    if (at == std::string::npos) return "";
    std::string token = err.substr(at + hint.size());
    // The token runs to the end of its line. Without a newline, find gives npos and the whole
    // remainder is kept.
    return token.substr(0, token.find('\n'));
  }

  static CLIEnv* env_;
};
CLIEnv* Components::env_ = nullptr;

TEST_F(Components, ListGoesThroughTheProxyForTheService) {
  auto r = run({"services", "components", "list", "shopping-cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each column is as wide as its longest cell plus three spaces, the last one included: the 31
  // characters of sample.cart.ShoppingCartService make a first column of 34.
  EXPECT_EQ(r.out,
            "NAME                              TYPE                 TYPE ID              \n"
            "sample.cart.ShoppingCartService   EventSourcedEntity   shopping-cart        \n"
            "sample.cart.CartsByUser           View                 carts-by-user        \n"
            "sample.cart.CartNotifications     Action               cart-notifications   \n"
            "sample.cart.CheckoutWorkflow      Workflow             checkout             \n");

  auto calls = env().platform().requests();
  ASSERT_TRUE(calls) << calls.error().what();
  ASSERT_FALSE(calls->empty());
  // The platform keeps the requests of earlier commands and tests too, so only the last one is
  // certain to belong to this listing.
  const auto& last = calls->back();
  EXPECT_EQ(last.method, kBackoffice + "GetComponents");
  // The service is named in this header rather than in the request body. Comparing with a
  // one-element list also fails if the header is sent twice.
  EXPECT_EQ(last.values("tovra-proxy-host"),
            std::vector<std::string>{"shopping-cart.p1.svc.cluster.local"});
  EXPECT_EQ(json::parse(last.request), json::object());  // no page size or token

  // Here `c` stands in for `components`, so this run covers the short form of the command as well
  // as the JSON output.
  auto j = run({"services", "c", "list", "shopping-cart", "-o", "json"});
  ASSERT_EQ(j.status, 0) << j.err;
  json got = json::parse(j.out);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["name"], kCarts);
  EXPECT_EQ(got[0]["typeId"], "shopping-cart");
}

TEST_F(Components, ListIDsPrintsOnePageAndHowToFetchTheNext) {
  auto first =
      run({"services", "components", "list-ids", "shopping-cart", kCarts, "--page-size", "2"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The heading has no padding, while each ID is followed by three spaces. With a page size of 2,
  // the three carts split into cart-1 and cart-2 here and cart-3 on the next page.
  EXPECT_EQ(first.out, "ID\ncart-1   \ncart-2   \n");
  std::string token = hintedToken(first.err);
  ASSERT_FALSE(token.empty()) << first.err;
  auto sent = env().sent(kBackoffice + "GetStatefulComponentIds");
  ASSERT_FALSE(sent.empty());
  // The whole request is compared, so a page token sent with the first page would fail this.
  EXPECT_EQ(sent.back(), (json{{"componentName", kCarts}, {"pageSize", 2}}));

  // The hint is the only thing that --quiet removes: the same page still goes to standard output.
  auto quiet = run({"services", "components", "list-ids", "shopping-cart", kCarts, "--page-size",
                    "2", "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, first.out);
  EXPECT_EQ(quiet.err, "");

  auto next = run({"services", "components", "list-ids", "shopping-cart", kCarts, "--page-size",
                   "2", "--page-token", token});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "ID\ncart-3   \n");
  // The last page leaves no token to follow, so no hint is printed even without --quiet.
  EXPECT_EQ(next.err, "");
}

TEST_F(Components, InteractivePagerWaitsForEnterBetweenPages) {
  const std::string prompt = "\nPress enter for next page...";
  // With one ID a page, three carts need two prompts, since none follows the last page. Each Enter
  // that is read adds a newline after the prompt on standard error; at the end of input that
  // newline is missing. One Enter therefore gives prompt, newline, prompt, and two pages, each
  // with its own heading.
  struct Case {
    std::string input;
    std::string out, err;
  } cases[] = {
      {"\n\n", "ID\ncart-1   \nID\ncart-2   \nID\ncart-3   \n", prompt + "\n" + prompt + "\n"},
      // Standard input closed at the prompt ends the listing after the page shown.
      {"", "ID\ncart-1   \n", prompt},
      {"\n", "ID\ncart-1   \nID\ncart-2   \n", prompt + "\n" + prompt},
  };
  for (const Case& c : cases) {
    auto r = run(
        {"services", "components", "list-ids", "shopping-cart", kCarts, "-i", "--page-size", "1"},
        c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    // Going through json escapes the newlines, so a failure message shows which input was used.
    EXPECT_EQ(r.out, c.out) << "input " << json(c.input);
    EXPECT_EQ(r.err, c.err) << "input " << json(c.input);
  }
}

// The program with its standard streams on pipes that the test holds, so
// that it can answer a prompt after seeing what came before it.
class PipedRun {
 public:
  PipedRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    // Close-on-exec matters for the child: dup2 clears the flag on descriptors 0, 1 and 2, and the
    // original ends vanish at execve. Otherwise the child would hold the write end of its own
    // standard input and never see it close.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe failed");
    // Both pointer arrays are built before the fork, so the child only has to make system calls.
    // They borrow the text of argv and envText, which must stay alive until execve; the closing
    // null pointers mark the end of each array.
    std::vector<std::string> envText = testsupport::environmentOf(env);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : envText) envp.push_back(e.data());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(args[0], args.data(), envp.data());
      // Reached only if execve fails. _exit skips the exit handlers and buffered output copied
      // from the test process, and 127 then shows up as the status from finish().
      _exit(127);
    }
    // The parent must give up the child's ends. If it kept the write ends of the output pipes,
    // reading them would never reach an end, even after the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // Covers a test that returns early at a failed assertion. Closing the input first lets a child
  // that waits at the prompt see the end of input before waitpid blocks on it. After finish() the
  // input and the process are marked -1, so neither is closed or awaited twice.
  ~PipedRun() {
    if (in_ >= 0) close(in_);
    close(out_);
    close(err_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Standard output read until it holds `text`, or ends, or a minute passes
  // without it.
  std::string readOutUntil(const std::string& text) {
    // The steady clock is immune to changes of the system time. Each poll waits at most one
    // second, so the loop looks at the deadline again even when the child stays silent.
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      // poll also returns 1 when the other end hangs up; the read then finds no data, readSome
      // returns false and the loop ends.
      if (poll(&p, 1, 1000) == 1 && !readSome(out_, out)) break;
    }
    return out;
  }
  // The leading :: picks the system call over this member. The negation is there because a bare
  // cast to void doesn't silence GCC's unused-result warning.
  void write(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  // Closes standard input and reads both streams to their end; the exit status.
  int finish() {
    // Closing comes first because a child still waiting for input would otherwise keep its output
    // open, and the reads below would never end. Resetting the descriptor keeps the destructor
    // from closing it again.
    close(in_);
    in_ = -1;
    while (readSome(out_, out)) {
    }
    while (readSome(err_, err)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child killed by a signal is reported as a shell would do it: signal 11 gives 139, which
    // can't be mistaken for the exit status 1 of a refused command.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Everything read so far gathers here. `err` stays empty until finish(), as readOutUntil reads
  // standard output only.
  std::string out, err;

 private:
  // Makes a single read, which blocks until there is data and returns at most 4096 bytes. End of
  // stream and a read error both give false.
  static bool readSome(int fd, std::string& into) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, n);
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

// Each page reaches a reader of the pipe before the program waits for Enter,
// and a later page's failure leaves the pages shown.
TEST_F(Components, InteractivePagerShowsEachPageBeforeItWaits) {
  PipedRun run(env().argv({"services", "components", "list-ids", "shopping-cart", kCarts, "-i",
                           "--page-size", "1"}),
               env().env);
  // Reading stops at the chunk that holds cart-1, so the equality also requires the padding and
  // newline to arrive with it.
  EXPECT_EQ(run.readOutUntil("cart-1"), "ID\ncart-1   \n");
  // Set only after the first page has been seen, so that it can't hit the first request. The
  // environment is shared, and later tests expect this method to succeed, so the failure has to be
  // used up by the second page. Code 14 is the gRPC status Unavailable.
  ASSERT_TRUE(env().platform().fail(
      {.method = kBackoffice + "GetStatefulComponentIds", .code = 14, .message = "gone"}));
  run.write("\n");
  EXPECT_EQ(run.finish(), 1);
  EXPECT_EQ(run.out, "ID\ncart-1   \n");
  EXPECT_EQ(run.err,
            "\nPress enter for next page...\nError: rpc error: code = Unavailable desc = gone\n");
}

TEST_F(Components, ListEntityIDsIsDeprecatedForListIDs) {
  auto ids = run({"services", "components", "list-ids", "shopping-cart", kCarts});
  ASSERT_EQ(ids.status, 0) << ids.err;
  EXPECT_EQ(ids.out, "ID\ncart-1   \ncart-2   \ncart-3   \n");
  auto old = run({"services", "components", "list-entity-ids", "shopping-cart", kCarts});
  ASSERT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(old.out, ids.out);
  EXPECT_EQ(old.err,
            "Command \"list-entity-ids\" is deprecated, please use `list-ids` command instead\n");
}

TEST_F(Components, ListEventsDecodedOrRaw) {
  const std::string added = "type.googleapis.com/sample.cart.ItemAdded";
  // Decoded payloads are strings that contain JSON, not nested objects, and their type is the bare
  // name. With --raw the type keeps its type.googleapis.com prefix.
  struct Case {
    std::vector<std::string> flags;
    json first;  // the first event
  } cases[] = {
      {{},
       {{"event", R"({"cartId":"cart-1","item":{"productId":"apple","quantity":2}})"},
        {"eventType", "sample.cart.ItemAdded"}}},
      {{"--include-state"},
       {{"event", R"({"cartId":"cart-1","item":{"productId":"apple","quantity":2}})"},
        {"eventType", "sample.cart.ItemAdded"},
        {"state", R"({"items":[{"productId":"apple","quantity":2}]})"},
        {"stateType", "sample.cart.Cart"}}},
      {{"--raw"}, {{"event", "CgZjYXJ0LTESCQoFYXBwbGUQAg=="}, {"eventType", added}}},
      {{"--raw", "--include-state"},
       {{"event", "CgZjYXJ0LTESCQoFYXBwbGUQAg=="},
        {"eventType", added},
        {"state", "CgkKBWFwcGxlEAI="},
        {"stateType", "type.googleapis.com/sample.cart.Cart"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"services", "components", "list-events", "shopping-cart",
                                     kCarts,     "cart-1",     "-o",          "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    json got = json::parse(r.out);
    ASSERT_EQ(got.size(), 2u) << r.out;
    json want = {{"componentName", kCarts},
                 {"entityId", "cart-1"},
                 {"sequence", 1},
                 {"timestamp", "2030-01-01T10:00:00Z"}};
    want.update(c.first);
    // Comparing the whole object also proves that state and stateType are absent when
    // --include-state is not given.
    EXPECT_EQ(got[0], want) << json(c.flags);
    auto sent = env().sent(kBackoffice + "GetEventSourcedEntityEvents");
    // Only the last case has two flags, and it includes --include-state; the other case that asks
    // for state has it as its sole flag.
    bool withState = c.flags.size() == 2 || c.flags == std::vector<std::string>{"--include-state"};
    // The field may be missing from the recorded request when it is false, so a missing one counts
    // as false.
    EXPECT_EQ(sent.back().value("includeState", false), withState) << json(c.flags);
  }

  auto text = run({"services", "components", "list-events", "shopping-cart", kCarts, "cart-2"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The payload is quoted a second time for the table, hence the escaped quotes, and then cut, so
  // the closing quote is lost. The cut is marked here with a single ellipsis character, whereas
  // get-state uses three dots.
  EXPECT_EQ(text.out,
            "SEQUENCE   TIMESTAMP             TYPE                    EVENT                    "
            "                            \n"
            "1          2030-01-01 11:00:00   sample.cart.ItemAdded   "
            "\"{\\\"cartId\\\":\\\"cart-2\\\",\\\"item\\\":{\\\"productId\\\":\\…   \n");
}

// The local time zone is the process's: the built program runs.
TEST_F(Components, ListTimersInLocalTimeWithTheFilters) {
  // POSIX zone strings count westwards, so UTC-2 is two hours ahead of UTC: expire-cart-2, due at
  // 11:00 UTC, is listed at 13:00.
  env().env["TZ"] = "UTC-2";
  auto r = env().run({"services", "components", "list-timers", "shopping-cart", "--name", "expire",
                      "--page-size", "5"});
  // Restored before the first assertion, because ASSERT_EQ returns from the test on failure and
  // would leave the shared environment in the wrong zone.
  env().env["TZ"] = "UTC";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "WHEN TO RUN           NAME            COMPONENT NAME                    COMMAND NAME   \n"
      "2030-01-02 12:00:00   expire-cart-1   sample.cart.ShoppingCartService   Expire         "
      "\"{\\\"cartId\\\":\\\"cart-1\\\"}\"   \n"
      "2030-01-02 13:00:00   expire-cart-2   sample.cart.ShoppingCartService   Expire         "
      "\"{\\\"cartId\\\":\\\"cart-2\\\"}\"   \n");
  EXPECT_EQ(env().sent(kBackoffice + "GetTimers").back(),
            (json{{"pageSize", 5}, {"name", "expire"}}));

  auto failing = run({"services", "components", "list-timers", "shopping-cart", "--failing-only",
                      "--raw", "-o", "json"});
  ASSERT_EQ(failing.status, 0) << failing.err;
  // The outer braces make an array of one object, so the check fails if a timer that isn't failing
  // is listed too.
  EXPECT_EQ(json::parse(failing.out), (json{{{"name", "expire-cart-2"},
                                             {"componentName", kCarts},
                                             {"commandName", "Expire"},
                                             {"whenToRun", "2030-01-02 11:00:00"},
                                             {"payload", "CgZjYXJ0LTI="},
                                             {"retries", 2},
                                             {"maxRetries", 5}}}));
}

TEST_F(Components, UpcomingSetsTheUpperBound) {
  using std::chrono::hours;
  // A day counts as 24 hours, a week as 7 days and a year as 365 days, and parts add up: 2d12h is
  // 60 hours. A plain 0 is accepted and sets the bound to the present moment.
  struct Case {
    std::string upcoming;
    std::chrono::minutes bound;  // from now
    size_t timers;
  } cases[] = {
      {"2h", hours(2), 0},
      {"1h30m", std::chrono::minutes(90), 0},
      {"0", hours(0), 0},
      {"1w", hours(7 * 24), 0},
      {"2d12h", hours(60), 0},
      // The sample's timers are due in 2030.
      {"10y", hours(10 * 365 * 24), 3},
  };
  for (const Case& c : cases) {
    // The command takes its own reading of the clock between these two, so the bound it sends must
    // lie between before plus the duration and after plus the duration.
    auto before = std::chrono::system_clock::now();
    auto r = run({"services", "components", "list-timers", "shopping-cart", "--upcoming",
                  c.upcoming, "-o", "json"});
    auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.status, 0) << c.upcoming << ": " << r.err;
    EXPECT_EQ(json::parse(r.out).size(), c.timers) << c.upcoming;
    json sent = env().sent(kBackoffice + "GetTimers").back();
    ASSERT_TRUE(sent.contains("to")) << c.upcoming << ": " << sent;
    std::tm tm{};
    std::string to = sent["to"];
    ASSERT_TRUE(strptime(to.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) << to;
    // timegm reads the fields as UTC whatever zone the test runs in; mktime would shift them by
    // the local offset.
    auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    // Parsing stops at whole seconds, so the lower limit is rounded down as well. If the command
    // runs at 10:00:00.7 with 2h, the value read back is 12:00:00, which is below 12:00:00.7. The
    // upper limit needs no rounding, since dropping a fraction only makes the value smaller.
    EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(before + c.bound)) << c.upcoming;
    EXPECT_LE(at, after + c.bound) << c.upcoming;
  }

  // A signed 64-bit count of nanoseconds ends near 9.22e18, and 300 years of 365 days come to
  // about 9.46e18. In 200y100y each part fits, at about 6.31e18 and 3.15e18, but their sum does
  // not, so the running total must be checked too.
  struct Refused {
    std::string upcoming, err;
  } refused[] = {
      {"-5m", "Error: upcoming duration should be greater than zero\n"},
      {"2x", "Error: time: unknown unit \"x\" in duration \"2x\"\n"},
      {"d", "Error: time: invalid duration \"d\"\n"},
      // More nanoseconds than a duration holds.
      {"300y", "Error: time: invalid duration \"300y\"\n"},
      {"200y100y", "Error: time: invalid duration \"200y100y\"\n"},
  };
  for (const Refused& c : refused) {
    auto r =
        run({"services", "components", "list-timers", "shopping-cart", "--upcoming", c.upcoming});
    EXPECT_EQ(r.status, 1) << c.upcoming;
    EXPECT_EQ(r.err, c.err) << c.upcoming;
  }
}

TEST_F(Components, GetStateDecodedOrRaw) {
  auto text = run({"services", "components", "get-state", "shopping-cart", kCarts, "cart-2"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "SEQUENCE   TYPE               STATE                                                \n"
            "1          sample.cart.Cart   "
            "\"{\\\"items\\\":[{\\\"productId\\\":\\\"plum\\\",\\\"quantity...   \n");
  auto raw = run({"services", "components", "get-state", "shopping-cart", kCarts, "cart-2", "--raw",
                  "-o", "json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  // The key here is `id`, whereas an event from list-events carries `entityId`.
  EXPECT_EQ(json::parse(raw.out), (json{{"componentName", kCarts},
                                        {"id", "cart-2"},
                                        {"sequence", 1},
                                        {"state", "CggKBHBsdW0QBQ=="},
                                        {"stateType", "type.googleapis.com/sample.cart.Cart"}}));
}

TEST_F(Components, GetWorkflowOfARunningExecution) {
  auto r = run({"services", "components", "get-workflow", "shopping-cart",
                "sample.cart.CheckoutWorkflow", "checkout-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "WORKFLOW ID   STATUS    STARTED AT            FINISHED AT   TIMED OUT AFTER   "
            "USER_STATE                  \n"
            "checkout-1    RUNNING   2030-01-01 13:00:00                 10m0s             "
            "\"{\\\"cartId\\\":\\\"cart-1\\\"}\"   \n"
            "\n"
            "STEPS:\n"
            "NAME      STATUS      STARTED AT            FINISHED AT           ATTEMPTS   INPUT    "
            "                   RESULT   \n"
            "reserve   COMPLETED   2030-01-01 13:00:00   2030-01-01 13:00:02   1          "
            "\"{\\\"cartId\\\":\\\"cart-1\\\"}\"   \"{}\"     \n"
            "charge    STARTED     2030-01-01 13:00:02                         2          "
            "\"{\\\"cartId\\\":\\\"cart-1\\\"}\"   null     \n");

  auto raw = run({"services", "components", "get-workflow", "shopping-cart",
                  "sample.cart.CheckoutWorkflow", "checkout-1", "--raw", "-o", "json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  json got = json::parse(raw.out);
  EXPECT_EQ(got["userState"], "CgZjYXJ0LTE=");
  // An unfinished workflow has the zero time in JSON, where the table leaves the cell blank.
  EXPECT_EQ(got["finishedAt"], "0001-01-01T00:00:00Z");
  // JSON gives the duration in nanoseconds: 600000000000 is the 10m0s of the table.
  EXPECT_EQ(got["timedOutAfter"], 600000000000);
  // An empty result and no result are kept apart. The completed step has a result with no bytes,
  // shown decoded as {}, while the step still running has no result key, shown as null in the
  // table.
  EXPECT_EQ(got["steps"][0]["result"], "");
  EXPECT_FALSE(got["steps"][1].contains("result"));
}

TEST_F(Components, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"list-ids", "shopping-cart"}, "Error: accepts 2 arg(s), received 1\n"},
      {{"get-state", "shopping-cart", kCarts}, "Error: accepts 3 arg(s), received 2\n"},
      {{"list", "shopping-cart", "more"}, "Error: accepts 1 arg(s), received 2\n"},
      // The back office's errors come as it gave them.
      {{"get-state", "shopping-cart", kCarts, "cart-9"},
       "Error: rpc error: code = NotFound desc = 'cart-9' of '" + kCarts + "' not found\n"},
      {{"list", "nowhere"},
       "Error: rpc error: code = NotFound desc = service 'nowhere' not found\n"},
      {{"list", "shopping-cart", "--project", "missing"},
       "Error: no projects found with name or id: missing\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The cases leave out the two leading words, and the argument counts in the errors leave them
    // out as well.
    args.insert(args.begin(), {"services", "components"});
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << json(c.args);
    EXPECT_EQ(r.err, c.err) << json(c.args);
  }
}

// Each test on a back office of its own, since a drop changes it.
class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    json f = json::parse(fixture(json::array()));
    f["backoffice"] = json::object();
    auto started = CLIEnv::start(f.dump(), cliOptions());
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
    env->env["TZ"] = "UTC";
  }
  // The back-office methods called, in order.
  std::vector<std::string> backofficeCalls() {
    auto calls = env->platform().requests();
    // EXPECT_TRUE is used because the ASSERT macros return without a value and can't be used in
    // this function. On failure the loop below simply runs over an empty list.
    EXPECT_TRUE(calls) << calls.error().what();
    std::vector<std::string> out;
    for (const auto& c : calls.value_or(std::vector<tests::platform::RecordedRequest>{}))
      if (c.method.starts_with("/tovra.backoffice.")) out.push_back(c.method);
    return out;
  }

  std::unique_ptr<CLIEnv> env;
};

TEST_F(Views, ListAndDescribe) {
  auto list = runInProcess(*env, {"services", "views", "list", "shopping-cart", "-o", "json"});
  ASSERT_EQ(list.status, 0) << list.err;
  // A flag that is false is left out of the JSON: the first view has no `legacy` key and the
  // second no `active` key, though the table below prints false for it.
  EXPECT_EQ(
      json::parse(list.out),
      (json{
          {{"name", "CartsByUser"}, {"lastUpdated", "2030-01-01T12:02:00Z"}, {"active", true}},
          {{"name", "CartsByUserV1"}, {"lastUpdated", "2029-12-01T08:00:00Z"}, {"legacy", true}}}));
  auto text = runInProcess(*env, {"services", "view", "list", "shopping-cart"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The ages count from now.
  EXPECT_TRUE(text.out.starts_with("NAME            ACTIVE   LAST UPDATED")) << text.out;
  EXPECT_NE(text.out.find("\nCartsByUser     true     "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nCartsByUserV1   false    "), std::string::npos) << text.out;

  // A third word is not looked at.
  auto describe = runInProcess(
      *env, {"services", "views", "describe", "shopping-cart", "CartsByUser", "extra"});
  ASSERT_EQ(describe.status, 0) << describe.err;
  EXPECT_NE(describe.out.find("CartsByUser"), std::string::npos) << describe.out;
  EXPECT_NE(describe.out.find("SELECT * AS carts FROM carts WHERE user = :user"), std::string::npos)
      << describe.out;
  EXPECT_EQ(env->sent(kBackoffice + "DescribeView").back(), (json{{"viewId", "CartsByUser"}}));
  // One back-office request for each of the three commands; the extra word given to describe
  // causes none.
  EXPECT_EQ(backofficeCalls(),
            (std::vector<std::string>{kBackoffice + "GetViews", kBackoffice + "GetViews",
                                      kBackoffice + "DescribeView"}));
}

TEST_F(Views, DropAsksNothingAndSaysSoOnStandardError) {
  auto quiet = runInProcess(
      *env, {"services", "views", "drop", "shopping-cart", "CartsByUserV1", "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  // DropView names the view in `name`, while DescribeView uses `viewId`.
  EXPECT_EQ(env->sent("/tovra.backoffice.BackofficeService/DropView").back(),
            (json{{"name", "CartsByUserV1"}}));

  // Gone now, and an active view is refused by the back office.
  struct Case {
    std::string view, err;
  } cases[] = {
      {"CartsByUserV1",
       "Error: rpc error: code = NotFound desc = view 'CartsByUserV1' not found\n"},
      {"CartsByUser",
       "Error: rpc error: code = FailedPrecondition desc = view 'CartsByUser' is active\n"},
  };
  // The first case drops the same view again, and NotFound shows that the quiet drop above really
  // took effect.
  for (const Case& c : cases) {
    auto r = runInProcess(*env, {"services", "views", "drop", "shopping-cart", c.view});
    EXPECT_EQ(r.status, 1) << c.view;
    EXPECT_EQ(r.out, "") << c.view;
    EXPECT_EQ(r.err, c.err) << c.view;
  }
}

TEST_F(Views, DropPrintsTheConfirmation) {
  auto r = runInProcess(*env, {"services", "views", "drop", "shopping-cart", "CartsByUserV1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "The data for view 'CartsByUserV1' of service 'shopping-cart' has successfully been "
            "dropped.\n");
}

TEST_F(Views, ArgumentsAreCheckedBeforeAnyRequest) {
  // An empty `err` marks a service name that is refused as malformed; for those only the start of
  // the message is compared.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"list"}, "Error: please specify a service name\n"},
      {{"list", "a", "b"}, "Error: unexpected argument after service name: b\n"},
      {{"list", "Customer-Registry"}, ""},
      {{"describe", "shopping-cart"}, "Error: please specify a service name and view id\n"},
      {{"drop", "shopping-cart"}, "Error: please specify a service name and view name\n"},
      {{"drop", "Customer-Registry", "v"}, ""},
      // Project resolution comes before the argument count.
      {{"describe", "shopping-cart", "--project", "missing"},
       "Error: no projects found with name or id: missing\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"services", "views"});
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1) << json(c.args);
    if (c.err.empty())
      EXPECT_TRUE(r.err.starts_with("Error: Tovra service name: ")) << r.err;
    else
      EXPECT_EQ(r.err, c.err) << json(c.args);
  }
  // Checked once after the loop, so it covers all the cases together. Project lookups may have
  // happened, but they are filtered out of this list.
  EXPECT_EQ(backofficeCalls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovra::cmd
