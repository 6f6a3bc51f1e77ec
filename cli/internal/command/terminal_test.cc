// The prompts and the editor loop as a user meets them: the sample program in
// a real terminal (a tmux pane), and with its input redirected.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/missing_part.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

const std::string kSample = PROMPT_SAMPLE;

std::string sh(const std::string& command) {
  return testsupport::runProcess({"sh", "-c", command}).out;
}

// One tmux server per test, running the sample once; the pane stays after the
// sample ends and shows its exit status and the terminal's settings then.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v tmux").empty()) TOVRA_MISSING_PART() << "no tmux";
  }
  void TearDown() override { stop(); }
  void stop() {
    if (!tmux_.empty()) sh(tmux_ + " kill-server");
    tmux_.clear();
  }
  // A server of its own for every run: one that is still shutting down must
  // not take the next session.
  void start(const std::string& args, const std::string& env = "") {
    stop();
    tmux_ = fmt::format("tmux -L tovra-prompt-{}-{} -f /dev/null", getpid(), ++sessions_);
    std::string script = dir_.path() + "/run.sh";
    std::ofstream(script) << env << "\n'" << kSample << "' " << args << "\n"
                          << "echo \"[exit $?]\"\n"
                          << "stty -a | tr ' ;' '\\n\\n' | grep -x -e isig -e icanon -e echo | "
                             "tr '\\n' ' '; echo '[settings]'\n"
                          << "sleep 600\n";
    sh(fmt::format("{} new-session -d -x 120 -y 30 \"sh '{}'\"", tmux_, script));
  }
  void keys(const std::string& k) { sh(tmux_ + " send-keys -t0 " + k); }
  void text(const std::string& t) { sh(tmux_ + " send-keys -t0 -l -- '" + t + "'"); }
  // The pane drops the blanks at the ends of lines.
  std::string screen() { return sh(tmux_ + " capture-pane -p -t0"); }
  bool shows(const std::string& want) {
    for (int i = 0; i < 200; i++) {
      if (screen().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The sample has ended with `status` and left the terminal as it found it.
  void endsWith(int status) {
    EXPECT_TRUE(shows(fmt::format("[exit {}]", status))) << screen();
    EXPECT_TRUE(shows("isig icanon echo [settings]")) << screen();
  }

  testsupport::TempDir dir_;
  std::string tmux_;
  static inline int sessions_ = 0;
};

TEST_F(Terminal, ConfirmationNoYesAndInterrupt) {
  struct Case {
    const char* name;
    const char* keys;
    const char* want;
    int status;
  } cases[] = {
      {"Enter on the first item", "Enter", "answer: no", 0},
      {"down to Yes", "Down Enter", "answer: yes", 0},
      {"Ctrl-C", "C-c", "Prompt failed: interrupted", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start("confirm");
    ASSERT_TRUE(shows("Delete it?\nDo you want to continue ?\n> No\n  Yes")) << screen();
    keys(c.keys);
    EXPECT_TRUE(shows(c.want)) << screen();
    endsWith(c.status);
  }
}

TEST_F(Terminal, TypedConfirmationAsksUntilTheNameIsRight) {
  start("--disable-prompt typed");
  ASSERT_TRUE(shows("Delete it for good?\nPlease type the name of the service to confirm."))
      << screen();
  text("my-sv");
  keys("Enter");
  ASSERT_TRUE(shows("invalid name entered")) << screen();
  text("my-svx");
  keys("BSpace");
  text("c");
  keys("Enter");
  EXPECT_TRUE(shows("confirm. my-svc\nanswer: yes")) << screen();
  endsWith(0);

  // The third wrong name ends it.
  start("typed");
  ASSERT_TRUE(shows("Please type the name of the service to confirm.")) << screen();
  for (const char* name : {"my-sv", "my-svx", "my-svcc"}) {
    text(name);
    keys("Enter");
  }
  EXPECT_TRUE(shows("confirm. my-svcc\ninvalid name entered\nPrompt failed: invalid name entered"))
      << screen();
  endsWith(1);
}

TEST_F(Terminal, PasswordIsNotShown) {
  start("password");
  ASSERT_TRUE(shows("Password:")) << screen();
  text("hunter2");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(screen().find("hunter2"), std::string::npos) << screen();
  keys("Enter");
  EXPECT_TRUE(shows("Password:\nanswer: hunter2")) << screen();
  endsWith(0);
}

// The editor refuses nothing but writes "bad" first; the user asks for
// another pass, which starts from "bad" and fixes it.
TEST_F(Terminal, EditLoopReopensTheEditorOnTheUsersText) {
  std::string tmp = dir_.path() + "/tmp", log = dir_.path() + "/log";
  fs::create_directory(tmp);
  std::string editor = dir_.path() + "/editor.sh";
  std::ofstream(editor)
      << "#!/bin/sh\n"
      << "echo \"$(stat -c %a \"$1\") $(cat \"$1\")\" >> '" << log << "'\n"
      << "if grep -q bad \"$1\"; then echo ok > \"$1\"; else echo bad > \"$1\"; fi\n";
  fs::permissions(editor, fs::perms::owner_all);
  start("edit", fmt::format("export TMPDIR='{}' EDITOR='{}'", tmp, editor));
  ASSERT_TRUE(
      shows("Error: the descriptor was refused\nWould you like to edit the descriptor again?"))
      << screen();
  keys("Down Enter");
  EXPECT_TRUE(shows("answer: ok")) << screen();
  endsWith(0);
  std::ifstream in(log);
  std::string runs((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(runs, "600 spec: {}\n600 bad\n");
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(Terminal, EditLoopWithPromptsDisabledStopsAtTheRefusal) {
  std::string tmp = dir_.path() + "/tmp";
  fs::create_directory(tmp);
  std::string editor = dir_.path() + "/spoil.sh";
  std::ofstream(editor) << "#!/bin/sh\nsed -i s/spec/bad/ \"$1\"\n";
  fs::permissions(editor, fs::perms::owner_all);
  start("--disable-prompt edit", fmt::format("export TMPDIR='{}' EDITOR='{}'", tmp, editor));
  EXPECT_TRUE(shows("Error: the descriptor was refused\n[exit 1]")) << screen();
  EXPECT_TRUE(fs::is_empty(tmp));
}

// Without a terminal no confirmation is asked, whatever the input says (`yes |` says the same
// without end); a password can still be read.
TEST(RedirectedInput, PromptsNeitherHangNorGuess) {
  std::string endless;
  while (endless.size() < (1 << 20)) endless += "my-svc\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string wantOut;
    int status;
  } cases[] = {
      {"confirmation",
       {"confirm"},
       "Yes\n",
       "Delete it?\nPrompt failed: input is not a terminal\n",
       1},
      {"confirmation, prompts disabled", {"--disable-prompt", "confirm"}, "", "answer: yes\n", 0},
      {"typed confirmation",
       {"typed"},
       "my-svc\n",
       "Delete it for good?\nPrompt failed: input is not a terminal\n",
       1},
      {"typed confirmation fed without end",
       {"typed"},
       endless,
       "Delete it for good?\nPrompt failed: input is not a terminal\n",
       1},
      {"password", {"password"}, "s3cret\n", "Password: \nanswer: s3cret\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kSample};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::ProcessOptions options;
    options.input = c.input;
    auto got = testsupport::runProcess(argv, options);
    EXPECT_EQ(got.out, c.wantOut);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, c.status);
  }
}

}  // namespace
