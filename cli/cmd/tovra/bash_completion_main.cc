// Writes the Bash completion script of the program's tree as a C++ source, at build time:
// the script names every command and flag, and building the whole tree for it at each
// `tovra completion bash` would cost that command more than everything else it does.
//   tovra_bash_completion OUTPUT.cc
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/cmd/tovra/commands.h"
#include "lib/cmdline/completion.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tovra_bash_completion OUTPUT.cc\n";
    return 2;
  }
  std::istringstream in;
  std::ostringstream out, err;
  tovra::command::App app(in, out, err);
  tovra::cmd::Command root = tovra::cmd::createRootCommand(app);
  std::ostringstream script;
  cmdline::WriteBashCompletion(root, script);
  constexpr std::string_view kEnd = ")BASHSCRIPT\"";
  if (script.str().find(kEnd) != std::string::npos) {
    std::cerr << "the script holds the end of its own literal\n";
    return 1;
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream file(tmp);
    file << "// Written by tovra_bash_completion when the program was built.\n"
            "#include \"cli/cmd/tovra/bash_completion.h\"\n\n"
            "namespace tovra::cmd {\n\n"
            "const std::string_view kBashCompletion = R\"BASHSCRIPT("
         << script.str() << kEnd << ";\n\n}  // namespace tovra::cmd\n";
    if (!file.flush()) {
      std::cerr << "unable to write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
