// Every text that a peer or a file wrote reaches the terminal escaped: the hostile fixture's
// platform, regions, registry, container engine, documentation and downloads sites put
// terminal escapes (a clipboard write, a cleared screen, a bell, a bare carriage return, the
// one-byte CSI and a right-to-left override) into every string they return, and commands of
// every group run against it, in each output format they offer; the failures it injects (gRPC
// statuses over both transports, the regions' Status records and plain bodies, the registry's
// error bodies) carry them too, and so do the success messages of changes, the questions of
// prompts, the `local run` screen, and the proxy's log lines and web page. The fixture's
// sample archive (docs "samples/shop.zip", in base64) holds two entries,
// "src/main<ESC>]52;c;Zm9v<ESC>\<ESC>[2J.go" and "README<U+009B><U+009D><U+009C><U+202E>.md":
// libzip takes a name that has C0 controls beside other UTF-8 for a damaged archive.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base64/base64.h"
#include "tests/platform/cli_env.h"
#include "tests/platform/container_registry_harness.h"
#include "tests/platform/regional_harness.h"
#include "tests/support/help_groups.h"
#include "tests/support/missing_part.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"
#include "tests/support/webdriver.h"

namespace {

namespace fs = std::filesystem;
namespace tp = tests::platform;

constexpr std::string_view kTask = "6d1f0c3e-0000-4000-8000-000000000001";
// What the fixture puts at the end of its strings.
const std::string kHostile = "\x1b]52;c;Zm9v\a\x1b[2J\a\r\u009b\u202e";
// The project "other", whose name carries it.
constexpr std::string_view kOther = "1f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e02";

std::string srcDir() {
  const char* dir = std::getenv("TOVRA_TEST_SRCDIR");
  return dir ? dir : ".";
}

// The first display control in `text` that stands there raw, as "byte N: \xNN" with the
// bytes around it; empty when there is none. Line ends and tabs are text; a carriage return
// that starts a progress line again (" \ ", " | ", ...) is the progress line's own.
std::string rawControl(std::string_view text) {
  auto at = [&](std::size_t i, std::size_t n) {
    std::ostringstream s;
    s << "byte " << i << " of " << n << " bytes:";
    for (std::size_t k = i; k < i + n && k < text.size(); ++k)
      s << " " << std::hex << static_cast<int>(static_cast<unsigned char>(text[k]));
    std::size_t from = i < 20 ? 0 : i - 20;
    s << " after \"" << text.substr(from, i - from) << "\"";
    return s.str();
  };
  auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = byte(i);
    if (c == '\r' && text.substr(i + 1, 1) == " " && i + 3 < text.size() &&
        std::string_view("\\|/-").find(text[i + 2]) != std::string_view::npos &&
        text[i + 3] == ' ') {
      ++i;
      continue;
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return at(i, 1);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    bool whole = n > 1 && i + n <= text.size();
    for (std::size_t k = 1; whole && k < n; ++k) whole = (byte(i + k) & 0xc0) == 0x80;
    if (!whole) {
      // A byte outside any character: an 8-bit terminal takes 0x80-0x9f for C1 controls.
      if (c < 0xa0) return at(i, 1);
      ++i;
      continue;
    }
    // U+0080-U+009F; U+202A-U+202E and U+2066-U+2069, the bidirectional overrides.
    if (c == 0xc2 && byte(i + 1) < 0xa0) return at(i, n);
    if (c == 0xe2 && byte(i + 1) == 0x80 && byte(i + 2) >= 0xaa && byte(i + 2) <= 0xae)
      return at(i, n);
    if (c == 0xe2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xa6 && byte(i + 2) <= 0xa9)
      return at(i, n);
    i += n;
  }
  return "";
}

TEST(RawControl, FindsEveryKindAndLetsTextPass) {
  for (std::string_view bad :
       {"a\x1b[2J", "\a", "x\ry", "\x7f", "\u009b", "\u202e", "\u2066", "\x9b", "a\r\\ x"})
    EXPECT_NE(rawControl(bad), "") << bad;
  for (std::string_view good :
       {"a\tb\n", "\\x1b]52;c;\\a\\u009b\\u202e", "日本語 é \u200f", "\r \\ 10% complete\r | 20%"})
    EXPECT_EQ(rawControl(good), "") << good;
}

// Whether `text` shows some hostile text of the fixture escaped, as the text form or JSON
// writes it.
bool showsEscaped(std::string_view text) {
  return text.find("\\x1b]52;c;Zm9v") != std::string_view::npos ||
         text.find("\\u001b]52;c;Zm9v") != std::string_view::npos ||
         text.find("\\u009b") != std::string_view::npos;
}

// What a run wrote holds no display control raw and, when it `shows`, some of the fixture's
// hostile text escaped: a run that shows none would pass without proving anything.
void expectEscaped(const testsupport::ProcessResult& got, bool shows = true) {
  EXPECT_EQ(rawControl(got.out), "") << "standard output:\n" << got.out;
  EXPECT_EQ(rawControl(got.err), "") << "standard error:\n" << got.err;
  if (shows) {
    EXPECT_TRUE(showsEscaped(got.out + got.err))
        << "shows no text of the fixture (exit " << got.status << "):\n"
        << got.out << got.err;
  }
}

struct Case {
  std::vector<std::string> args;
  // Whether the command is run again with `-o json`, `-o go-template={{.}}` and `-o yaml`.
  bool json = false;
  // Whether the output shows some hostile text of the fixture, escaped; a run that shows none
  // would pass without proving anything.
  bool shows = true;
  // Where below the downloads site `version` looks for the latest release.
  std::string downloads = "";
  // Whether the run has a home of its own, signed out (a login writes its configuration).
  bool ownHome = false;
  // Whether the run changes what others read: such runs come after the others, one at a time
  // in the order of the table.
  bool changes = false;
};

// The first word of each line is the group it covers.
std::vector<Case> runs(const std::string& registry, const std::string& management,
                       const std::string& grpcWeb) {
  const std::string image = registry + "/dev/shop/cart";
  const std::string task(kTask);
  std::vector<Case> out = {
      {{"--host", management, "--insecure", "auth", "login", "--no-launch-browser"},
       false,
       true,
       "",
       true},
      {{"auth", "current-login"}, true},
      {{"auth", "tokens", "list"}, true},
      {{"auth", "container-registry", "credentials"}, false, false},
      {{"completion", "bash"}, false, false},
      {{"config", "list"}, true, false},
      {{"config", "list-contexts"}, false, false},
      {{"container-registry", "list"}, true},
      {{"container-registry", "list-images", "--hostname", registry}, true},
      {{"container-registry", "list-tags", image}, true},
      // The registry names the image it deleted, and fails the tags of another with a body. A
      // body with C0 controls is not shown at all ("N bytes that are not text"), so the error
      // bodies carry the one-byte CSI and the override only.
      {{"container-registry", "delete-image", image + ":1.0"}},
      {{"container-registry", "list-tags", registry + "/dev/shop/broken"}},
      {{"docker", "list-credentials"}, true},
      {{"docs"}, false, false},
      {{"help"}, false, false},
      {{"local", "services", "list"}, true},
      {{"logs", "cart"}},
      {{"logs", "cart", "--raw"}},
      {{"logs"}},
      {{"organizations", "list"}, true},
      {{"organizations", "invitations", "list"}, true},
      {{"projects", "list"}, true},
      {{"projects", "list", "--use-grpc-web", "--insecure", "--host", grpcWeb}, true},
      {{"projects", "get", "shop"}, true},
      {{"projects", "hostnames", "list"}, true},
      {{"projects", "tokens", "list"}, true},
      {{"projects", "regions", "list"}, true},
      {{"projects", "config", "get", "broker"}, true},
      {{"projects", "observability", "get"}, true},
      {{"projects", "observability", "export"}},
      {{"quickstart", "list"}, true},
      {{"quickstart", "download", "shop"}},
      {{"quickstart", "download", "shop", "-d", "out"}},
      {{"regions", "list"}, true},
      {{"roles", "list"}, true},
      // The platform refuses the bindings with a status whose message carries the escapes.
      {{"roles", "list-bindings"}},
      {{"roles", "list-bindings", "--use-grpc-web", "--insecure", "--host", grpcWeb}},
      {{"roles", "list-bindings", "--use-grpc-web", "--insecure", "--host", grpcWeb, "--debug"}},
      {{"roles", "invitations", "list"}, true},
      {{"routes", "list"}, true},
      {{"routes", "get", "cart"}, true},
      {{"routes", "export", "cart"}},
      {{"secrets", "list"}, true},
      {{"secrets", "get", "db-password"}, true},
      {{"services", "list"}, true},
      {{"services", "get", "cart"}, true},
      {{"services", "export", "cart"}},
      {{"services", "data", "list-tasks", "cart"}, true},
      {{"services", "data", "get-task", "cart", task}, true},
      {{"services", "data", "watch-task", "cart", task}},
      {{"services", "components", "list", "cart"}, true},
      // The region refuses with a Status record, and fails with a body that is none.
      {{"services", "get", "broken"}},
      {{"routes", "get", "broken"}},
      // The service's status is not "Ready", but "Ready" and the escapes.
      {{"services", "proxy", "cart", "-p", "0"}},
      {{"stores", "list"}, true},
      // Trace lines quote what the peers sent.
      {{"services", "list", "--verbose"}},
      {{"projects", "list", "--verbose"}},
      {{"projects", "list", "--debug", "--use-grpc-web", "--insecure", "--host", grpcWeb}},
      {{"container-registry", "list-tags", image, "--verbose"}},
      {{"logs", "cart", "--verbose"}},
      {{"version"}},
      {{"version"}, false, true, "/refused"},
      {{"version"}, false, true, "/unresolved"},
      // Success messages that name what the platform calls the project, and a name of the
      // region's that the user gave back.
      {.args = {"projects", "update", std::string(kOther), "--description", "d"}, .changes = true},
      {.args = {"docker", "remove-credentials", "pull-secret" + kHostile}, .changes = true},
      {.args = {"projects", "delete", std::string(kOther), "--disable-prompt"}, .changes = true},
  };
  // The same results as JSON, through a template that prints all of them, and in a format the
  // program does not have, which it refuses once they have arrived.
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    if (!out[i].json) continue;
    for (std::string format : {"json", "go-template={{.}}", "yaml"}) {
      Case j = out[i];
      j.args.insert(j.args.end(), {"-o", format});
      j.shows = j.shows && format != "yaml";
      out.push_back(j);
    }
  }
  return out;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(srcDir() + "/tests/platform/fixtures/hostile.json");
    std::stringstream text;
    text << in.rdbuf();
    fixture = text.str();
    ASSERT_FALSE(fixture.empty());
    auto started = tp::CLIEnv::start(
        fixture, {.user = "users/5d6f0c3a-8f1e-4b2a-9c7d-1e2f3a4b5c6d",
                  .refreshToken = "hostile-refresh-token",
                  .values = {{"project", "shop"}, {"organization", "example-org"}}});
    ASSERT_TRUE(started) << started.error().text();
    env = std::move(*started);
    auto host = tp::registryHost(env->platform());
    ASSERT_TRUE(host) << host.error().text();
    registry = *host;
    // The browser `docs` opens.
    fs::create_directories(fs::path(env->home()) / "bin");
    std::ofstream(fs::path(env->home()) / "bin/xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(fs::path(env->home()) / "bin/xdg-open", fs::perms::owner_all);
    env->env["PATH"] = env->home() + "/bin:/usr/bin:/bin";
    env->env["SSL_CERT_FILE"] = tp::registryCAFile(env->platform());
    env->env["TOVRA_DOCS_URL"] = "https://" + registry + "/docs";
  }

  // `tovra ARGS` in a folder of its own, so that the downloads of runs at once stay apart.
  testsupport::ProcessResult run(const Case& r, const std::string& folder) {
    fs::path work = fs::path(env->home()) / folder;
    fs::create_directories(work);
    std::map<std::string, std::string> vars = env->env;
    if (r.ownHome) vars["HOME"] = work.string();
    if (r.args[0] == "version")
      vars["TOVRA_DOWNLOADS_URL"] = "https://" + registry + "/downloads" + r.downloads;
    std::vector<std::string> argv = env->argv(r.args);
    argv[0] = fs::absolute(argv[0]).string();
    return testsupport::runProcess(argv, {.env = vars, .cwd = work.string()});
  }

  std::string fixture;  // the fixture's text
  std::unique_ptr<tp::CLIEnv> env;
  std::string registry;
};

TEST_F(Hostile, NoPeerTextReachesTheTerminalRaw) {
  const std::vector<Case> all = runs(registry, tp::Harness::address(env->platform().ports().grpc),
                                     tp::Harness::address(env->platform().ports().grpcWeb));
  // Every group that the help lists is run.
  testsupport::ProcessResult help = run({{"--help"}}, "help");
  ASSERT_EQ(help.status, 0) << help.err;
  const std::set<std::string> groups = testsupport::HelpGroups(help.out);
  std::set<std::string> covered;
  for (const Case& r : all) covered.insert(r.ownHome ? r.args[3] : r.args[0]);
  for (const std::string& g : groups) EXPECT_TRUE(covered.count(g)) << "no run of " << g;

  // A few at once, and then those that change something, one at a time.
  std::vector<testsupport::ProcessResult> results(all.size());
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < all.size();)
        if (!all[i].changes) results[i] = run(all[i], "work-" + std::to_string(i));
    });
  for (std::thread& t : workers) t.join();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].changes) results[i] = run(all[i], "work-" + std::to_string(i));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& r = all[i];
    std::string command = "tovra";
    for (const std::string& a : r.args) command += " " + a;
    if (!r.downloads.empty()) command += " (downloads " + r.downloads + ")";
    SCOPED_TRACE(testing::PrintToString(command));
    expectEscaped(results[i], r.shows);
  }
}

// `local run --skip-pull` in the folder it returns, with the local files of a service whose
// file name clears the screen and whose host sets the terminal's title, and an engine whose
// command line runs the console's container until it is stopped; `vars` gets its environment.
std::string localRunSetUp(tp::CLIEnv& env, std::map<std::string, std::string>& vars) {
  fs::path files = fs::path(env.home()) / ".zirn/local";
  fs::create_directories(files);
  std::ofstream(files / "n\x1b[2Jame.conf") << "runtime-host = localhost\n";
  std::ofstream(files / "esc.conf")
      << "runtime-host = \"\\u001b]0;pwned\\u0007\"\nhttp-port = 9000\n";
  fs::path bin = fs::path(env.home()) / "local-bin";
  fs::create_directories(bin);
  std::ofstream(bin / "docker") << "#!/bin/sh\nexec sleep 1000000\n";
  fs::permissions(bin / "docker", fs::perms::owner_all);
  fs::path work = fs::path(env.home()) / "local-work";
  fs::create_directories(work);
  vars = env.env;
  vars["PATH"] = bin.string() + ":" + vars["PATH"];
  vars["TOVRA_LOCAL_CONSOLE_REGISTRY"] = "127.0.0.1:" + std::to_string(env.platform().ports().grpc);
  return work.string();
}

// `args` run in `folder` by a shell, so that a pane or a file gets the program's output.
std::vector<std::string> inFolder(tp::CLIEnv& env, const std::string& folder,
                                  std::vector<std::string> args, const char* redirect = "") {
  std::vector<std::string> argv = env.argv(std::move(args));
  argv[0] = fs::absolute(argv[0]).string();
  argv.insert(argv.begin(),
              {"/bin/sh", "-c", std::string("cd \"$0\" && exec \"$@\"") + redirect, folder});
  return argv;
}

// `local run` draws its screen with escapes of its own, so its output is searched for the
// fixture's: the files' names and hosts and the engine's runtime, all shown escaped, in the
// file's message and in the debug lines.
TEST_F(Hostile, LocalRunShowsTheLocalFilesEscaped) {
  std::map<std::string, std::string> vars;
  std::string work = localRunSetUp(*env, vars);
  std::string out;
  {
    // Both streams into one file, which the run's lines are awaited in.
    testsupport::BackgroundProcess run(
        inFolder(*env, work, {"local", "run", "--skip-pull", "--debug"}, " 1>&2"), vars,
        (fs::path(env->home()) / "local-run.out").string());
    EXPECT_TRUE(run.waitFor("missing required fields in file")) << run.err();
    EXPECT_TRUE(run.waitFor("Registering service esc - ")) << run.err();
    EXPECT_TRUE(run.waitFor("Registering service cart")) << run.err();
    out = run.err();
  }
  for (std::string_view raw : {"\x1b]", "\x1b[2J", "\a", "\u009b", "\u202e"})
    EXPECT_EQ(out.find(raw), std::string::npos)
        << testing::PrintToString(std::string(raw)) << " in:\n"
        << out;
  EXPECT_NE(out.find("missing required fields in file " + env->home() +
                     "/.zirn/local/n\\x1b[2Jame.conf, ignoring\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("DEBUG: Registering service esc - \\x1b]0;pwned\\a:9000\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("DEBUG: Registering service cart\\x1b]52;c;Zm9v"), std::string::npos) << out;
}

// A terminal shows the escapes as text only where the program wrote them escaped: one written
// raw would be run (a cleared screen, a title, a clipboard write), not drawn.
class HostileTerminal : public Hostile {
 protected:
  void SetUp() override {
    if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
    Hostile::SetUp();
  }
};

// The status screen of `local run`, drawn without debug lines: the service that the console
// says runs and the engine's container, named with the escapes.
TEST_F(HostileTerminal, LocalRunScreen) {
  std::map<std::string, std::string> vars;
  std::string work = localRunSetUp(*env, vars);
  testsupport::TmuxPane pane(vars, inFolder(*env, work, {"local", "run", "--skip-pull"}), 160, 30);
  for (std::string name : {"cart", "inventory"})
    EXPECT_TRUE(
        pane.shows(" - " + name + "\\x1b]52;c;Zm9v\\a\\x1b[2J\\a\\r\\u009b\\u202e is running at: "))
        << pane.screen();
  pane.keys("C-c");
  EXPECT_TRUE(pane.shows("[exit ")) << pane.screen();
}

// Questions that name what the platform sent: the signed-in user's address, the project's
// name. The cursor starts on "No", so Enter declines.
TEST_F(HostileTerminal, PromptsShowThePlatformsNamesEscaped) {
  const std::string other(kOther);
  struct Prompt {
    std::vector<std::string> args;
    std::string asked;  // the question's text, as far as the escaped name
  };
  for (const Prompt& p : std::vector<Prompt>{
           {{"auth", "login", "--no-launch-browser"},
            "You are already logged in as 'dev@example.com\\x1b]52;c;Zm9v\\a\\x1b[2J\\a\\r\\u009b"
            "\\u202e'"},
           {{"projects", "delete", other},
            "permanently delete the project \"other\\x1b]52;c;Zm9v\\a\\x1b[2J\\a\\r\\u009b"
            "\\u202e\""},
       }) {
    SCOPED_TRACE(p.args[0] + " " + p.args[1]);
    testsupport::TmuxPane pane(env->env, inFolder(*env, env->home(), p.args), 200, 30);
    ASSERT_TRUE(pane.shows("Do you want to continue ?")) << pane.screen();
    EXPECT_NE(pane.screen().find(p.asked), std::string::npos) << pane.screen();
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("[exit ")) << pane.screen();
  }
  // Declined: the project is still there.
  EXPECT_EQ(env->sent("DeleteProject").size(), 0u);
}

// The proxy's web page shows what the service answers, markup and escapes in it, as text: the
// page runs none of it. A refresh of the page that the back office's schema fails logs the
// failure, the schema's names escaped, among the proxy's lines.
TEST_F(Hostile, ProxyLogAndWebPage) {
  // The service as it runs: its status is the one the proxy wants.
  nlohmann::json cart = nlohmann::json::parse(fixture)["regional"]["objects"][0];
  ASSERT_EQ(cart["metadata"]["name"], "cart");
  cart["status"]["summary"] = "Ready";
  ASSERT_TRUE(env->platform().httpControl(tp::kRegional, "objects", cart));

  int port = testsupport::freeLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ui/";
  testsupport::BackgroundProcess proxy(
      env->argv({"services", "proxy", "cart", "--grpcui", "-p", std::to_string(port)}), env->env,
      env->home() + "/proxy.err");
  ASSERT_TRUE(proxy.waitFor("Opening grpcui in browser: " + url)) << proxy.err();

  testsupport::Browser browser;
  browser.go(url);
  browser.waitUntil("document.body.dataset.ready === 'true'");
  auto call = [&](const std::string& method, const std::string& outcome) {
    browser.click(
        browser.waitFor("button[data-method='/sample.cart.ShoppingCartService/" + method + "']"));
    browser.click(browser.waitFor("#invoke"));
    browser.waitUntil("document.getElementById('status').className === '" + outcome + "'");
  };
  const std::string ran =
      "return [typeof window.ran, document.querySelectorAll('img').length, "
      "document.scripts.length];";
  call("GetCart", "ok");
  EXPECT_NE(browser.text(browser.waitFor("#responses pre.message")).find("<img src=x onerror="),
            std::string::npos);
  EXPECT_EQ(browser.script(ran), nlohmann::json::parse(R"(["undefined", 0, 1])"));
  call("CreateCart", "failed");
  EXPECT_NE(browser.text(browser.waitFor("#status")).find("FAILED_PRECONDITION: <img src=x"),
            std::string::npos);
  EXPECT_EQ(browser.script(ran), nlohmann::json::parse(R"(["undefined", 0, 1])"));

  // A schema whose file names a missing import: the refresh's error quotes both names. Written
  // by hand, each field shorter than 128 bytes, so that its length is one byte.
  auto text = [](int field, const std::string& bytes) {
    return char(field << 3 | 2) + std::string(1, char(bytes.size())) + bytes;
  };
  std::string set = text(1, text(1, "a" + kHostile + ".proto") + text(3, "b" + kHostile));
  ASSERT_TRUE(env->platform().respond(
      "/tovra.backoffice.BackofficeService/GetDiscoverySpec",
      nlohmann::json{{"response", {{"proto", base64::Encode(set)}}}, {"overHandler", true}}
          .dump()));
  browser.go(url);
  ASSERT_TRUE(proxy.waitFor("Unable to refresh gRPC service descriptor info")) << proxy.err();
  ASSERT_TRUE(proxy.waitFor(" not found")) << proxy.err();
  expectEscaped({.out = "", .err = proxy.err(), .status = 0});
}

}  // namespace
