// The command groups that a program's --help lists under "Available Commands:", for the tests
// that must run one command of every group.
#pragma once

#include <set>
#include <sstream>
#include <string>

namespace testsupport {

inline std::set<std::string> HelpGroups(const std::string& help) {
  std::set<std::string> groups;
  auto at = help.find("Available Commands:");
  if (at == std::string::npos) return groups;
  std::istringstream lines(help.substr(at));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty())
    groups.insert(line.substr(2, line.find(' ', 2) - 2));
  return groups;
}

}  // namespace testsupport
