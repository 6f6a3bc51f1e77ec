// How long a program-sized tree takes: building ~200 commands with their
// flags, then running one command line, printing the root's help, and
// generating a completion script. Prints the mean time of each.
#include <chrono>
#include <cstdio>
#include <sstream>

#include "lib/cmdline/bench_tree.h"
#include "lib/cmdline/command.h"
#include "lib/cmdline/completion.h"

namespace {

using cmdline::Args;
using cmdline::Command;

// 15 groups of 13 commands, each with six flags, declared eagerly or lazily.
Command buildTree(cmdline::benchtree::Values& v, bool lazy) {
  return cmdline::benchtree::Build(v, {.perGroup = 13, .lazyFlags = lazy});
}

template <class F>
double meanMicros(int rounds, F f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / rounds;
}

}  // namespace

int main() {
  const Args line = {"services", "list", "-o", "json", "-v", "--project", "p", "--limit=3"};
  constexpr int kRounds = 2000;
  for (bool lazy : {false, true}) {
    double build = meanMicros(kRounds, [&] {
      cmdline::benchtree::Values o;
      Command root = buildTree(o, lazy);
    });
    double parse = meanMicros(kRounds, [&] {
      cmdline::benchtree::Values o;
      Command root = buildTree(o, lazy);
      std::ostringstream out, err;
      if (!cmdline::Execute(root, line, out, err).result) std::abort();
    });
    double help = meanMicros(kRounds, [&] {
      cmdline::benchtree::Values o;
      Command root = buildTree(o, lazy);
      std::ostringstream out, err;
      cmdline::Execute(root, {"--help"}, out, err);
    });
    std::printf(
        "%s flags: build %.1f us, build + run one line %.1f us, build + root help %.1f us\n",
        lazy ? "lazy " : "eager", build, parse, help);
  }
  cmdline::benchtree::Values o;
  Command root = buildTree(o, true);
  double bash = meanMicros(kRounds, [&] {
    std::ostringstream out;
    cmdline::WriteBashCompletion(root, out);
  });
  std::printf("bash completion script: %.2f us\n", bash);
}
