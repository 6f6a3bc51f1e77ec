#include "cli/internal/command/editor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "cli/internal/command/app.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/config/files.h"
#include "lib/base/read.h"

extern char** environ;

namespace tovra::command {
namespace {

std::string errnoText() { return std::strerror(errno); }

// SIGHUP and SIGTERM end the program while the file exists (the editor runs most of that
// time); their handlers read these, so they live outside any object.
constexpr int kEndSignals[] = {SIGHUP, SIGTERM};
char pendingFile[PATH_MAX];  // empty while there is no file
volatile sig_atomic_t editorPID = 0;
struct sigaction previousEnd[std::size(kEndSignals)];
bool endInstalled[std::size(kEndSignals)];

// The file goes, the editor is ended with the program, and the signal then takes its course.
void removeAndReraise(int sig) {
  int keep = errno;
  if (pendingFile[0]) unlink(pendingFile);
  if (editorPID > 0) kill(editorPID, sig);
  for (size_t i = 0; i < std::size(kEndSignals); i++)
    if (kEndSignals[i] == sig) sigaction(sig, &previousEnd[i], nullptr);
  // Blocked until this handler returns; then the previous disposition acts.
  raise(sig);
  errno = keep;
}

// Removes the temporary file however Edit ends, a signal that ends the program included.
class RemoveOnExit {
 public:
  RemoveOnExit() {
    for (size_t i = 0; i < std::size(kEndSignals); i++) {
      endInstalled[i] = false;
      if (sigaction(kEndSignals[i], nullptr, &previousEnd[i]) != 0) continue;
      // A signal the program ignores stays ignored.
      if (!(previousEnd[i].sa_flags & SA_SIGINFO) && previousEnd[i].sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = removeAndReraise;
      sigemptyset(&sa.sa_mask);
      for (int other : kEndSignals) sigaddset(&sa.sa_mask, other);
      endInstalled[i] = sigaction(kEndSignals[i], &sa, nullptr) == 0;
    }
  }
  ~RemoveOnExit() {
    if (!path.empty()) unlink(path.c_str());
    pendingFile[0] = '\0';
    for (size_t i = 0; i < std::size(kEndSignals); i++)
      if (endInstalled[i]) sigaction(kEndSignals[i], &previousEnd[i], nullptr);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

  // Called once the file exists.
  void created() {
    if (path.size() < sizeof pendingFile) {
      std::memcpy(pendingFile, path.c_str(), path.size() + 1);
    }
  }

  std::string path;
};

base::Result<int> createTemp(const App& app, std::string_view pattern, std::string& path) {
  if (pattern.find('/') != std::string_view::npos)
    return base::failf("unable to create a temporary file: pattern '{}' contains a path separator",
                       pattern);
  std::string dir = app.getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  size_t star = pattern.rfind('*');
  std::string_view prefix = pattern.substr(0, star), suffix;
  if (star != std::string_view::npos) suffix = pattern.substr(star + 1);
  std::random_device random;
  for (int attempt = 0; attempt < 10000; attempt++) {
    path = fmt::format("{}/{}{}{}", dir, prefix, random(), suffix);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      auto err = base::failf("unable to create a temporary file: {}: {}", path, errnoText());
      path.clear();
      return err;
    }
  }
  path.clear();
  return base::failf("unable to create a temporary file in {}: too many files named {}", dir,
                     pattern);
}

base::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::failf("unable to write {}: {}", path, errnoText());
    data.remove_prefix(n);
  }
  return {};
}

// The edited text, which the editor may have made any size.
base::Result<std::string> readAll(const std::string& path) {
  auto data = base::ReadFileAtMost(path, config::kMaxDescriptor);
  if (!data) return base::fail(base::wrapf(data.error(), "unable to read {}: {}", path));
  return data;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Relative entries of PATH are skipped: an editor must not come from whatever
// folder the command happens to run in.
base::Result<std::string> findProgram(const App& app, const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string value = app.getenv("PATH");
  std::string_view path = value;
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? "" : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return base::failf("unable to start the editor '{}': not found on PATH", name);
}

// The words of `value` as a shell splits a command line, without its expansions: blanks
// separate them, quotes and backslashes keep blanks in a word.
base::Result<std::vector<std::string>> splitWords(const std::string& value) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::exchange(word, {}));
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\' && i + 1 < value.size()) {
      word += value[++i];
    } else if (c == '\'' || c == '"') {
      size_t close = i + 1;
      for (; close < value.size() && value[close] != c; close++) {
        if (c == '"' && value[close] == '\\' && close + 1 < value.size() &&
            std::strchr("\"\\$`", value[close + 1]))
          close++;
        word += value[close];
      }
      if (close == value.size())
        return base::failf("unable to start the editor '{}': unterminated quote", value);
      i = close;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The program and its arguments: EDITOR as one program when it names one (a path with
// blanks), else its words, as other tools read it ("code --wait"); no shell runs it.
base::Result<std::pair<std::string, std::vector<std::string>>> editorCommand(
    const App& app, const std::string& editor) {
  bool names = editor.find('/') != std::string::npos ? access(editor.c_str(), F_OK) == 0
                                                     : findProgram(app, editor).has_value();
  std::vector<std::string> words = {editor};
  if (!names) {
    std::vector<std::string> split = TRY(splitWords(editor));
    if (split.size() > 1) words = std::move(split);
  }
  std::string program = TRY(findProgram(app, words[0]));
  return std::pair{std::move(program), std::move(words)};
}

// Runs the editor as system(3) would run a command: while it has the
// terminal, Ctrl-C and Ctrl-\ are for the editor, and this process waits.
base::Result<void> runEditor(App& app, const std::string& path) {
  std::string editor = app.getenv("EDITOR");
  if (editor.empty()) editor = "vim";
  auto [program, words] = TRY(editorCommand(app, editor));
  words.push_back(path);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  app.io.out.flush();
  app.io.err.flush();
  struct sigaction ignore {
  }, oldInt, oldQuit;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  int status = 0;
  if (rc == 0) {
    editorPID = pid;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    editorPID = 0;
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);

  if (rc != 0) return base::failf("unable to start the editor '{}': {}", editor, std::strerror(rc));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return base::failf("the editor '{}' failed: exit status {}", editor, WEXITSTATUS(status));
  return base::failf("the editor '{}' failed: {}", editor, strsignal(WTERMSIG(status)));
}

}  // namespace

base::Result<std::string> Edit(App& app, std::string_view pattern, std::string_view content) {
  RemoveOnExit file;
  int fd = TRY(createTemp(app, pattern, file.path));
  file.created();
  if (auto written = writeAll(fd, content, file.path); !written) {
    close(fd);
    return base::fail(written.error());
  }
  if (close(fd) != 0) return base::failf("unable to write {}: {}", file.path, errnoText());
  TRY(runEditor(app, file.path));
  return readAll(file.path);
}

base::Result<void> TryEdit(App& app, std::string_view pattern, std::string content,
                           const ApplyFunc& apply) {
  for (;;) {
    content = TRY(Edit(app, pattern, content));
    auto applied = apply(content);
    if (applied) return {};
    if (promptsDisabled(app)) return applied;
    bool again = TRY(PromptGetConfirmation(app, fmt::format("Error: {}", applied.error().text()),
                                           "Would you like to edit the descriptor again?"));
    if (!again) return applied;
  }
}

}  // namespace tovra::command
