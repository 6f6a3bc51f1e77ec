// A made-up command tree of any size, built the way tovra builds its own
// (global flags on the root, groups of commands under it, each command's
// flags and each group's commands declared when first needed), for the
// benchmarks of the command framework and of start-up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace cmdline::benchtree {

// What the flags of the tree are bound to.
struct Values {
  std::string output, config, context, project, owner, region;
  bool verbose = false, quiet = false, insecure = false, all = false;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> labels;
  int limit = 0;
};

struct Shape {
  int perGroup = 13;          // commands in each of the 15 groups
  bool lazyFlags = true;      // a command declares its flags when they are first needed
  bool lazyCommands = false;  // a group adds its commands when they are first needed
};

// The root "prog" with seven global flags, a command "version" that prints
// "1.0.0", and 15 groups ("auth" to "local") of `shape.perGroup` commands
// each ("list NAME", "get NAME", ..., then "list2 NAME" and on), each with
// six flags.
Command Build(Values& v, const Shape& shape);

}  // namespace cmdline::benchtree
