#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace tovra::command {

// Starts the desktop opener on an http or https address and returns at once;
// the opener's own outcome is not awaited. Addresses come from servers too, so
// anything but http and https is refused rather than handed to the opener.
base::Result<void> OpenBrowser(std::string_view address);

}  // namespace tovra::command
