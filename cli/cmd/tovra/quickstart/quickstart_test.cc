// `quickstart` through the built program against the test platform's documentation site.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/base64/base64.h"
#include "tests/platform/cli_env.h"
#include "tests/platform/container_registry_harness.h"

namespace tovra::cmd {
namespace {

namespace tp = tests::platform;
namespace fs = std::filesystem;
using json = nlohmann::json;

// One member of a made archive. A name that ends in '/' becomes a folder entry and its content is
// ignored; any other name becomes a file.
struct ZipEntry {
  std::string name;
  std::string content;
  mode_t mode = 0;  // with the file type bits; 0: none recorded
};

// A zip archive of `entries`, stored uncompressed so that a test can damage a content.
std::string makeZip(const std::vector<ZipEntry>& entries, const std::string& path) {
  int error = 0;
  // ZIP_TRUNCATE drops what an earlier call left at the same path, so a test can make several
  // archives in turn under one name.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(za, nullptr);
  for (const ZipEntry& e : entries) {
    zip_int64_t i;
    if (e.name.ends_with('/')) {
      i = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with its owner. libzip reads it only in zip_close, so
      // `entries` must stay alive and unchanged until then.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // Stored, a content stands in the archive byte for byte. A case can then find CORRUPTME
      // there and overwrite it, while the recorded CRC stays that of the old text.
      zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    EXPECT_GE(i, 0) << e.name << ": " << zip_strerror(za);
    // A Unix mode belongs in the upper 16 bits of the external attributes: S_IFREG | 0644 is
    // 0x81A4 and is recorded as 0x81A40000.
    if (e.mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.mode) << 16);
  }
  // libzip writes the file only when the archive is closed, so reading it back has to come after
  // this.
  EXPECT_EQ(zip_close(za), 0);
  return tp::CLIEnv::read(path);
}

// `hello` spells most of its keys in another letter case than the others, and `away` names a
// folder outside the current one; both are valid to list. SetUp fills in ${base}, which is known
// only once the platform runs.
const std::string kCatalogue = R"({
  "base-url": "${base}/samples/",
  "quickstarts": [
    {"id": "shop-java", "language": "java", "title": "Shopping cart", "url": "shop.zip",
     "dir": "shopping-cart"},
    {"id": "hello", "Language": "go", "Title": "Hello world", "URL": "hello.zip", "DIR": "hello"},
    {"id": "away", "language": "go", "title": "Far away", "url": "hello.zip", "dir": "../away"}
  ]})";

// Each test gets its own platform, with the catalogue published on its documentation site. The
// program runs in a work folder one level below the home folder, so that files() also sees what
// lands beside the work folder.
struct Quickstarts : ::testing::Test {
  std::unique_ptr<tp::CLIEnv> env;
  std::string base;
  fs::path work;

  void SetUp() override {
    auto started = tp::CLIEnv::start(R"({"management": {}})");
    ASSERT_TRUE(started) << started.error().text();
    env = std::move(*started);
    // SSL_CERT_FILE is where OpenSSL looks for the certificate authorities it accepts; here it
    // names the platform's own.
    env->env["SSL_CERT_FILE"] = tp::registryCAFile(env->platform());
    base = *tp::docsURL(env->platform());
    env->env["TOVRA_DOCS_URL"] = base;
    std::string catalogue = kCatalogue;
    // 7 is the length of "${base}", which occurs once. The relative url of a sample is joined to
    // the result, so hello.zip is requested as /docs/samples/hello.zip.
    catalogue.replace(catalogue.find("${base}"), 7, base);
    put("_attachments/quickstart.json", catalogue);
    work = fs::path(env->home()) / "work";
    fs::create_directories(work);
  }

  // The body travels as base64 because an archive holds bytes that a JSON string cannot carry. A
  // second put to the same path replaces the first, which the tests rely on to change the sample
  // between runs.
  void put(const std::string& path, const std::string& body) {
    ASSERT_TRUE(env->platform().httpControl(tp::kDocs, "files",
                                            {{"path", path}, {"base64", base64::Encode(body)}}));
  }
  // Whatever its entries, the sample is published as hello.zip, so a test downloads it under the
  // id `hello`.
  void putSample(const std::vector<ZipEntry>& entries) {
    put("samples/hello.zip", makeZip(entries, env->home() + "/made.zip"));
  }
  // `tovra ARGS` run in the work folder.
  testsupport::ProcessResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = env->argv(std::move(args));
    // The child starts in the work folder, where a program path relative to the test's own folder
    // would no longer lead to the program.
    argv[0] = fs::absolute(argv[0]).string();
    return testsupport::runProcess(argv, {.env = env->env, .cwd = work.string()});
  }
  // The requests that the documentation site has received since the test began, in order, each as
  // method and path. An empty list shows that a command ended before it fetched anything.
  std::vector<std::string> calls() {
    auto c = env->platform().httpCalls(tp::kDocs);
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or(std::vector<std::string>{});
  }
  // Every path below the home folder but the program's own files.
  std::vector<std::string> files() {
    // made.zip is skipped because makeZip leaves it in the home folder; it is the test's file and
    // not a result of the download.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(env->home()))
      if (!e.path().string().starts_with(env->home() + "/.tovra") &&
          e.path().filename() != "made.zip")
        out.push_back(fs::relative(e.path(), env->home()).string());
    // A directory iterator gives no particular order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// `away` is listed like the others: its folder is refused when it is downloaded, not when the
// catalogue is shown. The last column is padded too, hence the spaces before each line end.
TEST_F(Quickstarts, ListAsTextAndJSON) {
  auto r = run({"quickstart", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID          NAME            LANGUAGE   OUTPUT_DIR      \n"
            "shop-java   Shopping cart   java       shopping-cart   \n"
            "hello       Hello world     go         hello           \n"
            "away        Far away        go         ../away         \n");
  r = run({"quickstart", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["base-url"], base + "/samples/");
  // The catalogue wrote "Language", "Title", "URL" and "DIR" for this sample; the output has one
  // spelling for all samples.
  EXPECT_EQ(doc["quickstarts"][1],
            json::parse(R"({"id": "hello", "language": "go", "title": "Hello world",
                            "url": "hello.zip", "dir": "hello"})"));
  // Two runs make two requests: the catalogue is fetched anew by each command.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /docs/_attachments/quickstart.json",
                                               "GET /docs/_attachments/quickstart.json"}));
}

// The same sample goes to the folder the catalogue names, to a folder that exists and to the
// current folder; last comes an entry whose name climbs out of the output folder.
TEST_F(Quickstarts, DownloadIntoTheSampleFolderOrTheGivenOne) {
  // run.sh is recorded with the set-user-ID bit, which must not reach the disk. README.md has no
  // recorded mode at all.
  putSample({{"src/", "", S_IFDIR | 0755},
             {"src/main.go", "package main\n", S_IFREG | 0644},
             {"run.sh", "#!/bin/sh\n", S_IFREG | 04755},
             {"README.md", "hello\n"}});
  auto r = run({"quickstart", "download", "hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "unzipping file  hello/src\n"
            "unzipping file  hello/src/main.go\n"
            "unzipping file  hello/run.sh\n"
            "unzipping file  hello/README.md\n");
  EXPECT_EQ(tp::CLIEnv::read((work / "hello/src/main.go").string()), "package main\n");
  // Only the permission bits, under the umask (022 here).
  struct stat st;
  ASSERT_EQ(stat((work / "hello/run.sh").c_str(), &st), 0);
  // The mask 07777 keeps the set-user-ID bit in the comparison, so a file made with 04755 would
  // fail here. Umask 022 takes nothing from 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /docs/_attachments/quickstart.json",
                                               "GET /docs/samples/hello.zip"}));

  // An existing folder: confirmed by --disable-prompt, same names overwritten, others kept.
  std::ofstream(work / "hello/mine.txt") << "mine";
  std::ofstream(work / "hello/README.md") << "old";
  r = run({"quickstart", "download", "hello", "-d", "hello", "--disable-prompt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tp::CLIEnv::read((work / "hello/README.md").string()), "hello\n");
  EXPECT_EQ(tp::CLIEnv::read((work / "hello/mine.txt").string()), "mine");

  // The current folder itself.
  r = run({"quickstart", "download", "hello", "-d", ".", "--disable-prompt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With "." as the folder the printed names carry no prefix: "src", not "./src".
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "unzipping file  src");
  EXPECT_EQ(tp::CLIEnv::read((work / "src/main.go").string()), "package main\n");
  // From the work folder ../x is a file in the home folder, which is where the last check looks
  // for it.
  putSample({{"../x", "evil"}});
  r = run({"quickstart", "download", "hello", "-d", ".", "--disable-prompt"});
  EXPECT_EQ(r.err, "Error: invalid file path\n");
  EXPECT_FALSE(fs::exists(fs::path(env->home()) / "x"));
}

// An archive is refused as a whole. Several cases put a good ok.txt before the bad entry, so a
// check made only while unpacking would leave that file behind and show up in files().
TEST_F(Quickstarts, RefusedBeforeAnythingIsWritten) {
  // An empty file for each of 10,001 entries: an archive of 2 MB.
  std::vector<ZipEntry> many;
  // The loop includes 10'000 itself, which makes 10,001 entries, one more than the limit that the
  // error names.
  for (int i = 0; i <= 10'000; ++i) many.push_back({"f" + std::to_string(i), ""});
  // `damaged` and `into` must have the same length, as CORRUPTME and CORRUPTED have with 9 bytes
  // each; otherwise the offsets recorded in the archive would no longer fit its contents.
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string error;
    // Bytes of the made archive replaced, every time they occur.
    std::string damaged = "", into = "";
  } cases[] = {
      {"leaves the folder", {{"ok.txt", "ok"}, {"../x", "evil"}}, "invalid file path"},
      {"absolute", {{"ok.txt", "ok"}, {"/tmp/x", "evil"}}, "invalid file path"},
      {"symbolic link",
       {{"ok.txt", "ok"}, {"link", "/etc/passwd", S_IFLNK | 0777}},
       "invalid file path: link is a symbolic link"},
      {"bad CRC",
       {{"ok.txt", "ok"}, {"bad.txt", "CORRUPTME"}},
       "bad.txt: CRC error",
       "CORRUPTME",
       "CORRUPTED"},
      {"two entries of one name",
       {{"a.txt", "one"}, {"b.txt", "x"}, {"a.tx_", "two"}},
       "the sample holds two entries named a.txt",
       "a.tx_",
       "a.txt"},
      {"names that are one once cleaned",
       {{"a/x.txt", "one"}, {"a//x.txt", "two"}, {"a/./x.txt", "three"}},
       "the sample holds two entries for a/x.txt: a/x.txt and a//x.txt"},
      {"a file where a folder must be",
       {{"ok.txt", "ok"}, {"a", "file"}, {"a/b/x.txt", "x"}},
       "the sample holds a both as a file and as a folder"},
      {"too many entries", many, "the sample has more than 10000 entries"},
      // Refused on what the end record says, before libzip sets memory aside for as many.
      {"declares too many entries",
       {{"ok.txt", "ok"}},
       "the sample has more than 10000 entries",
       std::string("PK\x05\x06\0\0\0\0\x01\0\x01\0", 12),
       std::string("PK\x05\x06\0\0\0\0\xff\xff\xff\xff", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = makeZip(c.entries, env->home() + "/made.zip");
    // A name stands in the entry's local header and again in the central directory, so both places
    // have to change. The patch is needed because libzip does not add a second entry of the same
    // name. The search goes on from the replaced spot and ends because no `into` contains its
    // `damaged`.
    for (size_t at = c.damaged.empty() ? std::string::npos : zip.find(c.damaged);
         at != std::string::npos; at = zip.find(c.damaged, at))
      zip.replace(at, c.damaged.size(), c.into);
    put("samples/hello.zip", zip);
    // `out` does not exist, so there is nothing to confirm and --disable-prompt is not needed. The
    // cases share one work folder, so each must leave it empty for the next.
    auto r = run({"quickstart", "download", "hello", "-d", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 200);
    EXPECT_EQ(files(), std::vector<std::string>{"work"});
  }

  // End records that claim what the bytes around them do not hold.
  const std::string end64Locator("PK\x06\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 20);
  // An end record without a comment is 22 bytes: signature, two disk numbers, two entry counts
  // (65535 each here), then size, offset and comment length, all 0. The locator above is 20 bytes
  // and gives offset 0, which is its own place when it comes first in the body. The lengths are
  // passed because the strings contain zero bytes, at which a plain literal would end.
  const std::string manyEntries("PK\x05\x06\0\0\0\0\xff\xff\xff\xff\0\0\0\0\0\0\0\0\0\0", 22);
  struct Raw {
    std::string what, body, error;
  } raws[] = {
      {"shorter than an end record", "PK\x05\x06", "Not a zip archive"},
      {"a zip64 locator that points at itself", end64Locator + manyEntries,
       "the sample has more than 10000 entries"},
      {"nothing but an end record of many entries", manyEntries,
       "the sample has more than 10000 entries"},
  };
  for (const Raw& c : raws) {
    SCOPED_TRACE(c.what);
    // These bodies are published as they stand; makeZip could not produce them.
    put("samples/hello.zip", c.body);
    auto r = run({"quickstart", "download", "hello", "-d", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(files(), std::vector<std::string>{"work"});
  }

  // A folder named by the catalogue must stay below the current one.
  auto r = run({"quickstart", "download", "away"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid output directory of the quickstart sample: '../away'\n");

  // An existing symbolic link inside the output folder is not followed.
  putSample({{"lib/x.txt", "evil"}});
  fs::create_directories(work / "out");
  // out/lib leads to the home folder, so following it would put x.txt there, which is what the
  // last check looks for.
  fs::create_directory_symlink(env->home(), work / "out/lib");
  r = run({"quickstart", "download", "hello", "-d", "out", "--disable-prompt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: out/lib: a symbolic link is not followed\n");
  EXPECT_FALSE(fs::exists(fs::path(env->home()) / "x.txt"));
}

// An unpacking that fails part-way leaves nothing of the sample, in a new folder and in an
// existing one: what the folder holds in the way is found before anything is written, and a
// write that fails (a file larger than the shell lets it write) takes back what was unpacked.
TEST_F(Quickstarts, AFailedUnpackingLeavesNothing) {
  putSample({{"a.txt", "a"}, {"b.txt", "b"}, {"c/d.txt", "d"}});
  // Both obstacles are met after a.txt, the first entry, so a check made entry by entry during the
  // writing would leave a.txt behind.
  fs::create_directories(work / "out/b.txt");
  fs::create_directories(work / "out2");
  // This file belongs to the user and has to survive the failed runs below, those into out2
  // included.
  std::ofstream(work / "out2/c") << "mine";
  struct Case {
    const char* name;
    std::string dir, error;
  } cases[] = {
      {"a folder where the sample has a file", "out",
       "out/b.txt: a folder, where the sample has a file"},
      {"a file where the sample has a folder", "out2", "out2/c: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"quickstart", "download", "hello", "-d", c.dir, "--disable-prompt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    // This is exactly what was set up before the loop, so one list serves both cases.
    EXPECT_EQ(files(), (std::vector<std::string>{"work", "work/out", "work/out/b.txt", "work/out2",
                                                 "work/out2/c"}));
  }

  // big.txt, with 65,536 bytes, stands between two entries that fit. small.txt can be written
  // before the failure and must then be removed again.
  putSample({{"small.txt", "s"}, {"big.txt", std::string(64 << 10, 'b')}, {"z.txt", "z"}});
  // For new/deeper/out the folders made on the way, new and new/deeper, must go as well. out2 was
  // there before and must stay, with its file c.
  for (std::string dir : {"new/deeper/out", "out2"}) {
    SCOPED_TRACE(dir);
    // The program is started through a shell that limits file size: 64 blocks of 512 bytes are
    // 32,768 bytes. Ignoring XFSZ, which exec passes on to the program, makes the oversized write
    // return an error instead of killing the process. The last "sh" becomes $0, so that "$@" is
    // the program with its arguments.
    std::vector<std::string> argv =
        env->argv({"quickstart", "download", "hello", "-d", dir, "--disable-prompt"});
    argv[0] = fs::absolute(argv[0]).string();
    // 32 KiB: the program's own files fit, the big entry does not.
    argv.insert(argv.begin(), {"sh", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$@\"", "sh"});
    auto r = testsupport::runProcess(argv, {.env = env->env, .cwd = work.string()});
    EXPECT_EQ(r.status, 1);
    // The rest of the message is left open, since it gives the reason for the failed write; the
    // path shows which entry failed.
    EXPECT_TRUE(r.err.starts_with("Error: write " + dir + "/big.txt: ")) << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"work", "work/out", "work/out/b.txt", "work/out2",
                                                 "work/out2/c"}));
  }
}

// A folder that cannot be made is no folder to overwrite: nothing is asked.
TEST_F(Quickstarts, AnOutputFolderUnderAFileIsRefusedByName) {
  putSample({{"a.txt", "a"}});
  std::ofstream(work / "f") << "mine";
  // The error names the part that is in the way: for f/sub/deeper that is f, a file, and not
  // f/sub, which does not exist.
  struct Case {
    std::string dir, error;
  } cases[] = {
      {"f/sub", "the output directory 'f/sub' cannot be made: 'f' is not a directory"},
      {"f/sub/deeper",
       "the output directory 'f/sub/deeper' cannot be made: 'f' is not a directory"},
      {"f", "the output directory 'f' is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // --disable-prompt is left out on purpose of the check: a question would appear in one of the
    // two outputs, and both are compared in full.
    auto r = run({"quickstart", "download", "hello", "-d", c.dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(tp::CLIEnv::read((work / "f").string()), "mine");
  }
}

// U+009B is a control character that starts a terminal sequence, as ESC [ does, and U+202E
// reverses the direction of the text after it. Printed raw, either could change how the line looks
// to the user.
TEST_F(Quickstarts, NamesFromTheSiteCannotDriveTheTerminal) {
  // An entry's name is shown escaped; the file keeps its name.
  putSample({{"a\u009b2J\u202eb.txt", "x"}});
  auto r = run({"quickstart", "download", "hello", "-d", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unzipping file  out/a\\u009b2J\\u202eb.txt\n");
  EXPECT_EQ(tp::CLIEnv::read((work / "out/a\u009b2J\u202eb.txt").string()), "x");

  // A folder that the catalogue names with controls in it is not made.
  put("_attachments/quickstart.json", json{{"base-url", base + "/samples/"},
                                           {"quickstarts",
                                            {{{"id", "hello"},
                                              {"language", "go"},
                                              {"title", "Hello"},
                                              {"url", "hello.zip"},
                                              {"dir", "hello\x1b]52;c;Zm9v\x07\x1b[2J"}}}}}
                                          .dump());
  r = run({"quickstart", "download", "hello"});
  EXPECT_EQ(r.status, 1);
  // The refused name is quoted with its controls escaped, ESC as \x1b and BEL as \a, so the
  // message cannot act on the terminal either.
  EXPECT_EQ(r.err,
            "Error: invalid output directory of the quickstart sample: "
            "'hello\\x1b]52;c;Zm9v\\a\\x1b[2J'\n");
  EXPECT_EQ(files(),
            (std::vector<std::string>{"work", "work/out", "work/out/a\u009b2J\u202eb.txt"}));
}

TEST_F(Quickstarts, ArgumentsAndReplies) {
  // No id and two ids get the same message.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"quickstart", "download"}, {"quickstart", "download", "a", "b"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: please specify a quickstart sample id\n");
  }
  // Both runs ended before any request was made: the arguments are checked ahead of fetching the
  // catalogue.
  EXPECT_EQ(calls(), std::vector<std::string>{});
  auto r = run({"quickstart", "download", "nope"});
  EXPECT_EQ(r.err, "Error: quickstart not found: nope\n");
  // No archive there: the error page is not taken for one.
  r = run({"quickstart", "download", "shop-java"});
  // The catalogue lists shop-java, but no test file was put at samples/shop.zip, so the site
  // answers 404.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unable to fetch " + base + "/samples/shop.zip: 404 Not Found\n");
  // The output folder is not made for a download that fails.
  EXPECT_FALSE(fs::exists(work / "shopping-cart"));
}

}  // namespace
}  // namespace tovra::cmd
