/*
 * Writes the sample tree's pages into a temporary directory and checks the returned paths, the
 * files on disk, their mode and their text. The fixture supplies the directory, the tree and a set
 * of options that turn links into ".html" and record the paths given to the prepender. Further
 * tests cover a prepender that adds text, links left as they are, and a directory that doesn't
 * exist.
 */
#include "lib/cmdline/markdown.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/cmdline/sample_tree.h"

namespace cmdline {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing page shows up as a text
// mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Markdown : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("cmdline-md-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  sample::Vars v_;
  // Must come after `v_`: the tree's callbacks hold references into it, and members are built in
  // order and destroyed in reverse.
  Command root_ = sample::makeTree(v_);
  // The prepender returns no text and only records its argument, so the pages stay as generated.
  // The link callback cuts the 3 characters of ".md": "prog_projects.md" becomes
  // "prog_projects.html". `prepended_` is declared later, which is fine because the callback first
  // runs inside a test.
  MarkdownOptions html_{
      .prepend =
          [this](const std::string& path) {
            prepended_.push_back(path);
            return std::string();
          },
      .link =
          [](const std::string& target) { return target.substr(0, target.size() - 3) + ".html"; }};
  std::vector<std::string> prepended_;
};

TEST_F(Markdown, OnePagePerAvailableCommandChildrenFirst) {
  // Fixes the umask so that the mode checked below doesn't depend on the environment: 0666 less
  // 022 is 0644. It is put back before the first assertion, which could leave the test early.
  mode_t old = ::umask(022);
  // The extra "/./" must vanish from the returned paths, as joinPath normalizes them.
  auto written = WriteMarkdownTree(root_, dir_.string() + "/./", html_);
  ::umask(old);
  ASSERT_TRUE(written) << written.error().text();
  std::vector<std::string> want;
  for (const char* page :
       {"prog_projects_get.md", "prog_projects_list.md", "prog_projects.md",
        "prog_services_deploy.md", "prog_services_list.md", "prog_services.md", "prog.md"})
    want.push_back((dir_ / page).string());
  EXPECT_EQ(*written, want);
  EXPECT_EQ(prepended_, want);
  std::vector<std::string> files;
  // Directory order is unspecified, so both lists are sorted. Equality also shows that the hidden
  // command, the deprecated one and the help topic got no page.
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  EXPECT_EQ(fs::status(dir_ / "prog.md").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  EXPECT_EQ(slurp(dir_ / "prog.md"), R"(## prog

Sample program

### Synopsis

A sample program for the command framework.

### Options

```
  -h, --help               help for prog
)" + std::string(sample::kGlobalFlagLines) +
                                         R"(```

### SEE ALSO

* [prog projects](prog_projects.html)	 - Manage projects
* [prog services](prog_services.html)	 - Manage services

)");
  EXPECT_EQ(slurp(dir_ / "prog_services_deploy.md"), R"(## prog services deploy

Deploy a service

```
prog services deploy NAME [flags]
```

### Examples

```
  prog services deploy my-service --image registry/image:1.0
```

### Options

```
  -h, --help           help for deploy
      --image string   container image to deploy
  -p, --port strings   ports to expose
```

### Options inherited from parent commands

```
)" + std::string(sample::kGlobalFlagLines) + R"(```

### SEE ALSO

* [prog services](prog_services.html)	 - Manage services

)");
}

TEST_F(Markdown, PrependerAndPlainLinks) {
  MarkdownOptions options{
      .prepend = [](const std::string& path) { return "<!-- " + path + " -->\n"; }};
  // Reaches the root through its first child, so the child's link upwards is used as well.
  ASSERT_TRUE(WriteMarkdownTree(root_.Commands()[0]->Root(), dir_.string(), options));
  std::string page = slurp(dir_ / "prog_projects.md");
  EXPECT_TRUE(
      page.starts_with("<!-- " + (dir_ / "prog_projects.md").string() + " -->\n## prog projects\n"))
      << page;
  // With no link callback the targets keep ".md". `get` comes before `list` although makeTree adds
  // them the other way round.
  EXPECT_NE(page.find("* [prog](prog.md)\t - Sample program\n"
                      "* [prog projects get](prog_projects_get.md)\t - Get a project\n"
                      "* [prog projects list](prog_projects_list.md)\t - List projects\n\n"),
            std::string::npos)
      << page;
}

TEST_F(Markdown, MissingDirectoryIsAnError) {
  // The directory isn't created on demand. Children are written first, so the error names the page
  // of `projects get` and not "prog.md".
  std::string missing = (dir_ / "none").string();
  auto written = WriteMarkdownTree(root_, missing);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "open " + missing + "/prog_projects_get.md: no such file or directory");
}

}  // namespace
}  // namespace cmdline
