// The observability descriptor through the built program: export of specs of each shape,
// apply of what export wrote, the strict reader, and edit in an editor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/cmd/tovra/projects/observability/observability_test_fixture.h"
#include "tests/commands/in_process.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using namespace observabilitytest;

// Runs the observability commands against a seeded spec and compares output, exit status, stored
// spec and recorded requests. A test seeds the object, drops the requests recorded so far where it
// counts writes, runs a command and looks at what changed. Export and apply run inside the test
// process, while the edit cases and the broken standard input cases start the built program. This
// helper builds expected specs by JSON merge patch: objects merge key by key, arrays are replaced
// and a null removes its key, on a copy of the spec passed in.
json patched(json spec, const json& patch) {
  spec.merge_patch(patch);
  return spec;
}

void writeText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the content is on file before a
  // command opens it or a shell runs it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Holds a value for each branch the descriptor must carry: a header with an empty value beside one
// from a secret, an empty tls object, an explicit null, a duration and a percentage kept as text.
// resourceSync is set as well, though kFullYAML must not show it.
json fullDescriptorSpec() {
  return {{"exporter",
           {{"otlp",
             {{"endpoint", "c:4317"},
              {"headers",
               {{{"name", "E"}, {"value", ""}},
                {{"name", "S"}, {"valueFrom", {{"secretKeyRef", {{"name", "s"}, {"key", "k"}}}}}}}},
              {"tls", json::object()}}}}},
          {"metrics",
           {{"prometheuswrite", {{"endpoint", "https://p/w"}, {"tls", {{"insecure", true}}}}}}},
          {"logs",
           {{"splunkHec",
             {{"tokenSecret", {{"name", "t"}, {"key", "k"}}},
              {"endpoint", "https://h"},
              {"tls", json::object()}}}}},
          {"traces",
           {{"googleCloud", {{"serviceAccountKeySecret", {{"name", "g"}}}}},
            {"sampling", {{"probabilistic", {{"percentage", "10"}}}}}}},
          {"logLevel", "debug"},
          {"heapDump",
           {{"path", "/d"},
            {"inotifyScanInterval", "1m30s"},
            {"bufferSizeInMiB", 4},
            {"aws", {{"bucket", "b"}, {"region", "r"}, {"credentialsSecretRef", nullptr}}}}},
          {"resourceSync", {{"mode", "global"}}}};
}

const json kEmpty = {{"exporter", json::object()},
                     {"metrics", json::object()},
                     {"logs", json::object()},
                     {"traces", json::object()}};

// The four sections are printed even when empty, in alphabetical order, unlike the order in which
// kEmpty lists them.
const char* const kEmptyYAML = "exporter: {}\nlogs: {}\nmetrics: {}\ntraces: {}\n";

// The export of fullDescriptorSpec, compared byte for byte. Keys are sorted at each level, so
// tokenSecret shows key before name, while the header list keeps its own order. The quotes around
// "10" keep the percentage a string when it is read back.
const char* const kFullYAML =
    "exporter:\n"
    "  otlp:\n"
    "    endpoint: c:4317\n"
    "    headers:\n"
    "    - name: E\n"
    "      value: \"\"\n"
    "    - name: S\n"
    "      valueFrom:\n"
    "        secretKeyRef:\n"
    "          key: k\n"
    "          name: s\n"
    "    tls: {}\n"
    "heapDump:\n"
    "  aws:\n"
    "    bucket: b\n"
    "    credentialsSecretRef: null\n"
    "    region: r\n"
    "  bufferSizeInMiB: 4\n"
    "  inotifyScanInterval: \"1m30s\"\n"
    "  path: /d\n"
    "logLevel: debug\n"
    "logs:\n"
    "  splunkHec:\n"
    "    endpoint: https://h\n"
    "    tls: {}\n"
    "    tokenSecret:\n"
    "      key: k\n"
    "      name: t\n"
    "metrics:\n"
    "  prometheuswrite:\n"
    "    endpoint: https://p/w\n"
    "    tls:\n"
    "      insecure: true\n"
    "traces:\n"
    "  googleCloud:\n"
    "    serviceAccountKeySecret:\n"
    "      name: g\n"
    "  sampling:\n"
    "    probabilistic:\n"
    "      percentage: \"10\"\n";

class ObservabilityDescriptors : public ObservabilityTest {
 protected:
  std::string path(const std::string& name) { return env->home() + "/" + name; }
  // Requests other than GET, in the order sent. An empty result shows that a command changed
  // nothing on the server, whatever method a write would have used.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const std::string& call : sent())
      if (!call.starts_with("GET ")) out.push_back(call);
    return out;
  }
};

TEST_F(ObservabilityDescriptors, ExportThenApplyOfEachShapeLeavesTheSpecAsItWas) {
  json console = json{{"exporter", {{"tovraConsole", json::object()}}}};
  struct Case {
    json spec;
    std::string yaml;
  } cases[] = {
      {{{"exporter", json::object()}}, kEmptyYAML},
      {console, "exporter:\n  tovraConsole: {}\nlogs: {}\nmetrics: {}\ntraces: {}\n"},
      {fullDescriptorSpec(), kFullYAML},
  };
  ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    seed(c.spec);
    json before = storedSpec();
    // Forgets the requests recorded so far, so that the check of writes() below covers the exports
    // alone.
    clear();
    // The descriptor is YAML even with -o json, so the global output format must not reach it.
    auto r = runInProcess(*env, {"projects", "observability", "export", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.yaml + "\n");
    EXPECT_EQ(r.err, "");

    std::string file = path("o11y.yaml");
    // Each round must create the file anew: an existing one would keep its old permissions, and
    // the mode check below would prove nothing.
    std::filesystem::remove(file);
    r = runInProcess(*env, {"projects", "observability", "export", "-f", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(tests::platform::CLIEnv::read(file), c.yaml);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Depends on the umask set above the loop: a file created with 0666 loses the bits 022 and
    // ends as 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(writes(), std::vector<std::string>{});

    r = runInProcess(*env, {"projects", "observability", "apply", "-f", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kConfirmation);
    EXPECT_EQ(storedSpec(), before);
    r = runInProcess(*env, {"projects", "observability", "apply"}, c.yaml);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(storedSpec(), before);
  }
}

// Unlike the service's, the observability export names the file it could not write.
TEST_F(ObservabilityDescriptors, ExportToAFileThatCannotBeWrittenNamesIt) {
  seed(kEmpty);
  std::string file = path("no/such/dir/o11y.yaml");
  auto r = runInProcess(*env, {"projects", "observability", "export", "-f", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: error writing YAML observability descriptor to file " + file +
                       ": open " + file + ": no such file or directory\n");
}

TEST_F(ObservabilityDescriptors, ApplyReplacesTheWholeSpecButNotItsMode) {
  seed(fullDescriptorSpec());
  std::string file = path("empty.yaml");
  // An empty descriptor is valid and means an empty spec. Applied to the full one, it clears the
  // exporters, log level and heap dump settings, and only the global mode stays.
  writeText(file, "");
  auto r = runInProcess(*env, {"projects", "observability", "apply", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(storedSpec(), patched(kEmpty, {{"resourceSync", {{"mode", "global"}}}}));

  // The reader accepts a resourceSync in the descriptor, but the stored mode wins: regional is
  // asked for and global remains.
  r = runInProcess(*env, {"projects", "observability", "apply"},
                   "resourceSync:\n  mode: regional\nlogs:\n  googleCloud:\n"
                   "    serviceAccountKeySecret:\n      name: g\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(storedSpec(),
            patched(kEmpty,
                    {{"resourceSync", {{"mode", "global"}}},
                     {"logs", {{"googleCloud", {{"serviceAccountKeySecret", {{"name", "g"}}}}}}}}));
}

TEST_F(ObservabilityDescriptors, ApplyRefusesWhatItCannotReadBeforeAnyWrite) {
  seed(fullDescriptorSpec());
  clear();
  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {{},
       "exporter:\n  otlpp:\n    endpoint: c:4317\n",
       "Error: error unmarshalling YAML descriptor: "},
      {{}, "logLevel: a\nlogLevel: b\n", "Error: error unmarshalling YAML descriptor: "},
      {{}, "exporter: []\n", "Error: error unmarshalling YAML descriptor: "},
      {{"-f", "/nonexistent/o11y.yaml"},
       "",
       "Error: error reading YAML descriptor from file /nonexistent/o11y.yaml: "},
      {{"extra"}, "", "Error: "},
  };
  // The inputs are an unknown key, a repeated key, a list where a mapping belongs, a file that
  // does not exist and an extra argument. Only the start of each message is compared, as the rest
  // depends on the parser or the system.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> args = {"projects", "observability", "apply"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_EQ(writes(), std::vector<std::string>{});

  // A standard input that cannot be read, closed or a folder, is no empty descriptor.
  for (const std::string& redirect : {std::string("<&-"), "<" + env->home()}) {
    SCOPED_TRACE(redirect);
    // The shell applies the redirection and then becomes the program through exec. The word "sh"
    // after the script fills $0, so the program and its arguments start at $1 and "$@" passes them
    // on whole.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh"};
    for (std::string& a : env->argv({"projects", "observability", "apply"}))
      argv.push_back(std::move(a));
    auto r = testsupport::runProcess(argv, {.env = env->env});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("Error: error reading YAML descriptor from stdin: read "
                          "/dev/stdin: "))
        << r.err;
  }
  EXPECT_EQ(writes(), std::vector<std::string>{});

  // Refused by the validation of the whole spec.
  auto r = runInProcess(*env, {"projects", "observability", "apply"},
                        "exporter:\n  otlp:\n    endpoint: c:4317\n  googleCloud:\n"
                        "    serviceAccountKeySecret:\n      name: g\n");
  // The YAML is well formed here, but one section holds two exporters. The error comes from the
  // update step, and still no write is sent.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unable to update observability configuration: ")) << r.err;
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

// The editor is a child of the process: the built program runs.
TEST_F(ObservabilityDescriptors, EditWritesWhatTheEditorLeft) {
  seed(fullDescriptorSpec());
  json before = storedSpec();
  std::string editor = path("editor.sh");
  auto useEditor = [&](const std::string& sedScript) {
    writeText(editor,
              "#!/bin/sh\necho \"$1\" >> \"$HOME/edits\"\nsed -i '" + sedScript + "' \"$1\"\n");
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    env->env["EDITOR"] = editor;
  };

  // Closing without a change still writes the same spec and confirms.
  useEditor("");
  clear();
  auto r = env->run({"projects", "observability", "edit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kConfirmation);
  EXPECT_EQ(writes(), (std::vector<std::string>{"PUT " + kDefault}));
  EXPECT_EQ(storedSpec(), before);
  std::string edited = tests::platform::CLIEnv::read(path("edits"));
  // One edit has run so far, so the notes hold one path, and cutting the last character removes
  // the newline that echo added.
  EXPECT_TRUE(std::filesystem::path(edited.substr(0, edited.size() - 1))
                  .filename()
                  .string()
                  .starts_with("o11y-"))
      << edited;

  useEditor("s/logLevel: debug/logLevel: info/");
  r = env->run({"projects", "observability", "edit"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The stored mode is part of this comparison although the edited text never showed it, so this
  // also checks that edit puts resourceSync back.
  EXPECT_EQ(storedSpec(), patched(before, {{"logLevel", "info"}}));

  // A misspelt key: refused, and with prompts disabled nobody is asked to edit again.
  useEditor("s/logLevel:/logLevl:/");
  // The two edits above sent writes, which would otherwise be counted against the refused one.
  clear();
  r = env->run({"projects", "observability", "edit", "--disable-prompt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("logLevl"), std::string::npos) << r.err;
  EXPECT_EQ(writes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovra::cmd
