#include "lib/cmdline/completion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/cmdline/sample_tree.h"
#include "tests/support/missing_part.h"

namespace cmdline {
namespace {

namespace fs = std::filesystem;

std::string answer(const Args& args) {
  sample::Vars v;
  Command root = sample::makeTree(v);
  std::ostringstream out, err;
  EXPECT_TRUE(Execute(root, args, out, err).result);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(v.log.empty()) << "completion ran a command";
  return out.str();
}

TEST(CompletionCallback, Candidates) {
  struct Case {
    Args args;
    const char* want;
  };
  const Case cases[] = {
      {{"__complete", "pro"}, "projects\tManage projects\n:4\n"},
      {{"__complete", ""},
       "help\tHelp about any command\nprojects\tManage projects\nservices\tManage services\n:4\n"},
      {{"__complete"},
       "help\tHelp about any command\nprojects\tManage projects\nservices\tManage services\n:4\n"},
      // An alias only when no name fits.
      {{"__complete", "svc"}, "svc\tManage services\n:4\n"},
      {{"__complete", "-v", "svc", ""}, "deploy\tDeploy a service\nlist\tList services\n:4\n"},
      {{"__complete", "projects", "--out"}, "--output\tset output format\n:4\n"},
      {{"__complete", "projects", "list", "-"},
       "--help\thelp for list\n-h\thelp for list\n--include-deleted\tinclude deleted projects\n"
       "--limit\tlist at most count projects\n-l\tlist at most count projects\n"
       "--output\tset output format\n-o\tset output format\n--quiet\tset quiet output\n"
       "-q\tset quiet output\n--timeout\tclient command timeout\n--verbose\tset verbose output\n"
       "-v\tset verbose output\n:4\n"},
      // Flags given already are not offered again, unless they repeat.
      {{"__complete", "projects", "list", "-o", "json", "--o"}, ":4\n"},
      {{"__complete", "svc", "deploy", "-p", "80", "--p"}, "--port\tports to expose\n:4\n"},
      // A flag's value, a positional argument: up to the shell.
      {{"__complete", "projects", "list", "--output", ""}, ":0\n"},
      {{"__complete", "projects", "list", "--output="}, ":0\n"},
      {{"__complete", "projects", "get", ""}, ":0\n"},
      // Arguments the command finds at run time.
      {{"__complete", "svc", "deploy", ""}, "cart\tThe shopping cart\ncheckout\n:0\n"},
      {{"__completeNoDesc", "svc", "deploy", "--image", "x", "ch"}, "checkout\n:0\n"},
      {{"__complete", "svc", "deploy", "cart", ""}, ":0\n"},
      {{"__complete", "nope", ""}, ":4\n"},
      {{"__completeNoDesc", "pro"}, "projects\n:4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(answer(c.args), c.want);
  }
}

// The sample program installed as "prog" in a directory of its own, with the
// four scripts beside it.
class Shells : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cmdline-shells-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // It notes every run, for the scripts that should not need one.
    std::ofstream(dir_ / "prog") << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "runs").string()
                                 << "'\nexec '" << CMDLINE_SAMPLE << "' \"$@\"\n";
    fs::permissions(dir_ / "prog", fs::perms::owner_all);
    sample::Vars v;
    Command root = sample::makeTree(v);
    std::ofstream(dir_ / "prog.bash") << [&] {
      std::ostringstream s;
      WriteBashCompletion(root, s);
      return s.str();
    }();
    fs::create_directories(dir_ / "zfunc");
    std::ofstream zsh(dir_ / "zfunc" / "_prog");
    WriteZshCompletion(root, zsh);
    std::ofstream fish(dir_ / "prog.fish");
    WriteFishCompletion(root, fish);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static bool have(const char* program) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
  }

  // Standard output of a shell command run with the program on the PATH.
  std::string run(const std::string& command) {
    std::string line = fmt::format("PATH='{}':\"$PATH\" {}", dir_.string(), command);
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // COMPREPLY after completing `line` (the cursor at its end) in bash.
  std::string bash(const std::string& line, bool withPackage) {
    std::ofstream(dir_ / "try.bash")
        << (withPackage ? "source /usr/share/bash-completion/bash_completion\n" : "") << "source '"
        << dir_.string() << "/prog.bash'\n"
        << "COMP_LINE='" << line << "'\n"
        << R"(COMP_POINT=${#COMP_LINE}
# Readline also splits at the "=" of COMP_WORDBREAKS.
read -ra COMP_WORDS <<<"${COMP_LINE//=/ = }"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
__start_prog
printf '%s\n' "${COMPREPLY[@]}"
)";
    return run("bash --norc --noprofile '" + (dir_ / "try.bash").string() + "'");
  }

  fs::path dir_;
};

TEST_F(Shells, Bash) {
  if (!have("bash")) TOVRA_MISSING_PART() << "no bash";
  bool package = fs::exists("/usr/share/bash-completion/bash_completion");
  for (bool withPackage : {false, true}) {
    if (withPackage && !package) continue;
    SCOPED_TRACE(withPackage ? "with bash-completion" : "without bash-completion");
    EXPECT_EQ(bash("prog pro", withPackage), "projects\n");
    EXPECT_EQ(bash("prog ", withPackage), "help\nprojects\nservices\n");
    // A flag that takes a value comes with its "=".
    EXPECT_EQ(bash("prog projects --out", withPackage), "--output=\n");
    EXPECT_EQ(bash("prog -o json svc ", withPackage), "deploy\nlist\n");
    EXPECT_EQ(bash("prog --output=json svc ", withPackage), "deploy\nlist\n");
    EXPECT_EQ(bash("prog projects list --output=json --l", withPackage), "--limit=\n");
    EXPECT_EQ(bash("prog projects list -vo json -", withPackage),
              "--help\n-h\n--include-deleted\n--limit=\n-l\n--quiet\n-q\n--timeout=\n");
    EXPECT_EQ(bash("prog proj ", withPackage), "get\nlist\n");
    // After an argument, or "--", no subcommand.
    EXPECT_EQ(bash("prog svc x ", withPackage), "\n");
    EXPECT_EQ(bash("prog -- ", withPackage), "\n");
    // A flag that repeats is offered again.
    EXPECT_EQ(bash("prog svc deploy cart -p 80 --p", withPackage), "--port=\n");
    // The tree is in the script: the program runs only for candidates of its own.
    EXPECT_FALSE(fs::exists(dir_ / "runs"));
    EXPECT_EQ(bash("prog svc deploy ", withPackage), "cart\ncheckout\n--image=\n");
    EXPECT_EQ(bash("prog svc deploy ch", withPackage), "checkout\n");
    // A required flag is offered until given.
    EXPECT_EQ(bash("prog svc deploy cart ", withPackage), "--image=\n");
    EXPECT_EQ(bash("prog svc deploy cart --image=x ", withPackage), "\n");
    std::ifstream runs(dir_ / "runs");
    std::stringstream got;
    got << runs.rdbuf();
    EXPECT_EQ(got.str(),
              "__completeNoDesc svc deploy \n__completeNoDesc svc deploy ch\n"
              "__completeNoDesc svc deploy cart \n__completeNoDesc svc deploy cart --image=x \n");
    fs::remove(dir_ / "runs");
  }
}

TEST_F(Shells, Fish) {
  if (!have("fish")) TOVRA_MISSING_PART() << "no fish";
  auto complete = [&](const std::string& line) {
    return run(fmt::format("fish --no-config -c \"source '{}/prog.fish'; complete -C '{}'\"",
                           dir_.string(), line));
  };
  EXPECT_EQ(complete("prog pro"), "projects\tManage projects\n");
  EXPECT_EQ(complete("prog projects --out"), "--output\tset output format\n");
  // A flag's value after "=" falls back to file names, the flag kept in front.
  EXPECT_EQ(complete("prog projects --output=" + dir_.string() + "/prog.fi"),
            "--output=" + dir_.string() + "/prog.fish\n");
}

// zsh completes only at an interactive line editor, so it runs in tmux.
TEST_F(Shells, Zsh) {
  if (!have("zsh") || !have("tmux")) TOVRA_MISSING_PART() << "no zsh or tmux";
  std::string tmux = fmt::format("tmux -L cmdline-test-{} -f /dev/null", ::getpid());
  run(fmt::format("{} new-session -d -x 150 -y 20 \"PATH='{}':$PATH TERM=xterm zsh -f -i\"", tmux,
                  dir_.string()));
  struct Stop {
    Shells* t;
    std::string tmux;
    ~Stop() { t->run(tmux + " kill-server"); }
  } stop{this, tmux};
  auto type = [&](const std::string& keys) { run(tmux + " send-keys -t0 -- " + keys); };
  auto screenShows = [&](const std::string& text) {
    for (int i = 0; i < 1200; ++i) {  // a minute: compinit is slow on a loaded machine
      if (run(tmux + " capture-pane -p -t0").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  type(
      fmt::format("'fpath=({}/zfunc $fpath); autoload -Uz compinit; compinit -u -D; "
                  "echo ready' Enter",
                  dir_.string()));
  ASSERT_TRUE(screenShows("\nready"));
  type("\"prog pro\" Tab");
  // The pane drops trailing blanks; the next line shows the blank was added.
  EXPECT_TRUE(screenShows("prog projects\n")) << run(tmux + " capture-pane -p -t0");
  type("\"--out\" Tab");
  EXPECT_TRUE(screenShows("prog projects --output\n")) << run(tmux + " capture-pane -p -t0");
  type(fmt::format("BSpace '={}/prog.fi' Tab", dir_.string()));
  EXPECT_TRUE(screenShows(fmt::format("prog projects --output={}/prog.fish\n", dir_.string())))
      << run(tmux + " capture-pane -p -t0");
}

TEST(CompletionScripts, NameTheProgram) {
  Command root({.use = "my-tool"});
  std::ostringstream bash, zsh, fish, ps;
  WriteBashCompletion(root, bash);
  WriteZshCompletion(root, zsh);
  WriteFishCompletion(root, fish);
  WritePowerShellCompletion(root, ps);
  EXPECT_NE(bash.str().find("complete -o default -F __start_my_tool my-tool\n"), std::string::npos);
  EXPECT_TRUE(zsh.str().starts_with("#compdef my-tool\n"));
  EXPECT_NE(fish.str().find("complete -c my-tool -f -a '(__my_tool_complete)'\n"),
            std::string::npos);
  EXPECT_NE(ps.str().find("Register-ArgumentCompleter -Native -CommandName 'my-tool'"),
            std::string::npos);
  EXPECT_EQ(ps.str().find("@PROG@"), std::string::npos);
}

}  // namespace
}  // namespace cmdline
