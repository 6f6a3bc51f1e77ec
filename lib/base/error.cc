/*
 * Builds the joined text before the cause is moved into the new error's chain.
 */
#include "lib/base/error.h"

namespace base {

Error wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error(std::move(text), std::move(cause));
}

}  // namespace base
