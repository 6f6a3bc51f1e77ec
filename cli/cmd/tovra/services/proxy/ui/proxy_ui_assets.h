// The page, script and style sheet of the gRPC web interface, compiled in
// from the files beside it.
#pragma once

#include <string_view>

namespace tovra::cmd::proxyui {

extern const std::string_view kIndexHTML;
extern const std::string_view kAppJS;
extern const std::string_view kStyleCSS;

}  // namespace tovra::cmd::proxyui
