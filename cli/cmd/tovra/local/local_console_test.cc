// Project discovery with real folders and a `docker` script on PATH, the
// service files, registered urls and the port reports of a local run.
#include "cli/cmd/tovra/local/local_console.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cmd/tovra/local/local_run.h"
#include "tests/support/process.h"

namespace tovra::cmd {
namespace {

// The deployment settings of these tests: the runtime image of the projects below.
std::string runtimeImageSetting(const std::string& name) {
  // The value is the image compose() gives its `runtime` service, without the tag, so the two have
  // to change together. Every other name yields an empty string.
  return name == "TOVRA_RUNTIME_IMAGE" ? "registry.test/tovra-runtime" : "";
}

namespace fs = std::filesystem;

// Missing parent folders are created first, but a bare name such as "build.sbt" has an empty
// parent path and so nothing to create. Relative paths land in the current folder, which Discovery
// sets to its work folder. The stream is a temporary, so the file is flushed and closed before the
// function returns, and an existing file is overwritten.
void writeFile(const std::string& path, const std::string& text) {
  if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// `environment` is pasted in unchanged, so it must consist of whole lines indented by six spaces
// and ending in a newline; otherwise the `app:` entry after it would no longer parse as a second
// service. `published` is put in quotes and therefore reaches the parser as text, even for values
// like "-1".
std::string compose(const std::string& name, const std::string& published,
                    const std::string& environment) {
  return "services:\n  runtime:\n    image: registry.test/tovra-runtime:1.41.0\n"
         "    container_name: " +
         name + "\n    ports:\n      - target: 9000\n        published: \"" + published +
         "\"\n    environment:\n" + environment + "  app:\n    image: app:latest\n";
}

// A work folder of projects, the current folder while the test runs, with a
// `docker` that prints a project's compose file as its resolved configuration.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script ignores its arguments and prints the compose file of its own working folder, so
    // it only answers correctly when the caller starts `docker` inside the project's folder.
    writeFile(dir.path() + "/bin/docker", "#!/bin/sh\nexec cat docker-compose.yml\n");
    // A file written through a stream has no execute permission, and without it the script could
    // not be started.
    fs::permissions(dir.path() + "/bin/docker", fs::perms::owner_all);
    oldPath = getenv("PATH");
    // The script's folder goes in front so that it hides an installed docker; the old PATH stays
    // behind it because the script still has to find `cat`.
    setenv("PATH", (dir.path() + "/bin:" + oldPath).c_str(), 1);
    oldDir = fs::current_path();
    fs::create_directories(dir.path() + "/work");
    fs::current_path(dir.path() + "/work");
  }
  // The old folder is restored here, before the member `dir` is destroyed, so the process is no
  // longer inside the temporary folder by then. PATH and the current folder belong to the whole
  // process and would otherwise leak into later tests.
  void TearDown() override {
    fs::current_path(oldDir);
    setenv("PATH", oldPath.c_str(), 1);
  }
  testsupport::TempDir dir;
  std::string oldPath;
  fs::path oldDir;
};

// The files are written out of order to show that the result is sorted by folder name: ".hidden"
// comes before "a-cart" because '.' sorts before letters, and a leading dot does not exclude a
// folder.
TEST_F(Discovery, FindsTheProjectsOfTheCurrentFolderOrOfItsSubfolders) {
  const std::string env = "      USER_SERVICE_PORT: \"8080\"\n      USER_FUNCTION_PORT: \"8081\"\n";
  writeFile("b-shop/docker-compose.yml",
            compose("shop", "9001", "      USER_FUNCTION_PORT: 8082\n"));
  writeFile("b-shop/build.sbt", "");
  writeFile("a-cart/docker-compose.yml", compose("cart", "9000", env));
  writeFile("a-cart/pom.xml", "");
  writeFile("a-cart/build.sbt", "");
  writeFile("c-notes/docker-compose.yml", compose("notes", "9002", env));  // no build file
  writeFile(".hidden/docker-compose.yml", compose("hidden", "9003", env));
  writeFile(".hidden/pom.xml", "");

  auto found = servicesToStart(runtimeImageSetting);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 3u);
  // These references point into the vector held by `found`, so they must not be used once `found`
  // is assigned again below.
  const serviceCommand &hidden = (*found)[0], &cart = (*found)[1], &shop = (*found)[2];
  EXPECT_EQ(hidden.Name, "hidden");
  EXPECT_EQ(cart.Name, "cart");
  // The published port comes first, then the user's port. With both variables set,
  // USER_SERVICE_PORT (8080) wins over USER_FUNCTION_PORT (8081); the shop project sets only the
  // latter and gets 8082.
  EXPECT_EQ(cart.Ports, (std::vector<std::uint16_t>{9000, 8080}));
  EXPECT_EQ(cart.Command->spec().program, "mvn");  // pom.xml before build.sbt
  EXPECT_EQ(cart.Command->spec().args,
            (std::vector<std::string>{"tovra:runAll", "--color=always"}));
  EXPECT_EQ(cart.Command->spec().dir, "a-cart");
  EXPECT_TRUE(cart.Command->spec().newProcessGroup);
  EXPECT_EQ(shop.Name, "shop");
  EXPECT_EQ(shop.Ports, (std::vector<std::uint16_t>{9001, 8082}));
  EXPECT_EQ(shop.Command->spec().program, "sbt");
  EXPECT_EQ(shop.Command->spec().args, (std::vector<std::string>{"runAll", "--color=always"}));

  // A project in the current folder is the only one.
  writeFile("docker-compose.yml", compose("here", "9100", env));
  // The three subfolder projects are still on disk, so a result of one entry proves that
  // subfolders are not searched once the current folder is a project.
  writeFile("build.sbt", "");
  found = servicesToStart(runtimeImageSetting);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "here");
  EXPECT_EQ((*found)[0].Command->spec().dir, ".");
}

// Each case breaks one port: 70000 exceeds the 16-bit maximum of 65535, "80a" has a trailing
// letter, and "-1" has a sign. In the third, neither user port variable is set, so the error
// quotes an empty text.
TEST_F(Discovery, StopsAtPortsThatAreNoPortsAndAtFoldersNamedAsFiles) {
  struct Case {
    std::string published, environment, error;
  } cases[] = {
      {"70000", "      USER_SERVICE_PORT: \"8080\"\n", "invalid port number detected: 70000"},
      {"9000", "      USER_SERVICE_PORT: \"80a\"\n", "invalid port number detected: 80a"},
      {"9000", "      OTHER: \"1\"\n", "invalid port number detected: "},
      {"-1", "      USER_SERVICE_PORT: \"8080\"\n", "invalid port number detected: -1"},
  };
  for (const Case& c : cases) {
    writeFile("p/docker-compose.yml", compose("p", c.published, c.environment));
    writeFile("p/pom.xml", "");
    auto found = buildServiceCommand("p", runtimeImageSetting);
    ASSERT_FALSE(found) << c.published;
    EXPECT_EQ(found.error().text(), c.error);
  }

  fs::remove("p/pom.xml");
  // The regular file has to be removed first, since a folder can't be created over it. The lookup
  // of the build file then fails instead of answering "not there", and that error ends the whole
  // discovery.
  fs::create_directories("p/pom.xml");
  auto found = servicesToStart(runtimeImageSetting);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().as<stdoutReport>());
  EXPECT_EQ(found.error().text(), "The file \x1b[31mp/pom.xml\x1b[0m is a directory, not a file\n");
}

TEST(ServiceFiles, ReadsHostAndPortAndSkipsIncompleteFiles) {
  util::Getenv noEnvironment = [](const std::string&) { return std::string(); };
  testsupport::TempDir dir;
  writeFile(dir.path() + "/shop.conf",
            "# the shop\nruntime-host = \"localhost\"\nhttp-port = 9000\n");
  // Both keys are present, yet port 0 counts as a missing field. The file also uses ':' where
  // shop.conf uses '=', and HOCON accepts either.
  writeFile(dir.path() + "/cart.conf", "runtime-host: somewhere\nhttp-port: 0\n");
  writeFile(dir.path() + "/notes.txt", "not a service file");
  // A folder whose name ends in ".conf" is passed over without a line on `out`, as the exact match
  // of the output below shows.
  fs::create_directories(dir.path() + "/dir.conf");
  std::ostringstream out;
  auto services = ReadRunningServiceFiles(dir.path(), out, noEnvironment);
  ASSERT_TRUE(services) << services.error().text();
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].GetServiceName(), "shop");
  EXPECT_EQ((*services)[0].GetHost(), "localhost");
  EXPECT_EQ((*services)[0].GetPort(), 9000);
  EXPECT_EQ(out.str(), "missing required fields in file " + dir.path() + "/cart.conf, ignoring\n");

  // The brace is never closed. Unlike an incomplete file, a malformed one fails the whole call,
  // even though shop.conf beside it is readable.
  writeFile(dir.path() + "/broken.conf", "runtime-host = {\n");
  auto broken = ReadRunningServiceFiles(dir.path(), out, noEnvironment);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("failed to parse HOCON in file " + dir.path() +
                                                "/broken.conf: "))
      << broken.error().text();

  // A substitution falls back to the environment.
  fs::remove(dir.path() + "/broken.conf");
  // Neither name is set in the file, so both come from `env`, one through the optional form
  // `${?...}` and one through the plain form. The port arrives as the text "9010" and is still
  // read as a number.
  writeFile(dir.path() + "/cart.conf", "runtime-host = ${?CART_HOST}\nhttp-port = ${CART_PORT}\n");
  util::Getenv env = [](const std::string& name) -> std::string {
    if (name == "CART_HOST") return "127.0.0.1";
    if (name == "CART_PORT") return "9010";
    return "";
  };
  auto substituted = ReadRunningServiceFiles(dir.path(), out, env);
  ASSERT_TRUE(substituted) << substituted.error().text();
  ASSERT_EQ(substituted->size(), 2u);
  EXPECT_EQ((*substituted)[0].GetServiceName(), "cart");
  EXPECT_EQ((*substituted)[0].GetHost(), "127.0.0.1");
  EXPECT_EQ((*substituted)[0].GetPort(), 9010);

  std::ostringstream none;
  // A folder that doesn't exist means no services, not an error.
  auto missing = ReadRunningServiceFiles(dir.path() + "/nothing", none, noEnvironment);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// Anyone may write into the folder of service files: a file that is no
// regular file, is too large or would cost the reader too much is left out
// with a line that says why, and the other services are still read.
TEST(ServiceFiles, RefuseHostileFilesOneByOne) {
  util::Getenv noEnvironment = [](const std::string&) { return std::string(); };
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  writeFile(d + "/shop.conf", "runtime-host = localhost\nhttp-port = 9000\n");
  // A link to a regular file is read as the file.
  fs::create_symlink(d + "/shop.conf", d + "/store.conf");
  // Within the size limit: the nesting refuses it.
  std::string deep = "runtime-host = localhost\nhttp-port = " + std::string(16000, '[');
  // The text is 37 + 16000 = 16037 bytes, below the limit of 16384, so only the nesting check can
  // refuse it.
  writeFile(d + "/deep.conf", deep);
  std::string doubling = "k0 = xxxxxxxxxxxxxxxx\n";
  for (int k = 1; k <= 25; ++k)
    doubling += fmt::format("k{} = ${{k{}}}${{k{}}}\n", k, k - 1, k - 1);
  writeFile(d + "/doubling.conf", doubling);
  // Host and port are valid here and the padding is a comment, so size is the only reason to
  // refuse the file.
  writeFile(d + "/large.conf", "runtime-host = localhost\nhttp-port = 9001\n#" +
                                   std::string(serviceFileLimit, 'x') + "\n");
  // This device never reports an end of file, so a reader that followed the link without checking
  // its target would not finish.
  fs::create_symlink("/dev/zero", d + "/zero.conf");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type must be
  // settled without a blocking open or this test would hang.
  ASSERT_EQ(mkfifo((d + "/fifo.conf").c_str(), 0600), 0);

  std::ostringstream out;
  auto services = ReadRunningServiceFiles(d, out, noEnvironment);
  ASSERT_TRUE(services) << services.error().text();
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0].GetServiceName(), "shop");
  // A linked service is named after the link, not after the file it points to.
  EXPECT_EQ((*services)[1].GetServiceName(), "store");
  EXPECT_EQ((*services)[1].GetPort(), 9000);
  EXPECT_EQ(out.str(),
            "failed to parse HOCON in file " + d +
                "/deep.conf: line 2: objects and arrays nest more than 128 levels deep, "
                "ignoring\n"
                "failed to parse HOCON in file " +
                d +
                "/doubling.conf: line 19: substitutions make the document larger than 8388608 "
                "bytes, ignoring\n"
                "failed to read file " +
                d + "/fifo.conf: not a regular file, ignoring\n" + "failed to read file " + d +
                "/large.conf: larger than 16384 bytes, ignoring\n" + "failed to read file " + d +
                "/zero.conf: not a regular file, ignoring\n");
}

// A service file may include others beside it and name values set below;
// what it includes is read as bounded as the file itself.
TEST(ServiceFiles, IncludeFilesAndSubstituteForward) {
  util::Getenv noEnvironment = [](const std::string&) { return std::string(); };
  testsupport::TempDir dir;
  const std::string& d = dir.path();
  writeFile(d + "/common.hocon", "runtime-host = localhost\n");
  // `port` is set after its use, which works only if substitutions are resolved once the whole
  // file has been read.
  writeFile(d + "/shop.conf", "include \"common.hocon\"\nhttp-port = ${port}\nport = 9000\n");
  writeFile(d + "/cart.conf", "runtime-host = ${host}\nhttp-port = 9001\nhost = \"127.0.0.1\"\n");
  // A plain include of a file that isn't there is ignored without a line on `out`, and the service
  // is still listed.
  writeFile(d + "/gone.conf", "include \"none.hocon\"\nruntime-host = h\nhttp-port = 9002\n");
  // The ".hocon" ending keeps included files from being taken for service files themselves, so
  // they are reached only through an include.
  fs::create_symlink("/dev/zero", d + "/zero.hocon");
  writeFile(d + "/zero.conf", "include \"zero.hocon\"\nruntime-host = h\nhttp-port = 9003\n");
  writeFile(d + "/large.hocon", "#" + std::string(serviceFileLimit, 'x') + "\n");
  // The include stands last, after a valid host and port, to show that a refused include discards
  // the whole file and not just the included part.
  writeFile(d + "/large.conf", "runtime-host = h\nhttp-port = 9004\ninclude \"large.hocon\"\n");

  std::ostringstream out;
  auto services = ReadRunningServiceFiles(d, out, noEnvironment);
  ASSERT_TRUE(services) << services.error().text();
  std::vector<std::string> got;
  for (const RunningService& s : *services)
    got.push_back(fmt::format("{} {}:{}", s.GetServiceName(), s.GetHost(), s.GetPort()));
  EXPECT_EQ(
      got, (std::vector<std::string>{"cart 127.0.0.1:9001", "gone h:9002", "shop localhost:9000"}));
  EXPECT_EQ(out.str(),
            "failed to parse HOCON in file " + d + "/large.conf: line 3: cannot include " + d +
                "/large.hocon: larger than 16384 bytes, ignoring\n" +
                "failed to parse HOCON in file " + d + "/zero.conf: line 1: cannot include " + d +
                "/zero.hocon: not a regular file, ignoring\n");

  // A file that must be there and is not fails the reading, as a file that can't be parsed does.
  writeFile(d + "/need.conf", "include required(\"none.hocon\")\n");
  // `required(...)` turns the missing include into an error of the whole call, so the services
  // that can be read are not returned either.
  auto needed = ReadRunningServiceFiles(d, out, noEnvironment);
  ASSERT_FALSE(needed);
  EXPECT_EQ(needed.error().text(), "failed to parse HOCON in file " + d +
                                       "/need.conf: line 1: cannot include " + d +
                                       "/none.hocon: No such file or directory");
}

// The port is the text between the first colon and the next one or the end, so "localhost:9001:x"
// still gives 9001. No colon, an empty port and letters all give nothing.
TEST(RegisteredServices, TakeThePortAfterTheFirstColon) {
  struct Case {
    std::string url;
    std::optional<int> port;
  } cases[] = {{"localhost:9001", 9001},
               {"localhost:9001:x", 9001},
               {"9001", std::nullopt},
               {"localhost:abc", std::nullopt},
               {"localhost:", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(portOfURL(c.url), c.port) << c.url;
}

TEST(RuntimeContainers, RegisterUnderTheirNameWithTheLastPublishedPort) {
  engine::Container c;
  c.Names = {"/my-svc", "/other"};
  c.Image = "registry.test/tovra-runtime:1.41.0";
  // The second entry has public port 0, meaning it isn't published, so the last published port is
  // 9000 although it is not the last entry. The name loses its leading slash, and the version is
  // the image's tag.
  c.Ports = {{.IP = "", .PrivatePort = 8080, .PublicPort = 9000, .Type = "tcp"},
             {.IP = "", .PrivatePort = 8558, .PublicPort = 0, .Type = "tcp"}};
  containerStatus s = newServiceContainerStatus(c);
  EXPECT_EQ(s.GetServiceName(), "my-svc");
  EXPECT_EQ(s.GetPort(), 9000);
  EXPECT_EQ(s.GetHost(), "localhost");
  EXPECT_EQ(s.State, stateRunning);
  EXPECT_EQ(s.Version, "1.41.0");
}

// Only the name and the ports are filled in, which is all the conflict report is given here; no
// process is set up.
serviceCommand service(const std::string& name, std::uint16_t runtimePort, std::uint16_t userPort) {
  serviceCommand c;
  c.Name = name;
  c.Ports = {runtimePort, userPort};
  return c;
}

// A line is written each time a port is claimed again, naming all claimants so far: b's claim on
// 9000 gives "a, b" and c's gives "a, b, c". Service d claims 7000 twice and so conflicts with
// itself. Lines follow the order of the claims, not the port numbers.
TEST(PortReports, NameEverySharedPortAsItWasClaimed) {
  std::vector<serviceCommand> services;
  services.push_back(service("a", 9000, 8080));
  services.push_back(service("b", 9000, 8081));
  services.push_back(service("c", 9000, 8082));
  services.push_back(service("d", 7000, 7000));
  EXPECT_EQ(findPortConflicts(services),
            "Found port conflicts among the services you are trying to start\n"
            "Services \x1b[36ma\x1b[0m, \x1b[36mb\x1b[0m are configured to use port "
            "\x1b[31m9000\x1b[0m.\n"
            "Services \x1b[36ma\x1b[0m, \x1b[36mb\x1b[0m, \x1b[36mc\x1b[0m are configured to use "
            "port \x1b[31m9000\x1b[0m.\n"
            "Services \x1b[36md\x1b[0m, \x1b[36md\x1b[0m are configured to use port "
            "\x1b[31m7000\x1b[0m.\n");
  // Three removals leave only service a with ports 9000 and 8080. Without a conflict the report is
  // empty and even its heading is left out.
  services.pop_back();
  services.pop_back();
  services.pop_back();
  EXPECT_EQ(findPortConflicts(services), "");
}

}  // namespace
}  // namespace tovra::cmd
