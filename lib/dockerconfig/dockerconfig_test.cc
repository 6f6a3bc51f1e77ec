/*
 * Exercises Dir, Load and Save on real files in temporary directories. The usual path is to write
 * a config.json, Load it, edit CredentialHelpers and Save, then compare the file's text, mode or
 * directory entries with what is expected. Save checks the file against the text and presence that
 * Load recorded, so a ConfigFile serves for one successful changing save and has to be loaded
 * again before the next.
 */
#include "lib/dockerconfig/dockerconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace dockerconfig {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a test that cares about absence has to
// check for existence as well.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An empty variable counts as unset. ".docker" is appended to the home directory only; a directory
// from the variable is used as it stands.
TEST(DockerConfig, TheVariableNamesTheDirectory) {
  EXPECT_EQ(Dir("", "/home/u"), "/home/u/.docker");
  EXPECT_EQ(Dir("/etc/engine", "/home/u"), "/etc/engine");
}

TEST(DockerConfig, AMissingFileIsEmptyAndIsMadePrivate) {
  testsupport::TempDir home;
  // Neither "a" nor "a/b" exists yet, so Load takes the missing-file path and Save has to create
  // both levels.
  std::string dir = home.path() + "/a/b";
  auto file = Load(dir);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->Filename, dir + "/config.json");
  EXPECT_TRUE(file->CredentialHelpers.empty());
  file->CredentialHelpers["r.example"] = "tovra";
  ASSERT_TRUE(Save(*file));
  struct stat st;
  ASSERT_EQ(stat(file->Filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Parsed values are compared, which leaves the layout of a new file out of this test.
  EXPECT_EQ(nlohmann::json::parse(read(file->Filename)),
            nlohmann::json::parse(R"({"credHelpers": {"r.example": "tovra"}})"));
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// The engine's own login may write the file between our read and our save: its change stays,
// and the save says that it wrote nothing.
TEST(DockerConfig, AChangeMadeSinceTheReadIsNotWrittenOver) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/config.json";
  const std::string login = R"({"auths": {"x.example": {"auth": "dTpw"}}})";
  struct Case {
    const char* name;
    // In both fields nullopt stands for no file at all, which differs from a file with empty text.
    std::optional<std::string> before;
    std::optional<std::string> meanwhile;
  } cases[] = {
      {"the file changed", R"({"auths": {}})", login},
      {"the file was made", std::nullopt, login},
      {"the file was removed", R"({"auths": {}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.before) std::ofstream(path) << *c.before;
    auto file = Load(dir.path());
    ASSERT_TRUE(file) << file.error().text();
    // The file on disk now departs from what Load recorded. The "made" and "removed" cases differ
    // from `found`, while the "changed" case differs from `document`.
    fs::remove(path);
    if (c.meanwhile) std::ofstream(path) << *c.meanwhile;
    file->CredentialHelpers["r.example"] = "tovra";
    auto saved = Save(*file);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), path + " changed since it was read: nothing was written");
    EXPECT_EQ(fs::exists(path), c.meanwhile.has_value());
    if (c.meanwhile) {
      EXPECT_EQ(read(path), *c.meanwhile);
    }
    // Save compares the file only after its temporary file is written and closed, so a refused
    // save must also unlink that one. What remains is the other program's file, or nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              c.meanwhile ? 1 : 0)
        << "no temporary file is left";
  }
}

TEST(DockerConfig, OtherKeysAreKeptInTheirOrder) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/config.json";
  std::ofstream(path) << R"({"auths": {"x.example": {"auth": "dTpw"}}, "credHelpers": )"
                         R"({"gcr.example": "other"}, "psFormat": "table", "zeta": [1, {"b": 2}]})";
  // Starting from 0644 shows that the 0600 expected below comes from the newly created file and is
  // not carried over from the old one.
  chmod(path.c_str(), 0644);
  auto file = Load(dir.path());
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->CredentialHelpers,
            (std::map<std::string, std::string>{{"gcr.example", "other"}}));
  file->CredentialHelpers["r.example"] = "tovra";
  ASSERT_TRUE(Save(*file));
  // ordered_json keeps members in document order, so `keys` reflects the order in the written
  // text.
  auto doc = nlohmann::ordered_json::parse(read(path));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"auths", "credHelpers", "psFormat", "zeta"}));
  EXPECT_EQ(doc["auths"]["x.example"]["auth"], "dTpw");
  EXPECT_EQ(doc["zeta"][1]["b"], 2);
  EXPECT_EQ(doc["credHelpers"]["gcr.example"], "other");
  EXPECT_EQ(doc["credHelpers"]["r.example"], "tovra");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What the program does not own stays as written: big numbers, escapes, order and layout.
TEST(DockerConfig, OnlyTheHelpersChangeInTheText) {
  const std::string others =
      R"("big": 123456789012345678901234567890, "e": 1.50E+3, "text": "caf\u00e9 \/ \"q\"")";
  // The expected layout follows the old text. A new member copies the gap and colon of the last
  // one. With a single member there is no gap to copy, so the blank after its colon in {"a": 1}
  // leads to a blank after the new comma. A helpers' object made from nothing is spread over lines
  // if the document has a line break or no members; otherwise it is compact, as in the byte order
  // mark case.
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"helpers in the middle",
       "{\n  " + others +
           ",\n  \"credHelpers\": {\n    \"b.example\" : \"other\",\n"
           "    \"r.example\": \"old\"\n  },\n  \"zeta\": [1, {\"b\": 2e10}]\n}\n",
       "{\n  " + others +
           ",\n  \"credHelpers\": {\n    \"b.example\" : \"other\",\n"
           "    \"r.example\": \"tovra\",\n    \"n.example\": \"tovra\"\n  },\n"
           "  \"zeta\": [1, {\"b\": 2e10}]\n}\n"},
      {"no helpers yet", "{\n\t\"auths\": {\"x\": {}},\n\t\"big\": 1E+300\n}",
       "{\n\t\"auths\": {\"x\": {}},\n\t\"big\": 1E+300,\n\t\"credHelpers\": {\n\t\t"
       "\"n.example\": \"tovra\",\n\t\t\"r.example\": \"tovra\"\n\t}\n}"},
      {"on one line", R"({"big":-0.0e-0,"credHelpers":null,"s":"\ud83d\ude00"})",
       R"({"big":-0.0e-0,"credHelpers":{"n.example":"tovra","r.example":"tovra"},"s":"\ud83d\ude00"})"},
      {"helpers on one line", R"({ "credHelpers": {"r.example": "x"}, "n": 1.0 })",
       R"({ "credHelpers": {"r.example": "tovra", "n.example": "tovra"}, "n": 1.0 })"},
      {"a byte order mark", "\xEF\xBB\xBF{\"a\": 1}",
       "\xEF\xBB\xBF{\"a\": 1, \"credHelpers\": "
       "{\"n.example\":\"tovra\",\"r.example\":\"tovra\"}}"},
      {"an empty object", " {} ",
       " {\n\t\"credHelpers\": {\n\t\t\"n.example\": \"tovra\",\n\t\t\"r.example\": "
       "\"tovra\"\n\t}\n} "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::ofstream(dir.path() + "/config.json") << c.before;
    auto file = Load(dir.path());
    ASSERT_TRUE(file) << file.error().text();
    // The map sorts its hosts, so "n.example" comes before "r.example" in a fresh object despite
    // being set second. Where "r.example" is already in the file it keeps its place and
    // "n.example" is added after it.
    file->CredentialHelpers["r.example"] = "tovra";
    file->CredentialHelpers["n.example"] = "tovra";
    auto saved = Save(*file);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(read(dir.path() + "/config.json"), c.after);
  }

  // A host that loses its helper: the others keep their text.
  testsupport::TempDir dir;
  std::ofstream(dir.path() + "/config.json")
      << R"({"credHelpers": {"a": "x", "g": "\u0067cloud"}, "big": 12345678901234567890123})";
  auto file = Load(dir.path());
  ASSERT_TRUE(file) << file.error().text();
  file->CredentialHelpers.erase("a");
  ASSERT_TRUE(Save(*file));
  EXPECT_EQ(read(dir.path() + "/config.json"),
            R"({"credHelpers": {"g": "\u0067cloud"}, "big": 12345678901234567890123})");

  // A host from the platform that is not UTF-8 is written as the engine would write it.
  file = Load(dir.path());
  ASSERT_TRUE(file) << file.error().text();
  file->CredentialHelpers["r\xff"] = "tovra";
  auto saved = Save(*file);
  ASSERT_TRUE(saved) << saved.error().text();
  // The byte 0xFF is never valid in UTF-8 and becomes U+FFFD, the bytes EF BF BD. "g" is the lone
  // member here, so the blank after the new comma is derived from the one after its colon.
  EXPECT_EQ(read(dir.path() + "/config.json"),
            "{\"credHelpers\": {\"g\": \"\\u0067cloud\", \"r\xef\xbf\xbd\": \"tovra\"}, \"big\": "
            "12345678901234567890123}");
}

TEST(DockerConfig, ALinkedFileStaysLinked) {
  testsupport::TempDir dir;
  fs::create_directory(dir.path() + "/dotfiles");
  std::ofstream(dir.path() + "/dotfiles/engine.json") << R"({"auths": {}})";
  fs::create_directory(dir.path() + "/engine");
  // The relative target counts from the link's own directory, "engine", not from the working
  // directory, so Save has to resolve it before it can place its temporary file beside the target.
  fs::create_symlink("../dotfiles/engine.json", dir.path() + "/engine/config.json");
  auto file = Load(dir.path() + "/engine");
  ASSERT_TRUE(file) << file.error().text();
  file->CredentialHelpers["r.example"] = "tovra";
  ASSERT_TRUE(Save(*file));
  // Renaming onto the link's path would replace the link with a regular file.
  EXPECT_TRUE(fs::is_symlink(dir.path() + "/engine/config.json"));
  EXPECT_NE(read(dir.path() + "/dotfiles/engine.json").find("r.example"), std::string::npos);
}

TEST(DockerConfig, DamagedFilesAreRefusedAndLeftAlone) {
  struct Case {
    // `error` is only a part of the message, which also carries the file's path and, for a parse
    // error, the JSON library's details. The first two rows fail on the document as a whole, the
    // last two on the check of the helpers.
    std::string text, error;
  } cases[] = {
      {"{\"auths\": ", "parse error"},
      {"[1]", "the document is not a JSON object"},
      {R"({"credHelpers": ["a"]})", "\"credHelpers\" is not an object"},
      {R"({"credHelpers": {"a": 1}})", "the helper of \"a\" is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::TempDir dir;
    std::ofstream(dir.path() + "/config.json") << c.text;
    auto file = Load(dir.path());
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().text().find(c.error), std::string::npos) << file.error().text();
  }
  testsupport::TempDir dir;
  // A file of nothing but blanks is read as an empty object, not as damaged JSON.
  std::ofstream(dir.path() + "/config.json") << "  \n";
  EXPECT_TRUE(Load(dir.path()));
}

}  // namespace
}  // namespace dockerconfig
