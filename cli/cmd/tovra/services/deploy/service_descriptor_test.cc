// Service descriptors through the built program against the test platform: export to standard
// output and to a file, apply from a file and from standard input, edit in an editor, and the
// descriptors that are refused before anything is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/service_test_fixture.h"
#include "tests/platform/regional_harness.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using tests::platform::CLIEnv;
using namespace servicetest;

// Runs the export, apply and edit commands against a test platform that the fixture seeds anew for
// each test with the services cart, gone (soft-deleted) and bare (no container) and one store. A
// test sets up files or variables, calls clear(), runs a command, and then compares exit status,
// printed text, the HTTP calls the platform recorded and the spec read back through the program.
// Commands run in the test process where that is enough, and as the built program where an editor,
// a signal, a file size limit or a broken standard input is involved. The order matters: without
// clear() just before the command, writes() would also report earlier calls.
const std::string kServices = "/apis/tovra.io/v1alpha1/namespaces/p1/tovraservices";

// What `services export cart` prints for the fixture's cart.
const char* const kCartDescriptor =
    "name: cart\n"
    "service:\n"
    "  env:\n"
    "  - name: A\n"
    "    value: \"1\"\n"
    "  - name: DB\n"
    "    valueFrom:\n"
    "      secretKeyRef:\n"
    "        key: pass\n"
    "        name: db\n"
    "  image: registry.example/cart:2.1\n"
    "  resources:\n"
    "    autoscaling:\n"
    "      maxInstances: 4\n"
    "      minInstances: 2\n"
    "  telemetry:\n"
    "    tracing:\n"
    "      enabled: true\n"
    "  volumeMounts:\n"
    "  - mountPath: /etc/creds\n"
    "    secret:\n"
    "      secretName: creds\n";

// The stream is a temporary, so it is flushed and closed at the end of the statement, and a
// command started next sees the whole text. Existing content is truncated, not appended to. A
// failed write is not reported here; it shows in the checks that follow.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns 0 when the file cannot be examined, which differs from the modes the tests expect, so a
// missing file fails the comparison. The mask drops the file type bits: a regular file's 0100644
// becomes 0644.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// GoogleTest builds a new object for every TEST_F, so a service changed or created in one test is
// not seen by the next.
class ServiceDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    // A service with its containers erased is the only way here to reach the "has no container"
    // errors of export, apply and edit.
    json bare = service("bare", hoursAgo(1), "registry.example/bare:1", "Ready", 1);
    bare["spec"].erase("containers");
    json objects = {
        service("cart", hoursAgo(3), "registry.example/cart:2.1", "Ready", 2),
        softDeleted(service("gone", hoursAgo(30), "registry.example/gone:1", "Ready", 0)),
        bare,
        store("main-store", true),
    };
    auto started = CLIEnv::start(fixture(objects), cliOptions());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use env
    // without checking it for null.
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
    // A fixed search path is enough for the shell, sed and sleep that the editor scripts use, and
    // keeps the caller's own PATH out of the result.
    env->env["PATH"] = "/usr/bin:/bin";
    // The edit command's temporary file then lands under the test's home, where the edit tests
    // look for it by path prefix.
    env->env["TMPDIR"] = env->home();
  }

  // The calls the platform recorded since the last clear(). EXPECT is used because ASSERT cannot
  // return from a function with a value; a failed query marks the test as failed and yields an
  // empty list, so an empty result alone does not prove that nothing was sent.
  std::vector<std::string> sent() {
    auto got = env->platform().httpCalls(tests::platform::kRegional);
    EXPECT_TRUE(got) << got.error().what();
    return got.value_or(std::vector<std::string>{});
  }
  // A failed ASSERT here ends clear() alone; the calling test goes on, already marked as failed.
  void clear() { ASSERT_TRUE(env->platform().clearHTTPRequests(tests::platform::kRegional)); }
  // Whatever is not a GET counts as a write. The tests compare the whole list, so an additional
  // call or a different order fails as well as a missing one.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const std::string& call : sent())
      if (!call.starts_with("GET ")) out.push_back(call);
    return out;
  }
  // Reads the service back through the program's own list command, with soft-deleted ones
  // included, and returns a copy. A name that is not listed gives a JSON null, and indexing that
  // gives null again, so a missing service fails the comparisons instead of throwing.
  json stored(const std::string& name) {
    auto r = runInProcess(*env, {"services", "list", "--include-deleted", "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const json& s : json::parse(r.out))
      if (s["metadata"]["name"] == name) return s;
    return nullptr;
  }
  std::string path(const std::string& name) { return env->home() + "/" + name; }
  // An editor that records the file it was given and runs `sedScript` on it.
  void useEditor(const std::string& sedScript) {
    // The script appends the path it was given to $HOME/edits, so that file's existence shows that
    // the editor ran and its first line names the temporary file. sedScript is placed between
    // single quotes and therefore must not contain one.
    std::string editor = path("editor.sh");
    writeText(editor,
              "#!/bin/sh\necho \"$1\" >> \"$HOME/edits\"\nsed -i '" + sedScript + "' \"$1\"\n");
    // A file written by a stream has no execute permission; without this the script could not be
    // started as a program.
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    env->env["EDITOR"] = editor;
  }

  // Its own member env holds the environment variables of the commands, which tests may still
  // change after SetUp.
  std::unique_ptr<CLIEnv> env;
};

TEST_F(ServiceDescriptors, ExportThenApplyFromAFileAndFromStdinLeavesTheServiceAsItWas) {
  auto r = runInProcess(*env, {"services", "export", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCartDescriptor);
  EXPECT_EQ(r.err, "");

  ::umask(022);
  // The umask set above is that of the test process, which an in-process command shares. A new
  // file's 0666 less 022 gives the 0644 checked below, whatever umask the test run began with.
  std::string file = path("cart.yaml");
  r = runInProcess(*env, {"services", "export", "cart", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CLIEnv::read(file), kCartDescriptor);
  EXPECT_EQ(modeOf(file), 0644u);

  // Over an existing, longer file: the content is replaced, the mode kept.
  std::string old = path("old.yaml");
  // 4097 bytes, far longer than the descriptor, so a write that did not cut the file would leave a
  // visible tail of # signs.
  writeText(old, std::string(4096, '#') + "\n");
  // 0600 differs from the 0644 a new file would get under this umask, so losing the old mode would
  // show.
  std::filesystem::permissions(
      old, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  r = runInProcess(*env, {"services", "export", "cart", "--file", old});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CLIEnv::read(old), kCartDescriptor);
  EXPECT_EQ(modeOf(old), 0600u);

  // Taken before the apply and compared as a whole afterwards, so parts of the spec that have no
  // key in the descriptor must survive too.
  json before = stored("cart")["spec"];
  clear();
  r = runInProcess(*env, {"services", "apply", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Tovra service cart updated.\n");
  // Applying an unchanged descriptor still sends one PUT; there is no shortcut for equal content.
  EXPECT_EQ(writes(), (std::vector<std::string>{"PUT " + kServices + "/cart"}));
  EXPECT_EQ(stored("cart")["spec"], before);

  // Without -f the descriptor comes from standard input, which is the third argument of
  // runInProcess.
  r = runInProcess(*env, {"services", "apply"}, kCartDescriptor);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Tovra service cart updated.\n");
  EXPECT_EQ(stored("cart")["spec"], before);
}

// The descriptor leaves out volumeMounts, resources and telemetry, all of which the fixture's cart
// has, so each of them must be gone afterwards.
TEST_F(ServiceDescriptors, ApplyReplacesTheDescribedSettingsAndKeepsTheRest) {
  auto r =
      runInProcess(*env, {"services", "apply"},
                   "name: cart\nservice:\n  image: registry.example/cart:3\n  env:\n  - name: B\n"
                   "    value: two\n");
  ASSERT_EQ(r.status, 0) << r.err;
  json s = stored("cart");
  json container = s["spec"]["containers"][0];
  EXPECT_EQ(container["image"], "registry.example/cart:3");
  // The outer braces make a list and the two pairs one object in it: B is the only variable left,
  // and the fixture's A and DB are not merged in.
  EXPECT_EQ(container["env"], (json{{{"name", "B"}, {"value", "two"}}}));
  EXPECT_FALSE(container.contains("volumeMounts")) << container;
  // Settings the descriptor leaves out are removed; the store and labels stay.
  EXPECT_FALSE(s["spec"].contains("resources")) << s;
  EXPECT_FALSE(s["spec"].contains("telemetry")) << s;
  // The descriptor has no key for the store or the labels, so apply has to carry them over from
  // the stored service.
  EXPECT_EQ(s["spec"]["storeConfig"]["store"]["name"], "main-store");
  EXPECT_EQ(s["metadata"]["labels"]["app.kubernetes.io/part-of"], "cart");
}

// File modes are written in octal, as the platform reads them: with a leading zero.
TEST_F(ServiceDescriptors, ApplyReadsFileModesInOctal) {
  // Covers the three spellings of a number in one secret: a leading zero, the 0o prefix and plain
  // decimal.
  auto r = runInProcess(*env, {"services", "apply"},
                        "name: cart\nservice:\n  image: registry.example/cart:3\n  volumeMounts:\n"
                        "  - mountPath: /etc/creds\n    secret:\n      secretName: creds\n"
                        "      defaultMode: 0400\n      items:\n      - key: a\n        path: a\n"
                        "        mode: 0644\n      - key: b\n        path: b\n        mode: 0o600\n"
                        "      - key: c\n        path: c\n        mode: 420\n");
  ASSERT_EQ(r.status, 0) << r.err;
  json secret = stored("cart")["spec"]["containers"][0]["volumeMounts"][0]["secret"];
  // A leading zero means octal in C++ too, so these values are 256, 420 and 384. The last item is
  // written in decimal and stays 420, which is the same mode as 0644.
  EXPECT_EQ(secret["defaultMode"], 0400);
  EXPECT_EQ(secret["items"][0]["mode"], 0644);
  EXPECT_EQ(secret["items"][1]["mode"], 0600);
  EXPECT_EQ(secret["items"][2]["mode"], 420);

  // 0777 and more reads as what the range check names.
  r = runInProcess(*env, {"services", "apply"},
                   "name: cart\nservice:\n  image: registry.example/cart:3\n  volumeMounts:\n"
                   "  - mountPath: /etc/creds\n    secret:\n      secretName: creds\n"
                   "      defaultMode: 01000\n");
  // 01000 is 512 and 0777 is 511, so this is the smallest mode that is refused. The message shows
  // the decimal value, which proves that the text was read as octal and not as one thousand.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("defaultMode: Invalid value: 512: must be a valid unix file mode, from 0 "
                       "to 0777"),
            std::string::npos)
      << r.err;
}

TEST_F(ServiceDescriptors, ApplyCreatesAServiceOnTheDefaultStore) {
  clear();
  auto r = runInProcess(*env, {"services", "apply"},
                        "name: fresh\nservice:\n  image: registry.example/fresh:1\n  resources:\n"
                        "    autoscaling: {minInstances: 1}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Tovra service fresh created.\n");
  // A create is a single POST to the collection, whose path carries no service name; an update is
  // a PUT to the name's own path.
  EXPECT_EQ(writes(), (std::vector<std::string>{"POST " + kServices}));
  json s = stored("fresh");
  // The whole container list is compared, so settings that were not given must be absent rather
  // than stored as empty lists.
  EXPECT_EQ(s["spec"]["containers"],
            (json{{{"name", "user-function"}, {"image", "registry.example/fresh:1"}}}));
  EXPECT_EQ(s["spec"]["storeConfig"]["store"]["name"], "main-store");
  EXPECT_EQ(s["spec"]["resources"]["autoscaling"]["minInstances"], 1);
  // The descriptor gave neither labels nor a region, so neither key may appear, not even empty.
  EXPECT_FALSE(s["metadata"].contains("labels")) << s;
  EXPECT_FALSE(s["spec"].contains("resourceSync")) << s;

  // Created with --region, it is the region's own.
  r = runInProcess(*env, {"services", "apply", "--region", "r2"},
                   "name: local\nservice:\n  image: registry.example/local:1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored("local")["spec"]["resourceSync"], (json{{"mode", "regional"}}));
}

// The messages are compared in full, since they are what tells the user which line of the
// descriptor to mend.
TEST_F(ServiceDescriptors, DescriptorsThatAreRefusedBeforeAnythingIsWritten) {
  std::string file = path("bad.yaml");
  // Shared by the three cases whose names hold a space, a non-ASCII letter and a dot.
  const std::string notALabel =
      "Error: Tovra service name: label must consist of lower case alphanumeric characters or "
      "'-', and must start and end with an alphanumeric character\n";
  // With -f the parse errors name the file before the line; from standard input they give the line
  // alone. In the badly indented case, env follows three spaces and fills columns 4 to 6, so the
  // colon that cannot start a value there is in column 7. The services gone and bare parse well
  // and are refused only because of what the platform holds.
  struct Case {
    std::string descriptor;  // given in `file`, or on standard input when `fromFile` is off
    bool fromFile;
    std::string err;
  } cases[] = {
      {"name: cart\nservice:\n  image: registry.example/cart:3\n  imagePullPolicy: Always\n", false,
       "Error: error unmarshalling YAML descriptor: line 4: unknown key "
       "\"service.imagePullPolicy\"\n"},
      {"name: cart\nservice:\n  image: registry.example/cart:3\nname: cart\n", true,
       "Error: error unmarshalling YAML descriptor: " + file +
           ": line 4: repeated key \"name\" (first at line 1)\n"},
      {"name: cart\nservice:\n  image: a\n   env: []\n", true,
       "Error: error unmarshalling YAML descriptor: " + file +
           ": line 4, column 7: illegal map value\n"},
      {"name: cart\nservice:\n  image: registry.example/cart:3\n  env: A=1\n", false,
       "Error: error unmarshalling YAML descriptor: line 4: \"service.env\" needs a list, not a "
       "string\n"},
      {"service:\n  image: registry.example/cart:3\n", false,
       "Error: service must have a name, please set the name field\n"},
      {"name: cart\nservice: {}\n", false,
       "Error: invalid service descriptor: service.image is required\n"},
      // Names the other service commands refuse: nothing is made that they could not reach.
      {"name: a b\nservice:\n  image: registry.example/cart:3\n", false, notALabel},
      {"name: Über\nservice:\n  image: registry.example/cart:3\n", false, notALabel},
      {"name: a.b\nservice:\n  image: registry.example/cart:3\n", false, notALabel},
      {"name: gone\nservice:\n  image: registry.example/gone:2\n", false,
       "Error: service is deleted, please restore before updating\n"},
      {"name: bare\nservice:\n  image: registry.example/bare:2\n", false,
       "Error: the service 'bare' has no container to update\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    // Cleared for every case, so that a write is blamed on the descriptor that caused it.
    clear();
    testsupport::ProcessResult r;
    if (c.fromFile) {
      writeText(file, c.descriptor);
      r = runInProcess(*env, {"services", "apply", "-f", file});
    } else {
      r = runInProcess(*env, {"services", "apply"}, c.descriptor);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(writes(), std::vector<std::string>{});
  }

  auto r = runInProcess(*env, {"services", "apply"},
                        "name: cart\nservice:\n  image: http://registry/cart\n");
  EXPECT_EQ(r.status, 1);
  // Only the start of these two messages is compared, as the text goes on after it.
  EXPECT_TRUE(r.err.starts_with("Error: The following Docker image path is not valid:")) << r.err;
  // An image of the platform's registry that the project cannot pull.
  env->env["TOVRA_REGISTRY_DOMAINS"] = kRegistryDomains;
  // The registry variable is set only after the cases above, which therefore run without it.
  r = runInProcess(*env, {"services", "apply"},
                   fmt::format("name: cart\nservice:\n  image: {}/other/cart:3\n", kRegistry));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: The container image that you are deploying")) << r.err;
  // The last clear() was in the final round of the loop, so this covers that case and both image
  // refusals.
  EXPECT_EQ(writes(), std::vector<std::string>{});

  std::string missing = path("missing.yaml");
  r = runInProcess(*env, {"services", "apply", "-f", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: error reading YAML descriptor from file " + missing + ": open " +
                       missing + ": no such file or directory\n");
}

// Standard input closed, or a folder: the built program, since the process's own descriptor
// is what fails.
TEST_F(ServiceDescriptors, ApplyFromAStandardInputThatCannotBeReadFails) {
  // <&- closes descriptor 0, so a read fails with EBADF. A folder can be opened for reading, but
  // reading from it fails with EISDIR.
  struct Case {
    std::string redirect, reason;
  } cases[] = {
      {"<&-", "bad file descriptor"},
      {"<" + env->home(), "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    clear();
    // The word sh becomes $0 and the rest become "$@", so the program's arguments need no quoting.
    // The redirect is part of the script text, as the shell must interpret it, and exec makes the
    // exit status the program's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + c.redirect, "sh"};
    for (std::string& a : env->argv({"services", "apply"})) argv.push_back(std::move(a));
    auto r = testsupport::runProcess(argv, {.env = env->env});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: error reading YAML descriptor from stdin: read /dev/stdin: " +
                         c.reason + "\n");
    EXPECT_EQ(writes(), std::vector<std::string>{});
  }
}

// A failed export must leave standard output empty, so that a redirected file does not receive
// half a descriptor.
TEST_F(ServiceDescriptors, ExportFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"services", "export", "nosuch"}, "Error: service nosuch not found\n"},
      {{"services", "export", "bare"}, "Error: the service 'bare' has no container to describe\n"},
      {{"services", "export", "cart", "-f", path("no/such/dir/cart.yaml")},
       "Error: error writing descriptor out to file: open " + path("no/such/dir/cart.yaml") +
           ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    auto r = runInProcess(*env, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A soft-deleted service is exported like any other.
  auto r = runInProcess(*env, {"services", "export", "gone"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("name: gone\n")) << r.out;
}

// A disk that fills up while an export is written (the process's file size limit stands in
// for it, so the built program runs) leaves the old file whole and no temporary file beside it.
TEST_F(ServiceDescriptors, AnExportThatCannotBeWrittenLeavesTheOldFile) {
  // Each variable takes about 35 bytes, so a hundred make some 3500 bytes, well over the file size
  // limit set below.
  std::string env100 = "name: cart\nservice:\n  image: registry.example/cart:3\n  env:\n";
  for (int i = 0; i < 100; ++i) env100 += fmt::format("  - name: VARIABLE_{}\n    value: x\n", i);
  auto r = runInProcess(*env, {"services", "apply"}, env100);
  ASSERT_EQ(r.status, 0) << r.err;
  // A hundred headers make the observability export as large, so that the second command runs into
  // the same limit. The object is given to the platform directly, not through a command.
  json o11y = object("tovra.io/v1alpha1", "TovraObservability", "default");
  for (int i = 0; i < 100; ++i)
    o11y["spec"]["exporter"]["otlp"]["headers"].push_back(
        {{"name", fmt::format("Header-{}", i)}, {"value", "x"}});
  o11y["spec"]["exporter"]["otlp"]["endpoint"] = "c:4317";
  ASSERT_TRUE(env->platform().httpControl(tests::platform::kRegional, "objects", o11y));

  std::string folder = path("exports");
  std::filesystem::create_directory(folder);
  std::string file = folder + "/keep.yaml";
  for (std::vector<std::string> args : {
           std::vector<std::string>{"services", "export", "cart", "-f", file},
           {"projects", "observability", "export", "-f", file},
       }) {
    SCOPED_TRACE(args[0]);
    writeText(file, "old: content\n");
    // ulimit -f 1 allows one block, 512 or 1024 bytes depending on the shell. Going past it
    // normally kills a process with SIGXFSZ; an ignored signal stays ignored across exec, so the
    // program sees its write fail with EFBIG instead and can clean up.
    std::vector<std::string> argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$@\"",
                                     "sh"};
    for (std::string& word : env->argv(args)) argv.push_back(word);
    r = testsupport::runProcess(argv, {.env = env->env});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("file too large"), std::string::npos) << r.err;
    EXPECT_EQ(CLIEnv::read(file), "old: content\n");
    // Counts the folder's entries: keep.yaml alone gives 1, and a leftover temporary file would
    // make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

    // Without the limit the same export replaces it.
    r = env->run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // More than either possible block size, which confirms that the limit was what stopped the
    // first run.
    EXPECT_GT(CLIEnv::read(file).size(), 2048u);
  }
}

// The editor is a child of the process: the built program runs.
TEST_F(ServiceDescriptors, EditChangesTheImageInTheEditor) {
  // The script uses | as its delimiter because the image name contains slashes.
  useEditor("s|registry.example/cart:2.1|registry.example/cart:2.2|");
  json before = stored("cart")["spec"];
  clear();
  auto r = env->run({"services", "edit", "cart"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Tovra service cart updated.\n");
  EXPECT_EQ(writes(), (std::vector<std::string>{"PUT " + kServices + "/cart"}));
  json after = stored("cart")["spec"];
  EXPECT_EQ(after["containers"][0]["image"], "registry.example/cart:2.2");
  // Putting the old image back and comparing the whole spec shows that the image was the only
  // thing the edit changed.
  after["containers"][0]["image"] = "registry.example/cart:2.1";
  EXPECT_EQ(after, before);

  std::string edited = CLIEnv::read(env->home() + "/edits");
  // The first line of the record is the path that the editor was given.
  std::string name = std::filesystem::path(edited.substr(0, edited.find('\n'))).filename();
  EXPECT_TRUE(name.starts_with("tovra-service-") && name.ends_with(".yaml")) << edited;
  EXPECT_TRUE(edited.starts_with(env->home() + "/")) << edited;
}

// The program ended by a signal while the editor runs (the editor sends it): the temporary
// file, which holds the whole descriptor, goes with it, and nothing is written. The editor lets
// go of the program's output, so that the run ends with the program rather than the editor.
TEST_F(ServiceDescriptors, EditEndedByASignalLeavesNoFileBehind) {
  // The expected status follows the shell's convention of 128 plus the signal number: 143 for TERM
  // and 129 for HUP.
  struct Case {
    std::string signal;
    int status;
  } cases[] = {{"TERM", 128 + SIGTERM}, {"HUP", 128 + SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    // The script appends to the record, so without this the second case would read the path of the
    // first.
    std::filesystem::remove(path("edits"));
    std::string editor = path("editor.sh");
    // $PPID is the process that started the script, so the program has to start the editor
    // directly for the signal to reach it. The sleep keeps the editor alive, so that the program
    // is ended by the signal and not by the editor's return.
    writeText(editor, "#!/bin/sh\necho \"$1\" >> \"$HOME/edits\"\nkill -" + c.signal +
                          " $PPID\nexec sleep 60 </dev/null >/dev/null 2>&1\n");
    std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
    env->env["EDITOR"] = editor;
    clear();
    auto r = env->run({"services", "edit", "cart"});
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string edited = CLIEnv::read(path("edits"));
    // Must hold before the next check: with an empty record the path would be empty as well, and
    // its absence would prove nothing.
    ASSERT_TRUE(edited.starts_with(env->home() + "/tovra-service-")) << edited;
    EXPECT_FALSE(std::filesystem::exists(edited.substr(0, edited.find('\n'))));
    EXPECT_EQ(writes(), std::vector<std::string>{});
  }
}

// The editor is a child of the process: the built program runs.
TEST_F(ServiceDescriptors, EditRefusals) {
  env->env["TOVRA_DISABLE_PROMPTS"] = "true";
  struct Case {
    std::string service, sedScript, err;
    bool editorRuns;
  } cases[] = {
      {"cart", "s/^name: cart/name: cart2/", "Error: cannot change the name of the service\n",
       true},
      {"cart", "/^name:/d", "Error: cannot change the name of the service\n", true},
      {"cart", "s/^  image:/  imag:/",
       "Error: error unmarshalling YAML descriptor: line 11: unknown key \"service.imag\"\n", true},
      {"gone", "s/gone:1/gone:2/", "Error: service is deleted, please restore before updating\n",
       true},
      {"bare", "s/bare:1/bare:2/", "Error: the service 'bare' has no container to describe\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sedScript);
    // Without this a record left by an earlier case would make it look as if the editor had run
    // for bare.
    std::filesystem::remove(env->home() + "/edits");
    useEditor(c.sedScript);
    clear();
    auto r = env->run({"services", "edit", c.service});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(writes(), std::vector<std::string>{});
    EXPECT_EQ(std::filesystem::exists(env->home() + "/edits"), c.editorRuns);
  }
}

}  // namespace
}  // namespace tovra::cmd
