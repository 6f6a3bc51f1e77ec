// Completion of the built program in real shells: each shell loads the script
// that `tovra completion SHELL` writes, the way its help says, and <TAB> asks
// the program itself for the candidates.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/missing_part.h"
#include "tests/support/process.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::runProcess;
using Words = std::set<std::string>;

bool have(const std::string& program) {
  return runProcess({"sh", "-c", "command -v " + program}).status == 0;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last word of a line, the blanks at its end left out.
std::string lastWord(std::string_view line) {
  line = line.substr(0, line.find_last_not_of(' ') + 1);
  return std::string(line.substr(line.rfind(' ') + 1));
}

struct Case {
  std::string line;  // typed before <TAB>
  Words offered;     // what <TAB> offers
  bool only = true;  // false: at least these
  Words notOffered = {};
};

// The same lines for every shell; the program's cwd holds a.yaml and b.yaml.
const Case kCases[] = {
    {"tovra pro", {"projects"}},
    // Neither hidden commands nor aliases beside the names.
    {"tovra ",
     {"auth", "completion", "config", "docs", "organizations", "projects", "regions", "roles",
      "services", "version"},
     false,
     {"generate-markdown-docs", "stores", "org", "svc"}},
    {"tovra org", {"organizations"}},
    {"tovra st", {}},  // an alias of the hidden stores
    {"tovra gen", {}},
    {"tovra projects ",
     {"config", "delete", "get", "hostnames", "list", "new", "regions", "tokens", "update"},
     false},
    {"tovra svc ", {"deploy", "get", "list"}, false},
    {"tovra auth ",
     {"login", "logout", "tokens"},
     false,
     {"password", "verify-email", "resend-email-verification"}},
    {"tovra projects list --o", {"--organization", "--output"}},
    {"tovra --h", {"--help"}},             // --host is hidden
    {"tovra completion --s", {}},          // --shell is deprecated
    {"tovra services deploy --with", {}},  // all three hidden
    {"tovra projects list --output=json --o", {"--organization"}},
    {"tovra -o json pro", {"projects"}},
    {"tovra --context=dev projects l", {"list"}},
    // The value of a flag: file names.
    {"tovra -o ", {"a.yaml", "b.yaml"}},
};

void expectOffers(const Case& c, const Words& got) {
  if (c.only) {
    EXPECT_EQ(got, c.offered);
    return;
  }
  for (const std::string& w : c.offered) EXPECT_TRUE(got.contains(w)) << w << " missing";
  for (const std::string& w : c.notOffered) EXPECT_FALSE(got.contains(w)) << w << " offered";
}

// The program on the PATH as "tovra", a home and a working directory of its
// own; nothing the program is asked for leaves loopback.
class Completion : public ::testing::Test {
 protected:
  Completion() {
    fs::create_directories(bin());
    fs::create_symlink(fs::absolute(testsupport::tovraBinary()), bin() / "tovra");
    fs::create_directories(home());
    fs::create_directories(work());
    std::ofstream(work() / "a.yaml");
    std::ofstream(work() / "b.yaml");
  }
  fs::path dir() const { return dir_.path(); }
  fs::path bin() const { return dir() / "bin"; }
  fs::path home() const { return dir() / "home"; }
  fs::path work() const { return dir() / "work"; }

  std::map<std::string, std::string> env() const {
    return {{"PATH", bin().string() + ":/usr/bin:/bin"},
            {"HOME", home().string()},
            {"TERM", "xterm"},
            {"HISTFILE", "/dev/null"},
            {"TOVRA_MANAGEMENT_ENDPOINT", "127.0.0.1:1"},
            {"TOVRA_DOWNLOADS_URL", "https://127.0.0.1:1"}};
  }

  testsupport::TempDir dir_;
};

// An interactive shell in a tmux pane, with its files in `dir` (a fresh one
// for every pane: a server still shutting down must not take the next).
// After the line and <TAB>, Ctrl-T (bound by the shell's start-up lines) saves
// the edited line to a file: once it is there, the completion has run and the
// pane shows its outcome.
class Pane {
 public:
  Pane(const fs::path& dir, const std::map<std::string, std::string>& env, const fs::path& cwd,
       const std::string& shell, const std::string& startup)
      : dir_(dir), socket_((dir / "tmux").string()) {
    fs::create_directories(dir);
    std::string envArgs;
    for (const auto& [k, v] : env) envArgs += fmt::format(" '{}={}'", k, v);
    std::ofstream(dir / "startup")
        << startup << "\necho ready > '" << (dir / "ready").string() << "'\n";
    tmux({"new-session", "-d", "-x", "200", "-y", "50", "-c", cwd.string(),
          "exec env -i" + envArgs + " " + shell});
    tmux({"send-keys", "-t0", "-l", "--", "source '" + (dir / "startup").string() + "'"});
    tmux({"send-keys", "-t0", "Enter"});
    ready_ = waitFor(dir / "ready");
  }
  ~Pane() { tmux({"kill-server"}); }
  bool ready() const { return ready_; }

  std::string screen() { return tmux({"capture-pane", "-p", "-t0"}); }

  // What <TAB> after `line` offers: the words it lists, or the one it
  // completed the line with.
  Words complete(const std::string& line) {
    fs::path saved = dir_ / "line";
    fs::remove(saved);
    tmux({"send-keys", "-t0", "C-u", "C-l"});
    tmux({"send-keys", "-t0", "-l", "--", line});
    tmux({"send-keys", "-t0", "Tab", "C-t"});
    if (!waitFor(saved)) {
      ADD_FAILURE() << "no answer to <TAB>:\n" << screen();
      return {};
    }
    std::string edited = read(saved);
    std::string shown = screen();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string again = screen();
      if (again == shown) break;
      shown = again;
    }
    // The listing sits between the prompt's line and the next prompt.
    Words words;
    std::istringstream lines(shown);
    bool atPrompt = false;
    for (std::string l; std::getline(lines, l);) {
      if (l == ">" || l.starts_with("> ")) {
        if (atPrompt) break;
        atPrompt = true;
        continue;
      }
      if (!atPrompt) continue;
      std::istringstream tokens(l.substr(0, l.find(" -- ")));  // zsh: "name  -- description"
      for (std::string t; tokens >> t;) words.insert(t);
    }
    if (words.empty() && edited != line) words.insert(lastWord(edited));
    return words;
  }

 private:
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    return runProcess(args).out;
  }
  // A shell's start (compinit, bash-completion) and a <TAB> that runs the program can take
  // tens of seconds on a loaded machine under the sanitizers; only a failure waits it all.
  static bool waitFor(const fs::path& file) {
    for (int i = 0; i < 6000; ++i) {
      if (fs::exists(file)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path dir_;
  std::string socket_;
  bool ready_ = false;
};

// The words bash offers, a flag that takes a value without the "=" it comes with.
Words withoutEquals(Words offered) {
  Words out;
  for (std::string w : offered) {
    if (w.starts_with("--") && w.ends_with("=")) w.pop_back();
    out.insert(w);
  }
  return out;
}

TEST_F(Completion, Bash) {
  if (!have("bash") || !have("tmux")) TOVRA_MISSING_PART() << "no bash or tmux";
  // The program notes every run: the script names the whole tree, so <TAB> runs nothing.
  fs::remove(bin() / "tovra");
  std::ofstream(bin() / "tovra") << "#!/bin/sh\necho \"$*\" >> '" << (dir() / "runs").string()
                                 << "'\nexec '" << fs::absolute(testsupport::tovraBinary()).string()
                                 << "' \"$@\"\n";
  fs::permissions(bin() / "tovra", fs::perms::owner_all);
  const std::string package = "/usr/share/bash-completion/bash_completion";
  std::string loads;
  for (bool withPackage : {false, true}) {
    if (withPackage && !fs::exists(package)) continue;
    loads += "completion bash\n";
    SCOPED_TRACE(withPackage ? "with bash-completion" : "without bash-completion");
    fs::path at = dir() / (withPackage ? "bash-with-package" : "bash");
    std::string saveLine = fmt::format(
        R"(bind -x '"\C-t": printf %s "$READLINE_LINE" > {0}/line.new && mv {0}/line.new {0}/line')",
        at.string());
    Pane pane(at, env(), work(), "bash --norc --noprofile -i",
              fmt::format("PS1='> '\n{}\nsource <(tovra completion bash)\n"
                          "bind 'set show-all-if-ambiguous on'\nbind 'set bell-style none'\n{}",
                          withPackage ? "source " + package : "", saveLine));
    ASSERT_TRUE(pane.ready()) << pane.screen();
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.line);
      expectOffers(c, withoutEquals(pane.complete(c.line)));
    }
    EXPECT_EQ(pane.complete("tovra projects list --out"), Words{"--output="});
    EXPECT_EQ(pane.complete("tovra services deploy --min"), Words{"--min-instances="});
  }
  EXPECT_EQ(read(dir() / "runs"), loads);
}

TEST_F(Completion, Zsh) {
  if (!have("zsh") || !have("tmux")) TOVRA_MISSING_PART() << "no zsh or tmux";
  fs::path at = dir() / "zsh";
  fs::create_directories(at / "zfunc");
  Pane pane(at, env(), work(), "zsh -f -i",
            fmt::format("PS1='> '\ntovra completion zsh > '{0}/zfunc/_tovra'\n"
                        "fpath=('{0}/zfunc' $fpath)\nautoload -Uz compinit\ncompinit -u -D\n"
                        "save-line() {{ print -rn -- \"$BUFFER\" > '{0}/line.new' && "
                        "mv '{0}/line.new' '{0}/line' }}\n"
                        "zle -N save-line\nbindkey '^T' save-line",
                        at.string()));
  ASSERT_TRUE(pane.ready()) << pane.screen();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    expectOffers(c, pane.complete(c.line));
  }
  pane.complete("tovra projects ");
  EXPECT_NE(pane.screen().find("-- List all projects."), std::string::npos) << pane.screen();
}

TEST_F(Completion, Fish) {
  if (!have("fish")) TOVRA_MISSING_PART() << "no fish";
  auto complete = [&](const std::string& line) {
    return runProcess({"fish", "--no-config", "-c",
                       "tovra completion fish | source; complete -C $argv[1]", line},
                      {.env = env(), .input = "", .cwd = work().string()})
        .out;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    Words words;
    std::istringstream lines(complete(c.line));
    for (std::string l; std::getline(lines, l);) words.insert(l.substr(0, l.find('\t')));
    expectOffers(c, words);
  }
  EXPECT_EQ(complete("tovra pro"), "projects\tManage your Tovra projects.\n");
}

// Each <TAB> runs the program: it answers at once and runs no command, so
// reads no configuration and writes no file.
TEST_F(Completion, CallbackTouchesNothing) {
  struct Run {
    std::vector<std::string> argv;
    std::string want;  // in the answer
  } runs[] = {
      {{"__complete", "projects", ""}, "list\tList all projects.\n"},
      {{"__completeNoDesc", "--context", "dev", "projects", "list", "--output", ""}, ":0\n"},
  };
  for (Run& r : runs) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(r.argv, " ")));
    r.argv.insert(r.argv.begin(), testsupport::tovraBinary());
    testsupport::ProcessResult got = runProcess(r.argv, {.env = env(), .input = "", .cwd = ""});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_NE(got.out.find(r.want), std::string::npos) << got.out;
  }
  EXPECT_TRUE(fs::is_empty(home()));
}

}  // namespace
}  // namespace tovra::cmd
