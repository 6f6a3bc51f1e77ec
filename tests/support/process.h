// Running a program as a test would from a shell: given argv, environment and
// standard input, collect standard output, standard error and the exit status.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

struct ProcessOptions {
  // Replaces the whole environment when set; otherwise the test's own is passed on.
  std::optional<std::map<std::string, std::string>> env{};
  std::string input{};
  std::string cwd{};
};

// `env` as "NAME=value" entries, with the sanitizer options the test itself was given (as the
// suppressions of the sanitizer build) added unless `env` sets them: a program given its whole
// environment still runs under them.
std::vector<std::string> environmentOf(const std::map<std::string, std::string>& env);

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program left running while a test talks to it, standard input from
// /dev/null, standard output dropped, standard error written to `errFile`.
// The destructor ends it with SIGTERM.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, std::string errFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  std::string err() const;
  // Waits (a minute at most) until standard error holds `text`; false when
  // it never does or the program ends first.
  bool waitFor(const std::string& text);
  int pid() const { return pid_; }

 private:
  std::string errFile_;
  int pid_ = -1;
};

// A loopback TCP port that was free a moment ago, for a program to bind later: no other test
// process picks it while this one runs, and no connection takes it as its source port.
int freeLoopbackPort();
// `n` different such ports.
std::vector<int> freeLoopbackPorts(int n);

// The built tovra program of this build tree.
std::string tovraBinary();

// A fresh, empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An environment variable set for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport
