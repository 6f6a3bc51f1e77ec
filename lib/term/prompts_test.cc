/*
 * Runs the selection list, the text prompt and password entry on scripted input and compares the
 * answer, the error text and the bytes drawn. Scripted keeps input and output in memory, and the
 * prompts read it key by key. Piped adds the descriptor of a real pipe, which makes the prompts
 * treat the same kind of stream as redirected input and read it by lines. Tables of cases run in a
 * loop under SCOPED_TRACE, so a failure names its case.
 */
#include "lib/term/prompts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace term {
namespace {

const std::vector<std::string> kNoYes = {"No", "Yes"};

// Keys typed into a console with no terminal behind it.
struct Scripted {
  explicit Scripted(std::string keys) : in(std::move(keys)) {}
  std::istringstream in;
  std::ostringstream out;
  // Stands after the streams because members are initialised in the order of declaration. The
  // prompts take the descriptor -1 as a source of keys, not as a closed input.
  Console console{in, out, -1};
};

// Input from a pipe: what a program sees when its input is redirected.
struct Piped : Scripted {
  explicit Piped(std::string lines) : Scripted(std::move(lines)) {
    EXPECT_EQ(pipe(fds), 0);
    // Nothing is written to the pipe: the console still takes its text from the string stream, and
    // the descriptor just decides what kind of input the prompt sees.
    console.fd = fds[0];
  }
  ~Piped() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

// The end stops are told apart from wrapping round: three downs and four ups on two items finish
// at 0 when the cursor stops, but would finish at 1 if it wrapped. In the last case Ctrl-P at the
// top stays at 0 and Ctrl-N then moves to 1. A start of 7 becomes the last index, 1.
TEST(SelectItem, MovesAndChooses) {
  struct Case {
    const char* name;
    std::string keys;
    size_t cursor;
    size_t want;
  } cases[] = {
      {"enter takes the start", "\r", 0, 0},
      {"down arrow", "\x1b[B\r", 0, 1},
      {"j and k", "jjk\n", 0, 0},
      {"stops at the ends", "\x1b[B\x1b[B\x1b[B\x1b[A\x1b[A\x1b[A\x1b[A\r", 0, 0},
      {"start beyond the end", "\r", 7, 1},
      {"other keys are ignored", "xy \t\x1b[C\x10\x0e\r", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.keys);
    auto got = selectItem(s.console, "Continue?", kNoYes, c.cursor);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(s.out.str().ends_with("Continue? " + kNoYes[c.want] + "\n")) << s.out.str();
  }
}

TEST(SelectItem, DrawsTheCursor) {
  Scripted s("j\r");
  ASSERT_TRUE(selectItem(s.console, "Pick", kNoYes));
  // The title and two items take three lines. A move goes up two lines and rewrites the items,
  // erasing each line first; Enter goes up three, to the title, and clears from there to the end
  // of the screen.
  EXPECT_EQ(s.out.str(),
            "Pick\n\r\x1b[2K> No\n\r\x1b[2K  Yes\n"
            "\x1b[2A\r\x1b[2K  No\n\r\x1b[2K> Yes\n"
            "\x1b[3A\r\x1b[JPick Yes\n");
}

// Ctrl-C ends the list although an Enter follows it, and moving the cursor without Enter chooses
// nothing when the input runs out.
TEST(SelectItem, Failures) {
  struct Case {
    const char* name;
    std::string keys;
    std::string want;
  } cases[] = {
      {"ctrl-c", "j\x03\r", "interrupted"},
      {"ctrl-d", "\x04", "end of input"},
      {"input ends", "jj", "end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.keys);
    auto got = selectItem(s.console, "Pick", kNoYes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  // The line equals the text of an item, yet it is not taken as an answer. The empty output shows
  // that the refusal comes before the title is drawn.
  Piped p("Yes\n");
  auto got = selectItem(p.console, "Pick", kNoYes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "input is not a terminal");
  EXPECT_EQ(p.out.str(), "");
}

TEST(PromptText, EditsAndValidates) {
  // The returned lambda holds its own copy of the wanted text, since it outlives the parameter.
  auto mustBe = [](std::string want) {
    return [want](std::string_view s) -> base::Result<void> {
      if (s != want) return base::failf("invalid name entered");
      return {};
    };
  };
  // Backspace after "café" must take both bytes of the last character, or a stray byte would stay
  // before the "e". Three backspaces turn "my-abc" into "my-", and "svc" completes it. If a
  // refused default were offered again, the second entry would read "my-abcmy-svc".
  struct Case {
    const char* name;
    std::string keys;
    std::string initial;
    std::string want;
    bool refused;
  } cases[] = {
      {"typed", "my-svc\r", "", "my-svc", false},
      {"backspace removes a whole utf-8 character",
       "caf\xc3\xa9\x7f"
       "e\r",
       "", "cafe", false},
      {"ctrl-u clears", "junk\x15my-svc\n", "", "my-svc", false},
      {"initial text is editable", "\x7f\x7f\x7fsvc\r", "my-abc", "my-svc", false},
      {"refused, then typed again", "my-sv\rmy-svc\r", "", "my-svc", true},
      {"a refused default is not offered again", "\rmy-svc\r", "my-abc", "my-svc", true},
      {"cut-off last line counts", "my-svc", "", "my-svc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.keys);
    auto got =
        promptText(s.console, {.label = "Name", .initial = c.initial, .validate = mustBe(c.want)});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    // The error must stand on its own line with a new label right after it, and must be absent
    // where nothing was refused.
    EXPECT_EQ(s.out.str().find("invalid name entered\nName: ") != std::string::npos, c.refused)
        << s.out.str();
  }
}

// Text typed before Ctrl-C is dropped. Input that ends with nothing typed is a failure, unlike the
// cut-off last line in the test above.
TEST(PromptText, Failures) {
  struct Case {
    const char* name;
    std::string keys;
  } cases[] = {{"ctrl-c", "abc\x03"}, {"ctrl-d on an empty line", "\x04"}, {"no input", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.keys);
    EXPECT_FALSE(promptText(s.console, {.label = "Name"}));
  }
}

TEST(PromptText, ReadsLinesFromAPipe) {
  Piped p("wrong\r\nmy-svc\n");
  auto got = promptText(p.console, {.label = "Type it.", .validate = [](std::string_view s) {
                                      return s == "my-svc" ? base::Result<void>()
                                                           : base::failf("invalid name entered");
                                    }});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "my-svc");
  // A label that ends in a full stop gets just a space, where "Name" gets a colon as well. The
  // line break after each label comes from the prompt, as a pipe echoes none.
  EXPECT_EQ(p.out.str(), "Type it. \ninvalid name entered\nType it. \n");

  Piped empty("\n");
  EXPECT_EQ(promptText(empty.console, {.label = ">", .initial = "/usr/bin"}).value(), "/usr/bin");
  EXPECT_EQ(empty.out.str(), "> [/usr/bin] \n");

  // A pipe that runs dry while the answer is still refused ends the prompt.
  Piped dry("wrong\n");
  auto never = promptText(dry.console, {.label = "Name", .validate = [](std::string_view) {
                                          return base::Result<void>(base::failf("no"));
                                        }});
  ASSERT_FALSE(never);
  // One refusal is below the limit, so the prompt asks again, and the error is that of the second
  // read, not the validator's "no".
  EXPECT_EQ(never.error().text(), "end of input");

  // An answer that only a person may give is not taken from a pipe, which is not read.
  Piped yes("my-svc\n");
  auto refused = promptText(yes.console, {.label = "Name", .terminalOnly = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "input is not a terminal");
  EXPECT_EQ(yes.out.str(), "");
}

// Neither a pipe that answers the same without end nor keys do keep a prompt asking: the third
// refusal is its end.
TEST(PromptText, GivesUpAtTheThirdRefusal) {
  auto refuse = [](std::string_view) { return base::Result<void>(base::failf("invalid name")); };
  // Five lines here and four entries below are more than three, so the prompt must stop by its
  // count; running out of input would give a different error.
  Piped piped(std::string(100, 'y').append("\n") + "y\ny\ny\ny\n");
  Scripted keyed("y\ry\ry\ry\r");
  for (Scripted* s : {static_cast<Scripted*>(&piped), &keyed}) {
    auto got = promptText(s->console, {.label = "Name", .validate = refuse});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid name");
    size_t asked = 0;
    for (size_t at = 0; (at = s->out.str().find("Name: ", at)) != std::string::npos; ++at) ++asked;
    EXPECT_EQ(asked, 3u) << s->out.str();
  }
}

// A standard input that was closed reads as nothing, never as an empty answer or a file's lines:
// every prompt fails with "input is closed" before it draws, whether the descriptor is gone or
// held by one open for writing only.
TEST(Prompts, AClosedInputFailsEveryPrompt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // This leaves a number that names no descriptor. It stays that way just as long as nothing opens
  // a new one, which could be given the same number.
  int gone = dup(fds[0]);
  ASSERT_GE(gone, 0);
  close(gone);
  for (int fd : {fds[1], gone}) {
    SCOPED_TRACE(fd == gone ? "closed" : "write-only");
    // The stream holds a usable answer, so a prompt that looked at the stream and not at the
    // descriptor would succeed and be noticed.
    std::istringstream in("y\n");
    std::ostringstream out;
    Console console{in, out, fd};
    EXPECT_EQ(selectItem(console, "Pick", kNoYes).error().text(), "input is closed");
    EXPECT_EQ(promptText(console, {.label = "Name"}).error().text(), "input is closed");
    EXPECT_EQ(promptPassword(console, "Password: ").error().text(), "input is closed");
    EXPECT_EQ(out.str(), "");
  }
  close(fds[0]);
  close(fds[1]);
}

// Backspace removes the fourth character, which is then typed again, and neither the keys nor the
// correction leaves a trace in the output.
TEST(PromptPassword, ShowsNothingOfTheEntry) {
  Scripted s("s3cr\x7fr3t\r");
  EXPECT_EQ(promptPassword(s.console, "Password: ").value(), "s3cr3t");
  EXPECT_EQ(s.out.str(), "Password: \n");

  Piped p("from-a-pipe\n");
  EXPECT_EQ(promptPassword(p.console, "Password: ").value(), "from-a-pipe");
  EXPECT_EQ(p.out.str(), "Password: \n");

  Scripted interrupted("abc\x03");
  EXPECT_EQ(promptPassword(interrupted.console, "Password: ").error().text(), "interrupted");
}

}  // namespace
}  // namespace term
