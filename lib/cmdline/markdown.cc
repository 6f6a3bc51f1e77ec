/*
 * Renders a command as a Markdown page and writes such pages for a whole tree. WriteMarkdownTree
 * goes depth first: it recurses into the children, then builds the command's own page with
 * MarkdownPage and hands it to writeFile. The page links and the recursion share one filter and
 * one naming function, so a link to a child matches the file written for it unless the `link`
 * option changes the target. The first error ends the walk, and pages written before it stay on
 * disk.
 */
#include "lib/cmdline/markdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/cmdline/executor.h"

namespace cmdline {

namespace {

// "prog services deploy" becomes "prog_services_deploy.md".
std::string pageName(const Command& cmd) {
  std::string name = cmd.CommandPath() + ".md";
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

bool seeAlsoChild(const Command& c) { return c.IsAvailable() && !c.IsHelpTopic(); }

// Joins like Go's filepath.Join: the result is cleaned ("./a.md" is "a.md").
std::string joinPath(const std::string& dir, const std::string& file) {
  // Without this an empty `dir` would give "/prog.md", a path at the file system root.
  if (dir.empty()) return file;
  return std::filesystem::path(dir + "/" + file).lexically_normal().string();
}

// Lowercases the first letter, as the text follows a colon in the messages below. The cast is
// needed because tolower is undefined for negative char values.
std::string systemError(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Result<void> writeFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::failf("open {}: {}", path, systemError(errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::failf("write {}: {}", path, systemError(e));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return base::failf("close {}: {}", path, systemError(errno));
  return {};
}

}  // namespace

std::string MarkdownPage(Command& cmd, const MarkdownOptions& options) {
  auto link = [&](std::string target) { return options.link ? options.link(target) : target; };
  std::string path = cmd.CommandPath();
  std::string out = "## " + path + "\n\n" + cmd.shortHelp + "\n\n";
  if (!cmd.longHelp.empty()) out += "### Synopsis\n\n" + cmd.longHelp + "\n\n";
  if (cmd.Runnable()) out += "```\n" + cmd.UseLine() + "\n```\n\n";
  if (!cmd.example.empty()) out += "### Examples\n\n```\n" + cmd.example + "\n```\n\n";
  std::vector<const Flag*> local = cmd.LocalFlags(), inherited = cmd.InheritedFlags();
  // The usages end with a line end of their own, so the closing fence follows directly.
  if (std::string usages = FlagUsages(local); !usages.empty())
    out += "### Options\n\n```\n" + usages + "```\n\n";
  if (std::string usages = FlagUsages(inherited); !usages.empty())
    out += "### Options inherited from parent commands\n\n```\n" + usages + "```\n\n";
  std::vector<Command*> children = Executor::sorted(cmd);
  std::erase_if(children, [](Command* c) { return !seeAlsoChild(*c); });
  if (cmd.Parent() || !children.empty()) {
    out += "### SEE ALSO\n\n";
    if (Command* p = cmd.Parent())
      out += "* [" + p->CommandPath() + "](" + link(pageName(*p)) + ")\t - " + p->shortHelp + "\n";
    for (Command* c : children)
      out += "* [" + c->CommandPath() + "](" + link(pageName(*c)) + ")\t - " + c->shortHelp + "\n";
    out += "\n";
  }
  return out;
}

base::Result<std::vector<std::string>> WriteMarkdownTree(Command& cmd, const std::string& dir,
                                                         const MarkdownOptions& options) {
  std::vector<std::string> written;
  for (Command* c : Executor::sorted(cmd)) {
    if (!seeAlsoChild(*c)) continue;
    std::vector<std::string> below = TRY(WriteMarkdownTree(*c, dir, options));
    written.insert(written.end(), below.begin(), below.end());
  }
  std::string path = joinPath(dir, pageName(cmd));
  // The callback gets the joined path, the same string that is returned in the list, not the bare
  // page name.
  std::string text = options.prepend ? options.prepend(path) : "";
  text += MarkdownPage(cmd, options);
  TRY(writeFile(path, text));
  written.push_back(std::move(path));
  return written;
}

}  // namespace cmdline
