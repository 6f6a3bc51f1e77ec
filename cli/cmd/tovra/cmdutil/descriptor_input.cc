/*
 * Carries descriptor text between the commands and files, the standard streams or the user's
 * editor. An empty file name selects the stream in both directions, and input is held to the same
 * size limit from either source. Editing fetches the object, settles its sync mode, then turns it
 * into text for the editor, and the callbacks share that one object. Failures come back as
 * results, mostly wrapped with what was being attempted.
 */
#include "cli/cmd/tovra/cmdutil/descriptor_input.h"

#include <cctype>
#include <istream>
#include <optional>
#include <system_error>
#include <utility>

#include "cli/internal/command/editor.h"
#include "cli/internal/config/files.h"
#include "cli/internal/printer/printer.h"
#include "lib/base/read.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// The stream's library throws from inside its buffer when a read fails (a folder, a descriptor
// that cannot be read); that is an error of the input like any other.
base::Result<std::string> readToEnd(std::istream& in) {
  auto text = base::ReadAtMost(in, config::kMaxDescriptor);
  if (text) return text;
  std::string reason = text.error().text();
  // A failed read's reason is lowered to follow the prefix: "Is a directory" ends up as "read
  // /dev/stdin: is a directory". Other errors keep their own case.
  if (text.error().as<base::ReadFailed>() && !reason.empty())
    reason[0] = static_cast<char>(std::tolower(reason[0]));
  return base::failf("read /dev/stdin: {}", reason);
}

}  // namespace

base::Result<std::string> readDescriptorInput(command::App& app, const std::string& file) {
  if (!file.empty()) {
    auto read = config::readFile(file, config::kMaxDescriptor);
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

base::Result<void> printOrWriteDescriptor(command::App& app, const std::string& file,
                                          const std::string& text, std::string_view failure,
                                          std::string_view outputEnd) {
  // `outputEnd` is added on this path only; a file gets `text` exactly.
  if (file.empty()) {
    (void)app.print().Verbatim(text + std::string(outputEnd));
    return {};
  }
  if (auto written = config::writeFile(file, text, 0644); !written)
    return base::fail(base::wrapf(written.error(), "{}: {}", failure));
  return {};
}

base::Result<void> editFetchingAgain(
    command::App& app, std::string_view pattern, singleRegionResourceOpts& region,
    const RegionTarget& target, v1::SyncableResource& object,
    const std::function<base::Result<void>()>& fetch,
    const std::function<base::Result<std::string>()>& text,
    const std::function<base::Result<void>(const std::string&)>& save) {
  // Must come first, since the mode is settled on the object this fills.
  TRY(fetch());
  TRY(region.validateAndUpdateResourceSync(target, object));
  // A copy and not the pointer, because a later `fetch` refills the object it points into.
  std::optional<v1::ResourceSync> settled;
  if (const v1::ResourceSync* sync = object.GetResourceSync()) settled = *sync;
  bool again = false;
  return command::TryEdit(app, pattern, TRY(text()),
                          [&](const std::string& edited) -> base::Result<void> {
                            // False on the first save, which uses the object already fetched, and
                            // true on each one after.
                            if (std::exchange(again, true)) {
                              TRY(fetch());
                              object.SetResourceSync(settled);
                            }
                            return save(edited);
                          });
}

}  // namespace tovra::cmd
