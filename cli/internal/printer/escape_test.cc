// Text from a server in the text form: it is shown, but it cannot drive the
// terminal nor break the lines and tables it stands in.
#include <gtest/gtest.h>

#include <functional>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::printer {
namespace {

using testing::textOf;

namespace proj = tovra::projects::v1alpha;

// A title, a cleared screen, a tab and a second line.
constexpr std::string_view kHostile = "shop\x1b]0;owned\a\x1b[2J\tx\ny";
constexpr std::string_view kShown = "shop\\x1b]0;owned\\a\\x1b[2J\\tx\\ny";

TEST(EscapeControls, WritesControlsAsGoLiteralsDo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text, 日本語 and \\ stay", "plain text, 日本語 and \\ stay"},
      {kHostile, kShown},
      {"\r\b\f\v\x7f\x01", "\\r\\b\\f\\v\\x7f\\x01"},
      // C1 controls (the one-byte CSI among them) and bytes that are not UTF-8.
      {"a\u009b2Jb\xff\xc3", "a\\u009b2Jb\\xff\\xc3"},
      // Bidirectional overrides and isolates, which make a line read other than it is; the
      // marks that only lean neutral characters one way, and right-to-left text, are shown.
      {"run \u202egpj.exe\u202c \u2067x\u2069", "run \\u202egpj.exe\\u202c \\u2067x\\u2069"},
      {"\u200f\u05e9\u05dc\u05d5\u05dd", "\u200f\u05e9\u05dc\u05d5\u05dd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeAllControls(in), want) << in;
  EXPECT_EQ(escapeControlsInLines("a\tb\nc\x1b[2J"), "a\tb\nc\\x1b[2J");
}

TEST(EscapeControls, EveryKindOfLayoutEscapesTheTextItShows) {
  proj::Project p;
  p.set_name("projects/p1");
  p.set_friendly_name(std::string(kHostile));
  p.set_description("a\tb");
  // A registered table: the row stays one row of aligned cells.
  EXPECT_TEXT(textOf(std::vector{p}), " NAME" + std::string(kShown.size() - 1, ' ') +
                                          "DESCRIPTION   ID   OWNER   REGION   \n"
                                          " " +
                                          std::string(kShown) +
                                          "   a\\tb          p1                    \n");

  // A detail block through an aligner, lines written directly, bare lines.
  proj::GetBrokerConfigResponse broker;
  broker.set_broker_type("kafka\x1b[31m");
  broker.set_description("line1\nline2");
  EXPECT_TEXT(textOf(broker),
              "Type:          kafka\\x1b[31m   \n"
              "Description:   line1\\nline2    \n");
  ServiceInfo service{.Name = std::string(kHostile), .Created = "3h"};
  std::string text = textOf(service);
  EXPECT_TRUE(text.starts_with("Service: \t" + std::string(kShown) + "\nCreated: \t3h\n")) << text;
  EXPECT_EQ(textOf(ListImagesResp{{"img\x1b[2J", "ok"}}), "img\\x1b[2J\nok\n");
  // An inline table.
  std::vector<proj::Invitation> invitations(1);
  invitations[0].set_email("a\tb@example.com");
  invitations[0].set_role_id("admin\n");
  EXPECT_TEXT(textOf(invitations),
              "EMAIL              ROLE      \n"
              "a\\tb@example.com   admin\\n   \n");
}

TEST(EscapeControls, MessagesForTheUserKeepTheirLineBreaks) {
  testing::Harness h;
  h.p->Infof("Project '{}' created in {} regions.", "shop\x1b]0;owned\a\tx\ny", 2);
  EXPECT_EQ(h.err.str(), "Project 'shop\\x1b]0;owned\\a\tx\ny' created in 2 regions.\n");
}

TEST(EscapeControls, TemplatesShowWhatTheResultHoldsEscapedAndTheirOwnTextAsWritten) {
  ServiceInfo service{.Name = std::string(kHostile), .Created = "3h"};
  service.Spec.emplace().containers.emplace().push_back({.image = "img\x1b[2J"});
  (*service.Spec->containers)[0].env.push_back({.name = "A\u009b", .value = "\u202ex"});
  proj::Project project;
  project.set_friendly_name(std::string(kHostile));
  v1::TovraService resource;
  resource.objectMeta.name = std::string(kHostile);
  resource.objectMeta.labels["k\x1bx"] = "v\x07";
  struct Case {
    std::string format;
    std::function<base::Result<void>(Printer&)> print;
    std::string want;
  } cases[] = {
      // The template's own text, escapes and all, is the user's.
      {"go-template=\x1b[1m{{.Name}}\x1b[0m {{\"\\t\"}}.",
       [&](Printer& p) { return p.Object(service); },
       "\x1b[1m" + std::string(kShown) + "\x1b[0m \t."},
      {"go-template={{range .Spec.Containers}}{{.Image}} {{range .Env}}{{.Name}}={{.Value}}{{end}}"
       "{{end}}",
       [&](Printer& p) { return p.Object(service); }, "img\\x1b[2J A\\u009b=\\u202ex"},
      // Whole values printed at once, list items, map keys and protocol messages.
      {"go-template={{.}}", [&](Printer& p) { return p.Object(std::vector{service}); }, ""},
      {"go-template={{.Name}} {{range $k, $v := .Labels}}{{$k}}={{$v}}{{end}}",
       [&](Printer& p) { return p.Object(resource); }, std::string(kShown) + " k\\x1bx=v\\a"},
      {"go-template={{printf \"%s|%q\" .FriendlyName .FriendlyName}}",
       [&](Printer& p) { return p.Object(project); },
       std::string(kShown) + "|\"shop\\\\x1b]0;owned\\\\a\\\\x1b[2J\\\\tx\\\\ny\""},
      {"go-template={{.}}", [&](Printer& p) { return p.Object(std::vector{resource}); }, ""},
      {"go-template={{.}}", [&](Printer& p) { return p.Object(std::vector{project}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    testing::Harness h(c.format);
    auto r = c.print(*h.p);
    ASSERT_TRUE(r) << r.error().text();
    std::string out = h.out.str();
    if (!c.want.empty()) {
      EXPECT_EQ(out, c.want);
    }
    std::string fromResult = c.format.starts_with("go-template=\x1b") ? out.substr(4) : out;
    for (std::string_view raw : {"\x1b]", "\x1b[2J", "\a", "\n", "\u009b", "\u202e"})
      EXPECT_EQ(fromResult.find(raw), std::string::npos) << out;
    EXPECT_TRUE(out.find("\\x1b") != std::string::npos || out.find("\\u") != std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace tovra::printer
