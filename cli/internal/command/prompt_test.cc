/*
 * Checks the yes/no and typed confirmations and the reading of boolean environment variables
 * without a real terminal. The fixture feeds scripted keys through a string stream, answers
 * environment lookups from a map and collects what is printed. A test sets these up, calls a
 * prompt and compares the result with the screen text.
 */
#include "cli/internal/command/prompt.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/internal/command/app.h"

namespace tovra::command {
namespace {

// An App whose keyboard is a script and whose environment is a map.
class Prompts : public ::testing::Test {
 protected:
  Prompts() : app(in, out, err) {
    // Looks the name up at call time, so a test may change env between calls; a name not in the
    // map reads as an empty string.
    app.getenv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
  }
  void keys(const std::string& k) {
    // A case that ran out of input leaves the stream at end of file; without the reset the next
    // case could read no keys.
    in.clear();
    in.str(k);
  }
  std::istringstream in;
  std::ostringstream out, err;
  std::map<std::string, std::string> env;
  App app;
};

TEST_F(Prompts, GetenvBool) {
  struct Case {
    const char* value;
    bool want;
    const char* wantError;
  } cases[] = {
      {"", false, "getenv: environment variable empty"},
      {"1", true, nullptr},
      {"True", true, nullptr},
      {"T", true, nullptr},
      {"F", false, nullptr},
      {"FALSE", false, nullptr},
      {"yes", false, "invalid boolean value \"yes\""},
      {"tRUE", false, "invalid boolean value \"tRUE\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env["FLAG"] = c.value;
    auto got = GetenvBool(app, "FLAG");
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantError);
      // The EnvVarEmpty type marks the empty value alone; "yes" fails too, but with another error.
      EXPECT_EQ(got.error().as<EnvVarEmpty>() != nullptr, *c.value == 0);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(Prompts, Confirmation) {
  // "\x1b[B" is the arrow-down sequence, and j and k move down and up. Where `asked` is false,
  // nothing at all may be printed.
  struct Case {
    const char* name;
    bool disableFlag;
    const char* env;
    const char* keys;
    bool want;
    bool asked;
  } cases[] = {
      {"--disable-prompt answers yes unseen", true, "", "", true, false},
      {"TOVRA_DISABLE_PROMPTS=1 answers yes unseen", false, "1", "", true, false},
      {"TOVRA_DISABLE_PROMPTS=yes is not true", false, "yes", "\r", false, true},
      {"TOVRA_DISABLE_PROMPTS=false", false, "false", "\x1b[B\r", true, true},
      {"the cursor starts on No", false, "", "\r", false, true},
      {"down to Yes", false, "", "\x1b[B\r", true, true},
      {"down and up again", false, "", "jk\r", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.flags.DisablePrompt = c.disableFlag;
    env["TOVRA_DISABLE_PROMPTS"] = c.env;
    keys(c.keys);
    out.str("");
    // The {} and %v must come out unchanged, which shows that the text is not used as a format
    // string.
    auto got = PromptGetConfirmation(app, "100% sure? {} %v\n", "Do you want to continue ?");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    if (!c.asked) {
      EXPECT_EQ(out.str(), "");
      continue;
    }
    EXPECT_TRUE(out.str().starts_with("100% sure? {} %v\nDo you want to continue ?\n"))
        << out.str();
    EXPECT_TRUE(out.str().ends_with(std::string("Do you want to continue ? ") +
                                    (c.want ? "Yes" : "No") + "\n"))
        << out.str();
  }
}

TEST_F(Prompts, ListStartsOnItsOwnLine) {
  keys("\r");
  // The text does not end in a line break, so the prompt has to add one before the question.
  ASSERT_TRUE(PromptGetConfirmation(app, "Error: refused", "Again?"));
  EXPECT_TRUE(out.str().starts_with("Error: refused\nAgain?\n")) << out.str();
}

TEST_F(Prompts, ANameInTheQuestionCannotDriveTheTerminal) {
  keys("\r");
  // The name carries a sequence that sets the window title and one that clears the screen. Both
  // must appear as visible escapes, while the message keeps its line breaks.
  ASSERT_TRUE(
      PromptGetConfirmation(app, "\nDelete \"shop\x1b]0;owned\a\x1b[2J\"?\nSure.\n", "Go?"));
  EXPECT_TRUE(out.str().starts_with("\nDelete \"shop\\x1b]0;owned\\a\\x1b[2J\"?\nSure.\nGo?\n"))
      << out.str();
}

TEST_F(Prompts, AbandonedPromptsFail) {
  // The last case types three wrong names and then the right one: the third miss ends the prompt,
  // so the fourth line cannot rescue it.
  struct Case {
    const char* name;
    bool typed;
    const char* keys;
    const char* reason;
  } cases[] = {
      {"ctrl-c at the list", false, "j\x03", "interrupted"},
      {"input ends at the list", false, "", "end of input"},
      {"ctrl-c at the typed confirmation", true, "my-\x03", "interrupted"},
      {"input ends at the typed confirmation", true, "wrong\r", "end of input"},
      {"a third wrong name", true, "my-sv\rmy-svx\rmy-svcc\rmy-svc\r", "invalid name entered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys(c.keys);
    out.str("");
    auto got = c.typed ? PromptGetTypedConfirmation(app, "", "Name", "my-svc")
                       : PromptGetConfirmation(app, "", "Continue?");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().as<PromptFailed>(), nullptr);
    EXPECT_EQ(got.error().text(), std::string("prompt failed: ") + c.reason);
    EXPECT_TRUE(out.str().ends_with(std::string("Prompt failed: ") + c.reason + "\n")) << out.str();
  }
}

TEST_F(Prompts, TypedConfirmationAsksEvenWhenPromptsAreDisabled) {
  app.flags.DisablePrompt = true;
  env["TOVRA_DISABLE_PROMPTS"] = "1";
  // The comparison heeds case: "My-svc" is refused and the second try succeeds.
  keys("My-svc\rmy-svc\r");
  auto got = PromptGetTypedConfirmation(
      app, "\nAre you sure?\n", "Please type the name of the service to confirm.", "my-svc");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(out.str(),
            "\nAre you sure?\n"
            "Please type the name of the service to confirm. My-svc\n"
            "invalid name entered\n"
            "Please type the name of the service to confirm. my-svc\n");
}

}  // namespace
}  // namespace tovra::command
