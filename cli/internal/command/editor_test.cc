/*
 * Runs the edit step and its retry loop against real shell scripts, and judges them by the
 * returned text, the exact error wording and what is left on disk. The fixture keeps the edited
 * file in one folder and the scripts with their log in another, so an empty temporary folder means
 * the edited file is gone. A test writes a script, may change EDITOR or PATH in the fixture's map,
 * calls the function and can then read what the script logged. The loop tests add an apply
 * callback that refuses short texts, and feed keystrokes through the input stream.
 */
#include "cli/internal/command/editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/internal/command/app.h"
#include "tests/support/process.h"

namespace tovra::command {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Real editor programs (shell scripts in a folder of their own) editing real
// temporary files; the App's environment points at both folders.
class Editor : public ::testing::Test {
 protected:
  Editor() : app(in, out, err) {
    env["TMPDIR"] = tmp.path();
    // Only the lookup of the editor sees this PATH. The script itself is spawned with the
    // process's real environment, which is how it still finds stat and head.
    env["PATH"] = bin.path();
    // The map is searched on every call, so a test can change env after the App is built.
    app.getenv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
  }
  // An editor script: `body` runs with the file as "$last"; every run first
  // logs its arguments, the file's mode and its first line.
  std::string editor(const std::string& name, const std::string& body) {
    fs::path p = fs::path(bin.path()) / name;
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "for a; do last=$a; printf '[%s]' \"$a\" >> '" << log() << "'; done\n"
                     << "echo \" $(stat -c %a \"$last\") $(head -n1 \"$last\")\" >> '" << log()
                     << "'\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::string log() const { return bin.path() + "/log"; }
  std::string runs() const { return readFile(log()); }
  bool tmpIsEmpty() const { return fs::is_empty(tmp.path()); }
  // The temporary file's name as the editor saw it, without its folder.
  std::string tempName(const std::string& logLine) const {
    // From "[TMP/route-7.yaml] 600 name: before" this takes "route-7.yaml": it skips the folder
    // and its slash, then stops at the bracket that closes the argument.
    size_t start = logLine.find(tmp.path());
    if (start == std::string::npos) return "";
    start += tmp.path().size() + 1;
    return logLine.substr(start, logLine.find(']', start) - start);
  }

  testsupport::TempDir tmp, bin;
  std::istringstream in;
  std::ostringstream out, err;
  std::map<std::string, std::string> env;
  // Declared after the streams and the map it works with, so they exist before it and outlive it.
  App app;
};

TEST_F(Editor, WithoutEditorVimEditsAPrivateFileThatIsRemovedAfterwards) {
  editor("vim", "echo 'name: edited' >> \"$last\"");
  auto got = Edit(app, "route-*.yaml", "name: before\n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "name: before\nname: edited\n");
  std::string run = runs();
  // The script logs before its body runs, so this is the mode and first line as the editor
  // received them.
  EXPECT_TRUE(run.ends_with("] 600 name: before\n")) << run;
  EXPECT_EQ(std::count(run.begin(), run.end(), '['), 1) << "only the file is passed: " << run;
  std::string name = tempName(run);
  // "route-" and ".yaml" take 11 characters together, so a longer name has something in place of
  // the star.
  EXPECT_TRUE(name.starts_with("route-") && name.ends_with(".yaml") && name.size() > 11) << name;
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(Editor, EditorValueNamesOneProgramThatNoShellRuns) {
  // The name holds a blank, a variable and a second command. It contains a slash and the file
  // exists, so the value stays one word; a shell would have split it and created "pwned" in the
  // current folder.
  std::string program = editor("my editor $HOME;touch pwned", "echo x > \"$last\"");
  env["EDITOR"] = program;
  auto got = Edit(app, "svc-*.yaml", "a\n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "x\n");
  std::string run = runs();
  EXPECT_TRUE(run.starts_with("[" + tmp.path() + "/svc-")) << run;
  EXPECT_EQ(std::count(run.begin(), run.end(), '['), 1) << "only the file is passed: " << run;
  EXPECT_FALSE(fs::exists("pwned"));
}

// A value that names no program is split into words as a shell would, and nothing expanded.
TEST_F(Editor, EditorValueOfSeveralWords) {
  std::string program = editor("code", "echo x > \"$last\"");
  struct Case {
    std::string value, args;
  } cases[] = {
      {"code --wait", "[--wait]"},
      {"  code\t-w  'a b' \"c \\\"d\\\"\" e\\ f $HOME  ", "[-w][a b][c \"d\"][e f][$HOME]"},
      {program + " --new-window", "[--new-window]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Scripts append to the log, so it is emptied to leave only this case's run for the prefix
    // check below.
    std::ofstream(log()) << "";
    env["EDITOR"] = c.value;
    auto got = Edit(app, "svc-*.yaml", "a\n");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "x\n");
    std::string run = runs();
    EXPECT_TRUE(run.starts_with(c.args + "[" + tmp.path() + "/svc-")) << run;
    EXPECT_TRUE(tmpIsEmpty());
  }
}

TEST_F(Editor, FailuresLeaveNoFileBehind) {
  editor("fails", "echo changed > \"$last\"; exit 3");
  editor("killed", "kill -TERM $$");
  // editor() makes no folders, so this one must exist before a script is written into it.
  fs::create_directory(bin.path() + "/rel");
  editor("rel/relative", "true");
  struct Case {
    const char* name;
    std::string editorValue;
    std::string path;
    std::string pattern;
    // Lookup errors name only the word that was looked up, while a failed run names the whole
    // EDITOR value: "no-such-editor" against "fails --wait".
    std::string want;
  } cases[] = {
      {"exit status", "fails", bin.path(), "x-*", "the editor 'fails' failed: exit status 3"},
      {"signal", "killed", bin.path(), "x-*", "the editor 'killed' failed: Terminated"},
      {"words", "fails --wait", bin.path(), "x-*",
       "the editor 'fails --wait' failed: exit status 3"},
      {"a first word not on PATH", "no-such-editor --wait", bin.path(), "x-*",
       "unable to start the editor 'no-such-editor': not found on PATH"},
      {"an open quote", "fails 'a", bin.path(), "x-*",
       "unable to start the editor 'fails 'a': unterminated quote"},
      {"not on PATH", "no-such-editor", bin.path(), "x-*",
       "unable to start the editor 'no-such-editor': not found on PATH"},
      {"relative PATH entries are not searched", "relative", "rel:./rel", "x-*",
       "unable to start the editor 'relative': not found on PATH"},
      {"not a program", bin.path() + "/log", bin.path(), "x-*",
       "unable to start the editor '" + bin.path() + "/log': Permission denied"},
      {"pattern with a folder", "fails", bin.path(), "../x-*",
       "unable to create a temporary file: pattern '../x-*' contains a path separator"},
  };
  // The "not a program" case needs the log to exist as a file without execute permission. Its path
  // has a slash, so it skips the PATH search and the failure comes from the spawn.
  std::ofstream(log()) << "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env["EDITOR"] = c.editorValue;
    env["PATH"] = c.path;
    auto got = Edit(app, c.pattern, "content\n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_TRUE(tmpIsEmpty());
  }
}

// Each run of this editor adds a line; the descriptor is taken once it has two.
class EditLoop : public Editor {
 protected:
  void SetUp() override {
    editor("vim", "echo added >> \"$last\"");
    apply = [this](const std::string& edited) -> base::Result<void> {
      applied.push_back(edited);
      // The text starts with one line: the first run makes it two and is refused, the second makes
      // it three and is accepted.
      if (std::count(edited.begin(), edited.end(), '\n') < 3) return base::failf("refused");
      return {};
    };
  }
  std::vector<std::string> applied;
  ApplyFunc apply;
};

TEST_F(EditLoop, EditsAgainFromTheUsersLastText) {
  // Down arrow, then Enter: the cursor starts on "No", so this picks "Yes". One answer is enough
  // because the second text is accepted.
  in.str("\x1b[B\r");
  auto got = TryEdit(app, "route-*.yaml", "name: r\n", apply);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(applied, (std::vector<std::string>{"name: r\nadded\n", "name: r\nadded\nadded\n"}));
  EXPECT_TRUE(
      out.str().starts_with("Error: refused\nWould you like to edit the descriptor again?\n"))
      << out.str();
  EXPECT_TRUE(tmpIsEmpty());
}

// Enter alone picks "No". With prompts disabled the loop must return before asking, since the
// confirmation would then answer yes each time and an editor that changes nothing would run
// forever.
TEST_F(EditLoop, RefusalStandsWhenTheUserDeclinesOrCannotBeAsked) {
  struct Case {
    const char* name;
    bool disabled;
    const char* keys;
    bool asked;
  } cases[] = {
      {"No", false, "\r", true},
      {"prompts disabled", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.flags.DisablePrompt = c.disabled;
    // str() replaces the text but keeps the stream's state flags, so an end of input reached in an
    // earlier case has to be cleared separately.
    in.clear();
    in.str(c.keys);
    out.str("");
    applied.clear();
    auto got = TryEdit(app, "route-*.yaml", "name: r\n", apply);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "refused");
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_EQ(out.str().empty(), !c.asked) << out.str();
  }
}

TEST_F(EditLoop, EditorFailureEndsTheLoopAtOnce) {
  env["EDITOR"] = editor("fails", "exit 1");
  auto got = TryEdit(app, "route-*.yaml", "name: r\n", apply);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the editor '" + bin.path() + "/fails' failed: exit status 1");
  // The error leaves the loop before apply is called, and no question is asked about it.
  EXPECT_TRUE(applied.empty());
}

}  // namespace
}  // namespace tovra::command
