#include "cli/cmd/tovra/cmdutil/descriptor_input.h"

#include <cctype>
#include <ios>
#include <istream>
#include <system_error>

#include "cli/internal/config/files.h"

namespace tovra::cmd {

namespace {

// The stream's library throws from inside its buffer when a read fails (a folder, a descriptor
// that cannot be read); that is an error of the input like any other.
base::Result<std::string> readToEnd(std::istream& in) {
  std::string text;
  char buf[16384];
  try {
    std::streambuf* source = in.rdbuf();
    for (std::streamsize n; source && (n = source->sgetn(buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
  } catch (const std::ios_base::failure& e) {
    std::string reason = e.code().message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return base::failf("read /dev/stdin: {}", reason);
  }
  return text;
}

}  // namespace

base::Result<std::string> readDescriptorInput(command::App& app, const std::string& file) {
  if (!file.empty()) {
    auto read = config::readFile(file);
    if (!read)
      return base::fail(
          base::wrapf(read.error(), "error reading YAML descriptor from file {}: {}", file));
    return read;
  }
  auto text = readToEnd(app.io.in);
  if (!text)
    return base::fail(base::wrapf(text.error(), "error reading YAML descriptor from stdin: {}"));
  return text;
}

}  // namespace tovra::cmd
