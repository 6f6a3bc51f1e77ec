/*
 * Reads a whole descriptor as text, from the named file or, if the name is empty, from the App's
 * input stream, without parsing it.
 */
#include "cli/cmd/tovra/descriptor_input.h"

#include <iterator>

#include "cli/internal/config/files.h"

namespace tovra::cmd {

base::Result<std::string> readDescriptorInput(command::App& app, const std::string& file) {
  if (!file.empty()) {
    auto read = config::readFile(file);
    if (!read)
      return base::fail(
          base::wrapf(read.error(), "error reading YAML descriptor from file {}: {}", file));
    return read;
  }
  std::string text(std::istreambuf_iterator<char>(app.in), std::istreambuf_iterator<char>{});
  // Reaching the end is normal; empty input gives an empty string.
  if (app.in.bad())
    return base::failf("error reading YAML descriptor from stdin: the stream failed");
  return text;
}

}  // namespace tovra::cmd
