// The printer as the pre-run step makes it: the output format as typed, the
// current project from the environment or the context, the two switches, and
// results on the run's own streams.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cli/internal/command/root.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/util/deployment.h"
#include "tests/support/https_server.h"
#include "tests/support/process.h"

namespace tovra::command {
namespace {

using cmdline::Args;
using cmdline::Command;

// What the command saw of its printer, copied out because the App lives only as long as run().
struct PrinterSeen {
  bool ok = false;
  std::string out, err, format, goTemplate, project;
  bool verbose = false, quiet = false;
};

class PrinterWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server reports the running program's own version, so it never announces a different one.
    downloads_.respond("/latest/version.txt", 200, util::ProgramVersion());
    std::ofstream(home_.path() + "/config.yaml")
        << "version: v1\ncontexts:\n- name: default\n  values:\n    project: from-context\n"
           "current-context: default\n";
  }

  PrinterSeen run(const Args& args, std::map<std::string, std::string> env = {}) {
    std::istringstream in;
    std::ostringstream out, err;
    App app(in, out, err);
    app.home = home_.path();
    // These two entries replace any the caller passed, and must be set before the lambda below
    // takes its own copy of the map.
    env["SSL_CERT_FILE"] = testsupport::HTTPSTestServer::caFile();
    env["TOVRA_DOWNLOADS_URL"] = downloads_.url();
    app.getenv = [env](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    Command root = InitRootCommand(app, "tovra", "Tovra control", "long");
    PrinterSeen seen;
    root.AddCommand(
        Command({.use = "show", .run = [&](Command&, const Args&) -> base::Result<void> {
                   // The printer is read inside the command, once the steps before it have run.
                   // The note and the object go to different streams, and the object's result
                   // becomes the command's, so a printing failure shows up in ok.
                   printer::Printer& p = app.print();
                   seen.format = p.format();
                   seen.goTemplate = p.goTemplate();
                   seen.project = p.currentProject();
                   seen.verbose = p.verbose();
                   seen.quiet = p.quiet();
                   p.Infof("note {}", 1);
                   return p.Object(printer::CurrentConfig{.Name = "dev"});
                 }}));
    Args all = args;
    // Points the run at the test's own config and cache files.
    all.insert(all.end(), {"--config", home_.path() + "/config.yaml", "--cache-file",
                           home_.path() + "/cache.yaml"});
    seen.ok = cmdline::Execute(root, all, out, err).result.has_value();
    seen.out = out.str();
    seen.err = err.str();
    return seen;
  }

  testsupport::TempDir home_;
  testsupport::HTTPSTestServer downloads_;
};

TEST_F(PrinterWiring, FormatSwitchesAndProject) {
  PrinterSeen text = run({"show"});
  ASSERT_TRUE(text.ok) << text.err;
  EXPECT_EQ(text.format, "text");
  EXPECT_EQ(text.project, "from-context");
  EXPECT_EQ(text.out, "dev\n");
  EXPECT_EQ(text.err, "note 1\n");

  // The variable wins over the project in the context, and -q drops the note, which leaves
  // standard error empty.
  PrinterSeen json = run({"show", "-o", "json", "-q"}, {{"TOVRA_PROJECT", "from-env"}});
  ASSERT_TRUE(json.ok) << json.err;
  EXPECT_EQ(json.project, "from-env");
  EXPECT_TRUE(json.quiet);
  EXPECT_EQ(json.out, "{\n  \"Name\": \"dev\",\n  \"Values\": {}\n}\n");
  EXPECT_EQ(json.err, "");

  // The value splits at its first "=" into the format and the template, so the later "=" stays in
  // "{{.Name}}=x". The output gets no newline of its own.
  PrinterSeen tmpl = run({"show", "--output=go-template={{.Name}}=x", "-v"});
  ASSERT_TRUE(tmpl.ok) << tmpl.err;
  EXPECT_EQ(tmpl.format, "go-template");
  EXPECT_EQ(tmpl.goTemplate, "{{.Name}}=x");
  EXPECT_TRUE(tmpl.verbose);
  EXPECT_EQ(tmpl.out, "dev=x");
  // With -v the note has a prefix in front of it, so only its end is matched.
  EXPECT_NE(tmpl.err.find("]:  note 1\n"), std::string::npos) << tmpl.err;
}

TEST_F(PrinterWiring, AnUnknownFormatFailsWhenAResultIsPrinted) {
  PrinterSeen bad = run({"show", "-o", "badformat"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.out, "");
  // The format was recorded by the command itself, which shows that the bad name got past the
  // setup and failed only when the object was printed.
  EXPECT_EQ(bad.format, "badformat");
}

}  // namespace
}  // namespace tovra::command
