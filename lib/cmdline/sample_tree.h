// A small command tree of a made-up program "prog", shared by the tests and
// the sample program that the shell-completion tests drive.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cmdline/command.h"

namespace cmdline::sample {

struct Vars {
  std::string output;
  bool verbose = false;
  bool quiet = false;
  std::chrono::nanoseconds timeout{};
  std::string host;
  bool includeDeleted = false;
  int limit = 0;
  std::string image;
  std::vector<std::string> ports;
  // What ran: "PRE <path> <args>" for the pre-run hook, "RUN <path> <args>".
  std::vector<std::string> log;
};

Command makeTree(Vars& v);

// The persistent flags of the root as help and reference pages show them.
inline constexpr std::string_view kGlobalFlagLines =
    R"(  -o, --output string      set output format (default "text")
  -q, --quiet              set quiet output
      --timeout duration   client command timeout (default 10s)
  -v, --verbose            set verbose output
)";

}  // namespace cmdline::sample
