// `auth container-registry` through the built program, with a stand-in `docker` on the search
// path, the helper script it installs, and the test platform's registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/internal/util/deployment.h"
#include "tests/commands/registry_test_fixture.h"
#include "tests/platform/cli_env.h"
#include "tests/platform/container_registry_harness.h"
#include "tests/support/missing_part.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

namespace tp = tests::platform;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the built program as a process and checks its exit status, its two output streams and the
// files it leaves. A small shell script plays `docker` and reports whatever versions a test
// chooses, while the installed helper is run directly or through skopeo. Folder prompts are
// answered on standard input; the confirmation is switched off by a variable or answered with keys
// in a tmux pane. The expected script is spelled out here byte for byte, so a change to the
// installed text must be made in both places.
constexpr const char* kScript =
    "#!/usr/bin/env sh\n\ntovra auth container-registry credentials \"$*\"\n";

// The permission bits without the file type. A missing file gives 0, so a comparison with a real
// mode fails instead of reading an unset structure.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A fresh environment for each test. `bin` holds the engine script and later the helper;
// `engineDir` is named in DOCKER_CONFIG but not created, so a test that wants an earlier
// configuration must create the folder first.
struct RegistryHelper : ::testing::Test {
  std::unique_ptr<tp::CLIEnv> env;
  std::string host;
  fs::path bin, engineDir;

  void SetUp() override {
    auto started = tp::CLIEnv::start(registryFixture(), {.user = kMe});
    ASSERT_TRUE(started) << started.error().text();
    env = std::move(*started);
    // The test registry's certificate comes from the platform's own authority, which the started
    // programs have to be told about.
    env->env["SSL_CERT_FILE"] = tp::registryCAFile(env->platform());
    host = *tp::registryHost(env->platform());
    bin = fs::path(env->home()) / "bin";
    engineDir = fs::path(env->home()) / "engine";
    fs::create_directories(bin);
    // The helper script finds `tovra` on the search path, after our own folder of programs:
    // through a link in a folder of its own, not in the program's folder, where a helper
    // that `configure` installed by default (from `./dev try`, say) would be found first.
    fs::path program = fs::path(env->home()) / "program";
    fs::create_directories(program);
    // The target is made absolute because a relative one would be looked up from the link's
    // folder. The running program still sees its real location, so the folder it suggests for the
    // helper is the build folder, not this one.
    fs::create_symlink(fs::canonical(testsupport::tovraBinary()), program / "tovra");
    // `bin` comes first, so the engine script is found before a real `docker` in the system
    // folders.
    env->env["PATH"] = bin.string() + ":" + program.string() + ":/usr/bin:/bin";
    env->env["DOCKER_CONFIG"] = engineDir.string();
    // Recent enough on both sides, so tests that are not about versions get past the check.
    engine("20.10.21", "20.10.21");
  }

  // The stand-in engine command: it only tells its versions.
  void engine(const std::string& client, const std::string& server) {
    // The program runs `docker version --format` with a template, which makes the template the
    // third argument; the word Client or Server in it selects the answer. A later call overwrites
    // the script, which is how a test changes versions midway.
    std::ofstream(bin / "docker") << "#!/bin/sh\ncase \"$3\" in\n  *Client*) echo " << client
                                  << ";;\n  *Server*) echo " << server << ";;\nesac\n";
    // A file made by a stream is not executable, and the program could not run it.
    fs::permissions(bin / "docker", fs::perms(0755));
  }
  // For programs other than the usual `tovra`: the helper, skopeo or an installed copy, all with
  // the test's environment.
  testsupport::ProcessResult run(const std::vector<std::string>& argv,
                                 const std::string& input = "") {
    return testsupport::runProcess(argv, {.env = env->env, .input = input});
  }
  // The helper as the engine runs it: the host on standard input.
  testsupport::ProcessResult helper(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(bin / "docker-credential-tovra").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, host + "\n");
  }
  // Takes the token straight from the text of the cache file: a line ending in `: registry-ab`
  // gives `registry-ab`. No token gives an empty string, which the tests use to see that the cache
  // was cleared.
  std::string cachedToken() {
    std::string cache = tp::CLIEnv::read(env->cacheFile());
    size_t at = cache.find(": registry-");
    if (at == std::string::npos) return "";
    at += 2;
    // Stops at a closing quote or line end, so quoted and bare values both work. With neither, the
    // length is larger than what is left and substr takes the rest.
    return cache.substr(at, cache.find_first_of("\"\n", at) - at);
  }
};

// One chain of steps: first setup, the engine's question, a repeat that changes nothing, the home
// folder as default, and an outdated helper. Each builds on the files of the one before, so their
// order matters.
TEST_F(RegistryHelper, ConfigureInstallsTheHelperAndNamesItForEveryRegistry) {
  fs::create_directories(engineDir);
  // Holds what an edit could damage: a login, a foreign helper, an unrelated setting and an
  // integer too large for any built-in number type, which would lose digits if it were parsed and
  // written back. One of our hosts already names another helper, to see it replaced.
  std::ofstream(engineDir / "config.json")
      << R"({"auths": {"x.example": {"auth": "dTpw"}}, "credHelpers": {"gcr.example": "gcloud",)"
      << R"( "us.registry.tovra.test": "old"}, "psFormat": "table", "big": 123456789012345678901234567890})";
  env->env["TOVRA_DISABLE_PROMPTS"] = "true";  // the confirmation; the folder is still asked
  auto r = env->run({"auth", "container-registry", "configure"}, bin.string() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("Please enter a searchable path to install the credential helper "
                        "in, make sure the command is run with the appropriate "
                        "privileges.\n> ["))
      << r.out;
  // Searched as one piece, so the success line must stand directly before the heading. The host
  // and organization are then looked for from this position on, where text from the prompt cannot
  // match.
  size_t updated = r.out.find(
      "Docker configuration file successfully updated.\n"
      "Available Tovra Container Registry hosts per region:\n");
  ASSERT_NE(updated, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(host, updated), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" acme ", updated), std::string::npos) << r.out;

  EXPECT_EQ(tp::CLIEnv::read((bin / "docker-credential-tovra").string()), kScript);
  EXPECT_EQ(modeOf(bin / "docker-credential-tovra"), 0755u);
  // Only the helpers change, in the very text of the file.
  EXPECT_EQ(tp::CLIEnv::read((engineDir / "config.json").string()),
            R"({"auths": {"x.example": {"auth": "dTpw"}}, "credHelpers": {"gcr.example": )"
            R"("gcloud", "us.registry.tovra.test": "tovra", ")" +
                host +
                R"(": "tovra"}, "psFormat": "table", "big": 123456789012345678901234567890})");
  // The file holds logins, so after the save only its owner may read it, whatever mode the stream
  // gave it above.
  EXPECT_EQ(modeOf(engineDir / "config.json"), 0600u);

  // The engine's own question, answered with the registry token on standard output alone.
  auto got = helper({"get"});
  ASSERT_EQ(got.status, 0) << got.err;
  // The cache is read after the helper has run, so this shows that the printed token is the stored
  // one and that nothing else shares its stream.
  EXPECT_EQ(got.out, R"({"Username":"_","Secret":")" + cachedToken() + "\"}\n");
  EXPECT_TRUE(cachedToken().starts_with("registry-"));
  EXPECT_EQ(got.err, "");

  // Again: everything is in place, so nothing is asked (standard input is empty) or written.
  struct stat before, after;
  ASSERT_EQ(stat((engineDir / "config.json").c_str(), &before), 0);
  r = env->run({"auth", "cr", "configure"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Available Tovra Container Registry hosts per region:\n")) << r.out;
  ASSERT_EQ(stat((engineDir / "config.json").c_str(), &after), 0);
  // The same inode number shows that no new file was put in the old one's place.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Without DOCKER_CONFIG the engine's configuration is in the home folder.
  env->env.erase("DOCKER_CONFIG");
  r = env->run({"auth", "cr", "configure"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path inHome = fs::path(env->home()) / ".docker/config.json";
  EXPECT_EQ(json::parse(tp::CLIEnv::read(inHome.string()))["credHelpers"][host], "tovra");
  EXPECT_EQ(modeOf(inHome), 0600u);

  // A helper of another version is replaced before anything else.
  std::ofstream(bin / "docker-credential-tovra") << "#!/bin/sh\necho 0.0.1\n";
  r = env->run({"auth", "cr", "configure"}, bin.string() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tp::CLIEnv::read((bin / "docker-credential-tovra").string()), kScript);
  EXPECT_EQ(modeOf(bin / "docker-credential-tovra"), 0755u);
}

TEST_F(RegistryHelper, ConfigureNeedsAnEngineOfVersion18Point3) {
  // Each refused case has one side too old or unreadable. `18.09.1` passes because 9 is more than
  // 3 when compared as numbers; `17.12.1-ce` fails on its first number, although 12 is more than
  // 3.
  struct Case {
    std::string client, server;
    bool accepted;
  } cases[] = {
      {"18.09.1", "18.09.1", true},      {"24.0.5", "20.10.24+dfsg1", true},
      {"17.12.1-ce", "20.10.21", false}, {"20.10.21", "17.06.0-ce", false},
      {"unknown", "20.10.21", false},
  };
  env->env["TOVRA_DISABLE_PROMPTS"] = "true";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client + " " + c.server);
    engine(c.client, c.server);
    // Removed before each case, so the file's presence afterwards tells what this run did and not
    // an earlier one.
    fs::remove_all(engineDir);
    // The folder is asked for only in the first accepted case; after that the helper is current
    // and the input goes unread.
    auto r = env->run({"auth", "container-registry", "configure"}, bin.string() + "\n");
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(engineDir / "config.json"));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    // The engine script prints bare numbers, so the `v` before each version here is the one the
    // program adds.
    EXPECT_EQ(r.err,
              "Error: tovra container registry requires Docker 'v18.3.0' or higher to be "
              "installed, you have Client: 'v" +
                  c.client + "' Server 'v" + c.server + "'\n");
    // The check comes before the configuration is touched, so a refusal does not even create the
    // folder.
    EXPECT_FALSE(fs::exists(engineDir));
  }

  // With the program gone the client query fails first, so its message appears inside the one that
  // `configure` puts around it.
  fs::remove(bin / "docker");
  auto r = env->run({"auth", "container-registry", "configure"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: unable to determine docker version (not installed or started?): unable to "
            "determine docker client version (not installed or started?): exec: \"docker\": No "
            "such file or directory\n");
}

TEST_F(RegistryHelper, TheHelperProtocol) {
  ASSERT_EQ(env->run({"auth", "cr", "install-helper"}, bin.string() + "\n").status, 0);
  std::string version = std::string(util::ProgramVersion()) + "\n";
  // One arrives as an argument and the other as a flag, since the script hands on both unchanged.
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"--version"}}) {
    auto r = helper(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, version);
  }
  EXPECT_EQ(env->run({"auth", "cr", "credentials", "--version"}).out, version);

  // The engine's other actions, and the script run bare (one empty argument).
  for (auto [args, shown] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"store"}, "[store]"}, {{"erase"}, "[erase]"}, {{"list"}, "[list]"}, {{}, "[]"}}) {
    auto r = helper(args);
    EXPECT_EQ(r.status, 1);
    // The engine takes standard output for the reply, so a refusal must leave it empty and speak
    // on standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unknown command '" + shown + "'\n");
  }
  // A second argument makes even `get` unknown, and the message joins the two with a space.
  auto r = env->run({"auth", "cr", "credentials", "get", "more"});
  EXPECT_EQ(r.err, "Error: unknown command '[get more]'\n");

  // No argument is "get" too; the token shows in no trace line, over either transport.
  for (bool grpcWeb : {false, true}) {
    SCOPED_TRACE(grpcWeb);
    env->writeConfig({.user = kMe, .grpcWeb = grpcWeb});
    // Without clearing, the second round could answer from the cache and its transport would carry
    // no token to be traced.
    ASSERT_EQ(env->run({"auth", "cr", "clear-cached-token"}).status, 0);
    r = env->run({"auth", "cr", "credentials", "--debug", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string token = cachedToken();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(r.out, R"({"Username":"_","Secret":")" + token + "\"}\n");
    // Makes sure there was a trace in this run; without one, the missing token below would prove
    // nothing.
    if (grpcWeb) {
      EXPECT_NE(r.err.find("DEBUG:"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
  }
}

TEST_F(RegistryHelper, ClearCachedToken) {
  // Fills the cache, so that the first clearing has something to remove.
  ASSERT_EQ(env->run({"auth", "cr", "credentials"}).status, 0);
  ASSERT_FALSE(cachedToken().empty());
  // The second round clears an empty cache, which has to succeed with the same words.
  for (int i = 0; i < 2; ++i) {
    auto r = env->run({"auth", "container-registry", "clear-cached-token"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "The cached container registry token was cleared, next operation will request a "
              "new token.\n");
    EXPECT_EQ(cachedToken(), "");
    // The entry's name must go as well; cachedToken looks only for a value and would not notice a
    // name left behind.
    EXPECT_EQ(tp::CLIEnv::read(env->cacheFile()).find("container-registry-access-token"),
              std::string::npos);
  }
}

TEST_F(RegistryHelper, InstallHelperAsksForAFolder) {
  // The answers begin with `~` and the expected messages show full paths, which proves the
  // expansion. `~/bin/docker` exists but is a file, so it passes the first check and fails the
  // second.
  struct Case {
    std::string answer, error;
  } cases[] = {
      {"~/bin", ""},
      {"~/missing", "the selected path could not be found, stat " + env->home() +
                        "/missing: No such file or directory"},
      {"~/bin/docker", "the selected path ('" + bin.string() + "/docker') is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Keeps a helper from an earlier case from passing for this one's result, and leaves `bin`
    // with only the engine script for the count further down.
    fs::remove(bin / "docker-credential-tovra");
    auto r = env->run({"auth", "cr", "install-helper"}, c.answer + "\n");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(tp::CLIEnv::read((bin / "docker-credential-tovra").string()), kScript);
      EXPECT_EQ(modeOf(bin / "docker-credential-tovra"), 0755u);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    }
  }
  // A prompt that gets no answer.
  auto unanswered = env->run({"auth", "cr", "install-helper"});
  EXPECT_EQ(unanswered.status, 1);
  // The error names the folder that was offered. It is that of the real binary, because the
  // program looks through the link it was started by.
  std::string program = fs::canonical(testsupport::tovraBinary()).parent_path().string();
  EXPECT_TRUE(unanswered.err.starts_with("Error: the selected path ('" + program +
                                         "') could not be validated, "))
      << unanswered.err;
  // Refusals leave nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);

  // --disable-prompt: beside the program, without asking. A link of the program stands in for
  // an installed copy, so the build tree stays as it is.
  testsupport::TempDir installed;
  // A hard link is a name of its own for the file, so the program finds itself in this folder. A
  // symbolic link would lead back to the build folder, and the helper would land there.
  fs::create_hard_link(testsupport::tovraBinary(), installed.path() + "/tovra");
  auto r = run({installed.path() + "/tovra", "auth", "cr", "install-helper", "--disable-prompt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The flag drops the introduction as well as the question.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tp::CLIEnv::read(installed.path() + "/docker-credential-tovra"), kScript);
}

TEST_F(RegistryHelper, ARefusedConfirmationLeavesTheConfigurationAlone) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "tmux is not installed";
  // Installed beforehand, so that the confirmation is the only question left for `configure` to
  // ask.
  ASSERT_EQ(env->run({"auth", "cr", "install-helper"}, bin.string() + "\n").status, 0);
  fs::create_directories(engineDir);
  std::ofstream(engineDir / "config.json") << R"({"auths": {}})";
  testsupport::TmuxPane pane(env->env, env->argv({"auth", "cr", "configure"}), 250);
  ASSERT_TRUE(pane.shows("This operation will update the Docker configuration file '" +
                         (engineDir / "config.json").string() + "', do you want to continue?"))
      << pane.screen();
  pane.keys("Enter");  // the cursor starts on "No"
  // Waits for the program to end, so the file is not compared while it might still be written.
  ASSERT_TRUE(pane.shows("[exit 1]")) << pane.screen();
  EXPECT_NE(pane.screen().find("Error: operation cancelled by user"), std::string::npos)
      << pane.screen();
  // The change was already made in memory when the question appeared; the untouched text shows
  // that it was not saved.
  EXPECT_EQ(tp::CLIEnv::read((engineDir / "config.json").string()), R"({"auths": {}})");
}

// A login of the engine's own, made while the question waits, is in the file that the answer
// saves.
TEST_F(RegistryHelper, ALoginMadeWhileTheQuestionWaitsIsKept) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "tmux is not installed";
  ASSERT_EQ(env->run({"auth", "cr", "install-helper"}, bin.string() + "\n").status, 0);
  fs::create_directories(engineDir);
  std::string config = (engineDir / "config.json").string();
  std::ofstream(config) << R"({"auths": {}})";
  testsupport::TmuxPane pane(env->env, env->argv({"auth", "cr", "configure"}), 250);
  // The question appears only after the configuration was first read, so a file replaced from here
  // on differs from the copy the program holds.
  ASSERT_TRUE(pane.shows("do you want to continue?")) << pane.screen();
  // Written under another name and then moved over the old file, so the program reads either the
  // old text or the whole new one.
  std::ofstream(config + ".login") << R"({"auths": {"x.example": {"auth": "dTpw"}}})";
  fs::rename(config + ".login", config);
  // The cursor starts on "No", so one step down is needed to agree.
  pane.keys("Down Enter");
  ASSERT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  EXPECT_NE(pane.screen().find("Docker configuration file successfully updated."),
            std::string::npos)
      << pane.screen();
  json saved = json::parse(tp::CLIEnv::read(config));
  // This login can only come from the second reading; saving the first copy would have lost it.
  EXPECT_EQ(saved["auths"], json::parse(R"({"x.example": {"auth": "dTpw"}})")) << saved.dump();
  EXPECT_EQ(saved["credHelpers"][host], "tovra") << saved.dump();
}

// A real client of the helper protocol: skopeo reads the engine configuration that `configure`
// wrote, runs the helper for the registry's credentials and lists the tags with a pull token.
TEST_F(RegistryHelper, SkopeoListsTagsThroughTheHelper) {
  // `command` is built into the shell and not a program of its own, hence the shell. A status
  // other than 0 means that skopeo was not found.
  if (testsupport::runProcess({"/bin/sh", "-c", "command -v skopeo"}).status != 0)
    TOVRA_MISSING_PART() << "skopeo is not installed";
  env->env["TOVRA_DISABLE_PROMPTS"] = "true";
  auto r = env->run({"auth", "cr", "configure"}, bin.string() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path certs = fs::path(env->home()) / "certs";
  fs::create_directories(certs);
  // skopeo takes the authorities it accepts from the `.crt` files of the folder given as
  // `--cert-dir`, so the ending of the name matters.
  fs::copy_file(tp::registryCAFile(env->platform()), certs / "ca.crt");
  fs::path runtime = fs::path(env->home()) / "run";
  fs::create_directories(runtime);
  // A runtime folder of the test's own keeps skopeo away from what the user running the tests has
  // in theirs.
  env->env["XDG_RUNTIME_DIR"] = runtime.string();
  // The file holds no login for this host, only the helper's name, so skopeo must start the
  // helper, which it finds through the search path set up for the test.
  r = run({"skopeo", "list-tags", "--authfile", (engineDir / "config.json").string(), "--cert-dir",
           certs.string(), "docker://" + host + "/acme/shop/web"});
  ASSERT_EQ(r.status, 0) << r.err;
  json tags = json::parse(r.out);
  EXPECT_EQ(tags["Tags"], json::parse(R"(["1.0", "latest"])"));
  auto calls = env->platform().httpCalls(tp::kContainerRegistry);
  ASSERT_TRUE(calls);
  // The tags alone would not show how they were obtained; this request shows that skopeo went to
  // the registry's token service.
  EXPECT_NE(std::find(calls->begin(), calls->end(), "GET /auth"), calls->end());
}

}  // namespace
}  // namespace tovra::cmd
