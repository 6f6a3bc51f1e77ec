// Checks of host names and DNS-style names given on the command line.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace tovra::command {

// "hostname[:port]" of the management server.
base::Result<void> ValidateHostFlag(std::string_view host);
// A DNS-1123 label: at most 63 bytes of [a-z0-9-], alphanumeric at both ends.
base::Result<void> ValidateDNS1123Label(std::string_view text);
// A DNS-1123 subdomain: at most 253 bytes, dot-separated labels.
base::Result<void> ValidateDNS1123Subdomain(std::string_view text);

}  // namespace tovra::command
